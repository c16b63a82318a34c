// The order in which a run's writes reach the disk: every system call of a
// level change recorded through the system-call table, and each write of
// a user record checked to come after the journal's lines were committed
// (fdatasync), so that after a power cut no changed record lacks its line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <kxboard/board/hostfiles.h>
#include <kxboard/platform/dos.h>
#include "platform/syscalls.h"
#include "tests/support/recorded_disk.h"
#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tool/config.h"
#include "tool/run.h"
#include "tool/undo.h"

using namespace kxboard;

namespace faults {
namespace {

using test_support::dos_of;
using test_support::files_under;
using test_support::Files;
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
// A node's change to user 1 (a byte of the record other than its level
// and name), made this many times more, each right after a commit of the
// journal: the lines just committed no longer hold the record as it is.
int g_node_changes_left = 0;
ino_t g_journal_inode = 0;
// The byte of user 1 the node changes: by default its last, which the
// record's journal line holds.
off_t g_node_byte = tool_test::kUserSize - 1;

void node_changes_user_1() {
    const int fd = ::open("bbs/MWORK/USERS.DAT", O_RDWR);
    char byte = 0;
    if (fd >= 0 && dos::sys::real.pread(fd, &byte, 1, g_node_byte) == 1) {
        byte = static_cast<char>(byte ^ 0x55);
        if (dos::sys::real.pwrite(fd, &byte, 1, g_node_byte) == 1) --g_node_changes_left;
    }
    if (fd >= 0) ::close(fd);
}

int noted_fdatasync(int fd) {
    note('S', fd);
    const int result = dos::sys::real.fdatasync(fd);
    struct stat st;
    if (g_node_changes_left > 0 && ::fstat(fd, &st) == 0 && st.st_ino == g_journal_inode) node_changes_user_1();
    return result;
}

ino_t inode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A level change of `users` users, every one of them changed, in a child
// process with the calls noted; the calls, after the run.
std::vector<Call> noted_run(const std::string& root, int users, int node_changes = 0,
                            off_t node_byte = tool_test::kUserSize - 1) {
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
        bool started = toolkit_startup();
        if (started && node_changes > 0) {
            open_run_files();
            g_journal_inode = inode_of("KX_GRD10.UND");
            g_node_changes_left = node_changes;
            g_node_byte = node_byte;
            started = g_journal_inode != 0;
        }
        const int status = started ? change_levels() : 1;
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

// What a noted run did in order: its journal commits, its writes of user
// records, and those among them made while a journal write was not yet on
// the disk (or before any commit).
struct WriteOrder {
    int commits = 0, record_writes = 0, early = 0;
};

WriteOrder write_order_of(const std::vector<Call>& calls, const std::string& root) {
    const ino_t base = inode_of(root + "/bbs/MWORK/USERS.DAT"), journal = inode_of(root + "/KX_GRD10.UND");
    EXPECT_NE(base, 0u);
    EXPECT_NE(journal, 0u);
    WriteOrder order;
    bool uncommitted = false;
    for (const Call& c : calls) {
        if (c.inode == journal) {
            uncommitted = c.kind == 'W';
            if (c.kind == 'S') ++order.commits;
        } else if (c.inode == base && c.kind == 'W') {
            ++order.record_writes;
            if (uncommitted || order.commits == 0) ++order.early;
        }
    }
    return order;
}

// Runs of one block and of several: before each write of a record, every
// journal line written so far was committed; the commits are one a plan of
// up to 512 changes, not one a block or a record.
TEST(DurableOrder, EachRecordIsWrittenOnlyAfterItsJournalLineIsOnTheDisk) {
    for (const int users : {5, 3 * kScanBlock}) {  // every user changed
        SCOPED_TRACE(users);
        test_support::TempDir dir;
        const std::string root = dir.file("b");
        const std::vector<Call> calls = noted_run(root, users);
        const WriteOrder order = write_order_of(calls, root);
        EXPECT_EQ(order.record_writes, users);
        EXPECT_EQ(order.early, 0) << "records written before their journal lines were on the disk";
        EXPECT_EQ(order.commits, 1);
        std::printf("%d users changed: %d journal commits\n", users, order.commits);
    }
}


// A record a node changes after each plan of its block is committed: once
// the block has been planned again as often as the run does, the lines of
// its changed records go out under the block's lock, and they too are on
// the disk before any record of the block is written.
TEST(DurableOrder, ABlockChangedSinceEveryPlanIsWrittenOnlyAfterItsLinesAreOnTheDisk) {
    test_support::TempDir dir;
    const std::string root = dir.file("b");
    const int users = 5;
    const std::vector<Call> calls = noted_run(root, users, 4);
    const WriteOrder order = write_order_of(calls, root);
    EXPECT_EQ(order.record_writes, users);
    EXPECT_EQ(order.early, 0) << "records written before their journal lines were on the disk";
    EXPECT_GT(order.commits, 4) << "the block was never planned again";
}

// ---------------------------------------------------------------- a power cut at any point

// One call of a recorded run that reaches a file: a write of bytes at an
// offset, or a commit.
struct Op {
    std::string path;  // under the run directory
    bool commit;
    off_t offset;
    std::string bytes;
};

std::vector<Op>* g_ops = nullptr;
std::string g_root;

std::string path_of(int fd) { return test_support::path_of_fd(g_root, fd); }

void record_write(int fd, const void* buffer, ssize_t written, off_t offset) {
    const std::string path = path_of(fd);
    if (written > 0 && !path.empty())
        g_ops->push_back({path, false, offset, std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(written))});
}
ssize_t recorded_pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    const ssize_t written = dos::sys::real.pwrite(fd, buffer, n, offset);
    record_write(fd, buffer, written, offset);
    return written;
}
ssize_t recorded_write(int fd, const void* buffer, size_t n) {
    const ssize_t written = dos::sys::real.write(fd, buffer, n);
    if (written > 0) record_write(fd, buffer, written, ::lseek(fd, 0, SEEK_CUR) - written);
    return written;
}
int recorded_fdatasync(int fd) {
    const std::string path = path_of(fd);
    if (!path.empty()) g_ops->push_back({path, true, 0, ""});
    return dos::sys::real.fdatasync(fd);
}

void apply(Files& files, const Op& op) { test_support::write_at(files[op.path], op.offset, op.bytes); }

// A board of 300 users, one in 25 at the old level, spread over three of
// the scan's blocks; the run recorded in a child, its ops sent back whole.
std::vector<Op> recorded_run(const std::string& root, Files& before) {
    make_dir(root + "/bbs/MWORK");
    write_file(root + "/bbs/SYSDAT1.DAT", std::string(tool_test::kSysdat1Size, '\x5A'));
    std::string base;
    for (int n = 1; n <= 300; ++n)
        base += tool_test::patterned_user("User " + std::to_string(n), n % 25 == 0 ? 10 : 11, static_cast<unsigned>(n));
    write_file(root + "/bbs/MWORK/USERS.DAT", base);
    write_file(root + "/KX_GRD10.CFG", dos_of(root) + "\\bbs\r\n10\r\n30\r\n");
    before = files_under(root);
    const std::string ops_file = root + ".ops";
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 1) < 0 || ::chdir(root.c_str()) != 0) ::_exit(120);
        std::vector<Op> ops;
        g_ops = &ops;
        char cwd[4096];
        g_root = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : root;
        dos::sys::table.pwrite = recorded_pwrite;
        dos::sys::table.write = recorded_write;
        dos::sys::table.fdatasync = recorded_fdatasync;
        read_config();
        const int status = toolkit_startup() ? change_levels() : 1;
        dos::sys::table = dos::sys::real;
        std::string out;
        for (const Op& op : ops)
            test_support::pack_call(out, {op.path, op.commit ? "S" : "W", std::to_string(op.offset)}, op.bytes);
        write_file(ops_file, out);
        ::_exit(status);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string in = test_support::read_file(ops_file);
    ::unlink(ops_file.c_str());
    std::vector<Op> ops;
    for (test_support::RecordedCall& call : test_support::unpack_calls(in, 3))
        ops.push_back({call.fields[0], call.fields[1] == "S", std::stoll(call.fields[2]), std::move(call.bytes)});
    return ops;
}

