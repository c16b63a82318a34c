// The order in which a run's writes reach the disk: every system call of a
// level change recorded through the system-call table, and each write of
// a user record checked to come after the journal's lines were committed
// (fdatasync), so that after a power cut no changed record lacks its line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <kxboard/board/hostfiles.h>
#include <kxboard/platform/dos.h>
#include "platform/syscalls.h"
#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tool/config.h"
#include "tool/run.h"

using namespace kxboard;

namespace faults {
namespace {

using test_support::dos_of;
using test_support::make_dir;
using test_support::write_file;

// One call on a file: written ('W') or committed ('S'), and which file.
struct Call {
    char kind;
    ino_t inode;
};
constexpr int kMaxCalls = 100000;
Call g_calls[kMaxCalls];
int g_count = 0;

void note(char kind, int fd) {
    struct stat st;
    if (g_count < kMaxCalls && ::fstat(fd, &st) == 0) g_calls[g_count++] = {kind, st.st_ino};
}

ssize_t noted_pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    note('W', fd);
    return dos::sys::real.pwrite(fd, buffer, n, offset);
}
ssize_t noted_write(int fd, const void* buffer, size_t n) {
    note('W', fd);
    return dos::sys::real.write(fd, buffer, n);
}
int noted_fdatasync(int fd) {
    note('S', fd);
    return dos::sys::real.fdatasync(fd);
}

ino_t inode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A level change of `users` users, every one of them changed, in a child
// process with the calls noted; the calls, after the run.
std::vector<Call> noted_run(const std::string& root, int users) {
    make_dir(root + "/bbs/MWORK");
    std::string sysdat1(tool_test::kSysdat1Size, '\x5A');
    write_file(root + "/bbs/SYSDAT1.DAT", sysdat1);
    std::string base;
    for (int n = 1; n <= users; ++n) base += tool_test::patterned_user("User " + std::to_string(n), 10, n);
    write_file(root + "/bbs/MWORK/USERS.DAT", base);
    write_file(root + "/KX_GRD10.CFG", dos_of(root) + "\\bbs\r\n10\r\n30\r\n");
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 1) < 0 || ::chdir(root.c_str()) != 0) ::_exit(120);
        dos::sys::table.pwrite = noted_pwrite;
        dos::sys::table.write = noted_write;
        dos::sys::table.fdatasync = noted_fdatasync;
        read_config();
        const int status = toolkit_startup() ? change_levels() : 1;
        dos::sys::table = dos::sys::real;
        const ssize_t bytes = static_cast<ssize_t>(g_count * sizeof(Call));
        if (::write(out[1], g_calls, static_cast<size_t>(bytes)) != bytes) ::_exit(121);
        ::_exit(status);
    }
    ::close(out[1]);
    std::vector<Call> calls;
    Call call;
    while (::read(out[0], &call, sizeof call) == sizeof call) calls.push_back(call);
    ::close(out[0]);
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return calls;
}

// Runs of one block and of several: before each write of a record, every
// journal line written so far was committed; the commits are one a block
// whose records change, not one a record.
TEST(DurableOrder, EachRecordIsWrittenOnlyAfterItsJournalLineIsOnTheDisk) {
    for (const int users : {5, 3 * kScanBlock}) {
        SCOPED_TRACE(users);
        test_support::TempDir dir;
        const std::string root = dir.file("b");
        const std::vector<Call> calls = noted_run(root, users);
        const ino_t base = inode_of(root + "/bbs/MWORK/USERS.DAT"), journal = inode_of(root + "/KX_GRD10.UND");
        ASSERT_NE(base, 0u);
        ASSERT_NE(journal, 0u);
        bool uncommitted = false;
        int commits = 0, record_writes = 0, early = 0;
        for (const Call& c : calls) {
            if (c.inode == journal) {
                uncommitted = c.kind == 'W';
                if (c.kind == 'S') ++commits;
            } else if (c.inode == base && c.kind == 'W') {
                ++record_writes;
                if (uncommitted || commits == 0) ++early;
            }
        }
        EXPECT_EQ(record_writes, users);
        EXPECT_EQ(early, 0) << "records written before their journal lines were on the disk";
        const int blocks = (users + kScanBlock - 1) / kScanBlock;
        EXPECT_EQ(commits, blocks);
        std::printf("%d users changed: %d journal commits\n", users, commits);
    }
}

}  // namespace
}  // namespace faults