// kx_grd10 --undo over the files, in a child; its output, and the user base
// it leaves.
std::string undo_over(const std::string& root, const Files& files, std::string& users) {
    test_support::put_files_under(root, files);
    int out[2];
    if (::pipe(out) != 0) return "";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::dup2(out[1], 1) < 0 || ::chdir(root.c_str()) != 0) ::_exit(120);
        read_config();
        ::_exit(toolkit_startup() ? undo_last_run(false) : 1);
    }
    ::close(out[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    users = test_support::read_file(root + "/bbs/MWORK/USERS.DAT");
    return said;
}

// A node's change after the plan's commit that its record's line does not
// hold (the counter at 410..413) or does (a byte of the kept tail): the
// first leaves the plan standing, one commit for the run, and the record
// is written with the node's byte; the second has the block planned again.
TEST(DurableOrder, OnlyAChangeTheLineHoldsHasTheBlockPlannedAgain) {
    struct Case {
        off_t byte;
        bool planned_again;
    };
    for (const Case c : {Case{410, false}, Case{411, false}, Case{500, true}, Case{tool_test::kUserSize - 1, true}}) {
        SCOPED_TRACE(c.byte);
        test_support::TempDir dir;
        const std::string root = dir.file("b");
        const std::string before = tool_test::patterned_user("User 1", 10, 1);
        const std::vector<Call> calls = noted_run(root, 5, 1, c.byte);
        const WriteOrder order = write_order_of(calls, root);
        EXPECT_EQ(order.record_writes, 5);
        EXPECT_EQ(order.early, 0) << "records written before their journal lines were on the disk";
        if (c.planned_again) {
            EXPECT_GT(order.commits, 1) << "a change the line holds left the plan standing";
        } else {
            EXPECT_EQ(order.commits, 1) << "a change the line does not hold had the block planned again";
            const std::string user = tool_test::record_at(test_support::read_file(root + "/bbs/MWORK/USERS.DAT"), 1);
            EXPECT_EQ(user[static_cast<std::size_t>(c.byte)], static_cast<char>(before[static_cast<std::size_t>(c.byte)] ^ 0x55))
                << "the node's change was lost";
        }
    }
}

// ---------------------------------------------------------------- a node beside a block planned again

// A node process beside the run: it holds user 1 shared from the start, so
// that the run can never turn that block's lock exclusive. At each commit
// of the run's journal (a byte on `told`), it sets the record's last byte
// (one of the bytes a journal line keeps) to a new value, under its own
// exclusive lock, before it answers: the lines just committed no longer
// hold the record. When the lock is refused, the run holds the block
// (its lines go out under its lock): the node answers first, waits for the
// lock, sets the byte once more and lets go of the record, then only
// answers. At the end (told closed) it sends what it did on `answer`.
struct NodeDid {
    int changes_unheld = 0;     // made while the run held no lock on the record
    bool changed_after_block = false;
    unsigned char last = 0;     // the byte's value as the node last wrote it
};

void node_beside_plans(int told, int answer, const std::string& base) {
    const int fd = ::open(base.c_str(), O_RDWR);
    if (fd < 0 || !tool_test::lock_user_record(fd, 1, F_RDLCK, F_OFD_SETLKW)) ::_exit(130);
    const char ready = 'r';
    if (::write(answer, &ready, 1) != 1) ::_exit(131);
    NodeDid did;
    unsigned char value = 0x40;
    auto set_byte = [&] {
        value = static_cast<unsigned char>(value + 1);
        if (dos::sys::real.pwrite(fd, &value, 1, tool_test::kUserSize - 1) != 1) ::_exit(132);
        did.last = value;
    };
    const char ack = 'a';
    for (char byte; ::read(told, &byte, 1) == 1;) {
        if (did.changed_after_block) {
            if (::write(answer, &ack, 1) != 1) ::_exit(133);
        } else if (tool_test::lock_user_record(fd, 1, F_WRLCK)) {
            set_byte();
            ++did.changes_unheld;
            if (!tool_test::lock_user_record(fd, 1, F_RDLCK) || ::write(answer, &ack, 1) != 1) ::_exit(134);
        } else {
            if (::write(answer, &ack, 1) != 1) ::_exit(135);
            if (!tool_test::lock_user_record(fd, 1, F_WRLCK, F_OFD_SETLKW)) ::_exit(136);
            set_byte();
            did.changed_after_block = true;
            if (!tool_test::lock_user_record(fd, 1, F_UNLCK)) ::_exit(137);
        }
    }
    if (::write(answer, &did, sizeof did) != static_cast<ssize_t>(sizeof did)) ::_exit(138);
    ::_exit(0);
}

int g_tell_node = -1, g_node_answers = -1;

int fdatasync_telling_node(int fd) {
    const int result = dos::sys::real.fdatasync(fd);
    struct stat st;
    char ack = 0;
    if (::fstat(fd, &st) == 0 && st.st_ino == g_journal_inode &&
        (::write(g_tell_node, "c", 1) != 1 || ::read(g_node_answers, &ack, 1) != 1))
        ::_exit(122);
    return result;
}

// A record a real node changes after every plan of its block, and again
// after the block's own lines went out under the block's lock, which the
// node's shared lock keeps from turning exclusive: the record, read again
// under its own lock, differs from its block's line, and gets a line of
// its own, so that the undo brings back what the node wrote.
TEST(JournalBesideANode, ARecordChangedAfterItsBlocksLinesGetsALineOfItsOwn) {
    test_support::TempDir dir;
    const std::string root = dir.file("b");
    const int users = 5;
    make_dir(root + "/bbs/MWORK");
    write_file(root + "/bbs/SYSDAT1.DAT", std::string(tool_test::kSysdat1Size, '\x5A'));
    std::string base;
    for (int n = 1; n <= users; ++n) base += tool_test::patterned_user("User " + std::to_string(n), 10, n);
    write_file(root + "/bbs/MWORK/USERS.DAT", base);
    write_file(root + "/KX_GRD10.CFG", dos_of(root) + "\\bbs\r\n10\r\n30\r\n");

    int told[2], answer[2];
    ASSERT_EQ(::pipe(told), 0);
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t node = ::fork();
    if (node == 0) {
        ::close(told[1]);
        ::close(answer[0]);
        node_beside_plans(told[0], answer[1], root + "/bbs/MWORK/USERS.DAT");
    }
    ::close(told[0]);
    ::close(answer[1]);
    char ready = 0;
    ASSERT_EQ(::read(answer[0], &ready, 1), 1) << "the node did not start";
    const pid_t run = ::fork();
    if (run == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 1) < 0 || ::chdir(root.c_str()) != 0) ::_exit(120);
        g_tell_node = told[1];
        g_node_answers = answer[0];
        read_config();
        if (!toolkit_startup()) ::_exit(121);
        open_run_files();
        g_journal_inode = inode_of("KX_GRD10.UND");
        if (g_journal_inode == 0) ::_exit(123);
        dos::sys::table.fdatasync = fdatasync_telling_node;
        const int status = change_levels();
        dos::sys::table = dos::sys::real;
        ::_exit(status);
    }
    ::close(told[1]);
    int status = -1;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    NodeDid did;
    EXPECT_EQ(::read(answer[0], &did, sizeof did), static_cast<ssize_t>(sizeof did));
    ::close(answer[0]);
    ASSERT_EQ(::waitpid(node, &status, 0), node);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(did.changes_unheld, 2) << "the block was never planned again";
    ASSERT_TRUE(did.changed_after_block) << "the block's lines never went out under its lock";

    const std::string after_run = test_support::read_file(root + "/bbs/MWORK/USERS.DAT");
    EXPECT_EQ(tool_test::level_of(tool_test::record_at(after_run, 1)), 30);
    std::string undone;
    undo_over(root, files_under(root), undone);
    ASSERT_EQ(undone.size(), base.size());
    const std::string first = tool_test::record_at(undone, 1);
    EXPECT_EQ(tool_test::level_of(first), 10);
    EXPECT_EQ(static_cast<unsigned char>(first[tool_test::kUserSize - 1]), did.last)
        << "the undo put back the byte of a line older than the record the run wrote";
    for (int n = 2; n <= users; ++n)
        EXPECT_EQ(tool_test::record_at(undone, static_cast<std::size_t>(n)), tool_test::record_at(base, static_cast<std::size_t>(n))) << n;
}

// ---------------------------------------------------------------- the user base read once

// The bytes a run read from each file, by inode.
std::map<ino_t, long long>* g_bytes_read = nullptr;

void note_read(int fd, ssize_t got) {
    struct stat st;
    if (got > 0 && g_bytes_read != nullptr && ::fstat(fd, &st) == 0) (*g_bytes_read)[st.st_ino] += got;
}
ssize_t noted_pread(int fd, void* buffer, size_t n, off_t offset) {
    const ssize_t got = dos::sys::real.pread(fd, buffer, n, offset);
    note_read(fd, got);
    return got;
}

// A run over users, those of `old` at the old level (10) and the rest at
// 11, in a child with its reads noted; the bytes it read of the user base.
long long base_bytes_read(const std::string& root, int users, const std::vector<int>& old) {
    make_dir(root + "/bbs/MWORK");
    write_file(root + "/bbs/SYSDAT1.DAT", std::string(tool_test::kSysdat1Size, '\x5A'));
    std::string base;
    for (int n = 1; n <= users; ++n) {
        const bool at_old = std::find(old.begin(), old.end(), n) != old.end();
        base += tool_test::patterned_user("User " + std::to_string(n), at_old ? 10 : 11, static_cast<unsigned>(n));
    }
    write_file(root + "/bbs/MWORK/USERS.DAT", base);
    write_file(root + "/KX_GRD10.CFG", dos_of(root) + "\\bbs\r\n10\r\n30\r\n");
    const ino_t base_inode = inode_of(root + "/bbs/MWORK/USERS.DAT");
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        const int null = ::open("/dev/null", O_WRONLY);
        if (null < 0 || ::dup2(null, 1) < 0 || ::chdir(root.c_str()) != 0) ::_exit(120);
        std::map<ino_t, long long> bytes;
        read_config();
        if (!toolkit_startup()) ::_exit(121);
        g_bytes_read = &bytes;
        dos::sys::table.pread = noted_pread;
        const int status = change_levels();
        dos::sys::table = dos::sys::real;
        const long long read = bytes[base_inode];
        if (::write(out[1], &read, sizeof read) != static_cast<ssize_t>(sizeof read)) ::_exit(122);
        ::_exit(status);
    }
    ::close(out[1]);
    long long read = -1;
    if (::read(out[0], &read, sizeof read) != static_cast<ssize_t>(sizeof read)) read = -1;
    ::close(out[0]);
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string after = test_support::read_file(root + "/bbs/MWORK/USERS.DAT");
    for (int n = 1; n <= users; ++n) {
        const bool at_old = std::find(old.begin(), old.end(), n) != old.end();
        EXPECT_EQ(tool_test::level_of(tool_test::record_at(after, static_cast<std::size_t>(n))), at_old ? 30 : 11) << n;
    }
    return read;
}

// The plan reads the whole user base under its blocks' locks; the scan
// reads again only the blocks it has records to change in (at most a
// sparse block's records around each), and judges the rest from the
// plan's read.
TEST(BaseReadOnce, OnlyTheBlocksWithRecordsToChangeAreReadTwice) {
    struct Case {
        int users;
        std::vector<int> old;
    };
    const Case cases[] = {
        {8 * kScanBlock, {}},
        {8 * kScanBlock, {kScanBlock * 4 - 12}},
        {8 * kScanBlock, {3, kScanBlock * 8}},
        {20 * kScanBlock + 7, {kScanBlock + 1, kScanBlock * 10, kScanBlock * 20 + 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.users << " users, " << c.old.size() << " to change");
        test_support::TempDir dir;
        const long long read = base_bytes_read(dir.file("b"), c.users, c.old);
        const long long base = static_cast<long long>(c.users) * static_cast<long long>(tool_test::kUserSize);
        EXPECT_GE(read, base) << "a record was never read";
        const long long again = static_cast<long long>(c.old.size()) * kSparseScanBlock *
                                static_cast<long long>(tool_test::kUserSize);
        EXPECT_LE(read, base + again) << "blocks with nothing to change were read again";
    }
}

// Every prefix of a run's writes, as a power cut may leave them: the
// committed writes on the disk, and of those not committed since, none,
// all, or each alone (the disk keeps any of them, in any order). After
// each, --undo restores every record the run changed, or names it.
TEST(PowerCut, AfterEveryPrefixOfARunTheUndoRestoresOrNamesEveryRecord) {
    test_support::TempDir dir;
    Files before;
    const std::vector<Op> ops = recorded_run(dir.file("b"), before);
    ASSERT_FALSE(ops.empty());
    const std::string original = before.at("bbs/MWORK/USERS.DAT");
    const std::size_t size = tool_test::kUserSize;
    int states = 0, lost = 0;
    for (std::size_t prefix = 0; prefix <= ops.size(); ++prefix) {
        Files durable = before;
        std::vector<const Op*> pending;
        for (std::size_t i = 0; i < prefix; ++i) {
            const Op& op = ops[i];
            if (!op.commit) {
                pending.push_back(&op);
                continue;
            }
            std::vector<const Op*> still;
            for (const Op* p : pending) {
                if (p->path == op.path) apply(durable, *p);
                else still.push_back(p);
            }
            pending.swap(still);
        }
        std::vector<std::vector<const Op*>> kept = {{}, pending};
        for (const Op* p : pending) kept.push_back({p});
        for (const std::vector<const Op*>& some : kept) {
            Files state = durable;
            for (const Op* p : some) apply(state, *p);
            std::string users;
            const std::string said = undo_over(dir.file("b"), state, users);  // where the configuration points
            ++states;
            for (std::size_t n = 1; n * size <= original.size(); ++n) {
                if (users.compare((n - 1) * size, size, original, (n - 1) * size, size) == 0) continue;
                if (said.find("record " + std::to_string(n) + " (") != std::string::npos) continue;
                ++lost;
                ADD_FAILURE() << "prefix " << prefix << " of " << ops.size() << ", " << some.size()
                              << " uncommitted writes kept: record " << n << " neither restored nor named\n" << said;
            }
        }
    }
    std::printf("%zu calls recorded, %d states replayed: %d records neither restored nor named\n", ops.size(), states,
                lost);
}

}  // namespace
}  // namespace faults
