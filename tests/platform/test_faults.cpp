// Faults under the DOS services, provoked through the system-call table:
// failed writes that must not be forgotten, an exclusive create racing a
// peer, locks the file system refuses, a reservation of room refused, an
// empty path, a directory listing cut short, exit within exit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <kxboard/platform/dos.h>
#include "platform/syscalls.h"
#include "tests/support/support.h"

using namespace kxboard;

namespace {

using test_support::dos_of;
using test_support::run_helper;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// How many more writes fail with the given errno before writes work again.
int g_failing_writes = 0;
int g_write_errno = 0;

ssize_t failing_write(int fd, const void* buffer, size_t n) {
    if (g_failing_writes > 0) {
        --g_failing_writes;
        errno = g_write_errno;
        return -1;
    }
    return dos::sys::real.write(fd, buffer, n);
}

ssize_t failing_pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    if (g_failing_writes > 0) {
        --g_failing_writes;
        errno = g_write_errno;
        return -1;
    }
    return dos::sys::real.pwrite(fd, buffer, n, offset);
}

void fail_next_writes(int count, int error) {
    g_failing_writes = count;
    g_write_errno = error;
    dos::sys::table.write = failing_write;
    dos::sys::table.pwrite = failing_pwrite;
}

std::string lines(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += "report row " + std::to_string(i) + " ............................\n";
    return text;
}

// The file system fills while a log is written and has room again before
// the close: the text lost in between is reported by ferror and fclose,
// though every later write went through.
TEST(StreamFaults, TransientWriteFailureIsReportedAtTheClose) {
    for (const int error : {ENOSPC, EIO}) {
        dos::sys::Restore restore;
        TempDir tmp;
        const std::string path = tmp.file("KX.LOG");
        dos::Stream* s = dos::fopen(dos_of(path).c_str(), "a+");
        ASSERT_NE(s, nullptr);
        fail_next_writes(1, error);
        dos::fputs(lines(0, 200).c_str(), s);  // more than the buffer: a write-out fails
        EXPECT_EQ(g_failing_writes, 0);
        EXPECT_EQ(dos::ferror(s), 1);
        EXPECT_GE(dos::fputs(lines(200, 210).c_str(), s), 0);
        EXPECT_EQ(dos::fflush(s), 0);   // this write-out works...
        EXPECT_EQ(dos::ferror(s), 1);   // ...and the earlier loss stays
        EXPECT_EQ(dos::fclose(s), -1);
        EXPECT_LT(read_file(path).size(), lines(0, 210).size() + 210);
    }
}

TEST(StreamFaults, StreamWithoutFailedWritesClosesCleanly) {
    TempDir tmp;
    dos::Stream* s = dos::fopen(dos_of(tmp.file("KX.LOG")).c_str(), "a+");
    ASSERT_NE(s, nullptr);
    dos::fputs(lines(0, 200).c_str(), s);
    EXPECT_EQ(dos::ferror(s), 0);
    EXPECT_EQ(dos::fclose(s), 0);
}

TEST(StreamFaults, FailedBinaryWriteSetsTheErrorFlag) {
    dos::sys::Restore restore;
    TempDir tmp;
    dos::Stream* s = dos::fsopen(dos_of(tmp.file("REC.DAT")).c_str(), "w+b", dos::SH_DENYNO);
    ASSERT_NE(s, nullptr);
    fail_next_writes(1, ENOSPC);
    EXPECT_EQ(dos::fwrite("abcd", 4, 1, s), 0u);
    EXPECT_EQ(dos::fwrite("abcd", 4, 1, s), 1u);
    EXPECT_EQ(dos::ferror(s), 1);
    EXPECT_EQ(dos::fclose(s), -1);
}

// A peer that opens the new file and writes to it between our exclusive
// create and anything further must keep what it wrote.
std::string g_peer_file;

int open_then_peer_writes(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    const int fd = dos::sys::real.open(dir, path, flags, mode, resolve);
    if (fd >= 0 && (flags & O_EXCL) != 0) {
        const int peer = ::open(g_peer_file.c_str(), O_WRONLY);
        const std::string bytes(1024, 'P');
        if (peer >= 0) {
            if (::write(peer, bytes.data(), bytes.size()) != 1024) errno = EIO;
            ::close(peer);
        }
    }
    return fd;
}

TEST(StreamFaults, ExclusiveCreateNeverTruncates) {
    dos::sys::Restore restore;
    TempDir tmp;
    g_peer_file = tmp.file("NEW.DAT");
    dos::sys::table.open = open_then_peer_writes;
    dos::Stream* s = dos::fsopen(dos_of(g_peer_file).c_str(), "w+bx", dos::SH_DENYNO);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dos::filelength(dos::fileno(s)), 1024);
    dos::fclose(s);
    EXPECT_EQ(read_file(g_peer_file), std::string(1024, 'P'));
}

TEST(StreamFaults, PlainWriteModeStillTruncates) {
    TempDir tmp;
    write_file(tmp.file("OLD.DAT"), std::string(100, 'x'));
    dos::Stream* s = dos::fsopen(dos_of(tmp.file("OLD.DAT")).c_str(), "w+b", dos::SH_DENYNO);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dos::filelength(dos::fileno(s)), 0);
    dos::fclose(s);
}

// A lock the file system refuses is not a lock another process holds.
int refuse_locks(int, int command, struct flock*) {
    errno = (command == F_OFD_SETLK || command == F_SETLK) ? ENOLCK : EINVAL;
    return -1;
}

TEST(LockFaults, RefusedLockIsNotALockViolation) {
    dos::sys::Restore restore;
    TempDir tmp;
    write_file(tmp.file("A.DAT"), std::string(64, 'a'));
    dos::Stream* s = dos::fsopen(dos_of(tmp.file("A.DAT")).c_str(), "r+b", dos::SH_DENYNO);
    ASSERT_NE(s, nullptr);
    dos::sys::table.fcntl_lock = refuse_locks;
    EXPECT_EQ(dos::lock(dos::fileno(s), 0, 16), -1);
    EXPECT_NE(dos::error_number(), dos::ERR_LOCK_VIOLATION);
    dos::sys::table = dos::sys::real;
    dos::fclose(s);
}

// fallocate as the reservation calls it, recorded; failing with g_falloc_errno
// for the next g_falloc_failures calls.
struct FallocateCall {
    int fd, mode;
    off_t offset, length;
};
std::vector<FallocateCall> g_falloc_calls;
int g_falloc_failures = 0;
int g_falloc_errno = 0;

int recording_fallocate(int fd, int mode, off_t offset, off_t length) {
    g_falloc_calls.push_back({fd, mode, offset, length});
    if (g_falloc_failures > 0) {
        --g_falloc_failures;
        errno = g_falloc_errno;
        return -1;
    }
    return dos::sys::real.fallocate(fd, mode, offset, length);
}

void record_fallocate(int failures = 0, int error = 0) {
    g_falloc_calls.clear();
    g_falloc_failures = failures;
    g_falloc_errno = error;
    dos::sys::table.fallocate = recording_fallocate;
}

off_t allocated(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_blocks * 512 : -1;
}

// A file of 1000 bytes open for update, and the system-call table put back
// afterwards.
class ReserveFaults : public ::testing::Test {
protected:
    void SetUp() override {
        path = tmp.file("ROOM.DAT");
        write_file(path, std::string(1000, 'r'));
        s = dos::fsopen(dos_of(path).c_str(), "r+b", dos::SH_DENYNO);
        ASSERT_NE(s, nullptr);
    }

    dos::sys::Restore restore;
    TempDir tmp;
    std::string path;
    dos::Stream* s = nullptr;
};

TEST_F(ReserveFaults, TheRoomIsAllocatedAndTheSizeKept) {
    record_fallocate();
    EXPECT_EQ(dos::reserve_space(dos::fileno(s), 0), 0);
    EXPECT_TRUE(g_falloc_calls.empty()) << "a length of 0 asks the system nothing";
    const int rc = dos::reserve_space(dos::fileno(s), 300000);
    ASSERT_EQ(g_falloc_calls.size(), 1u);
    EXPECT_EQ(g_falloc_calls[0].fd, dos::fileno(s));
    EXPECT_EQ(g_falloc_calls[0].mode, FALLOC_FL_KEEP_SIZE);
    EXPECT_EQ(g_falloc_calls[0].offset, 0);
    EXPECT_EQ(g_falloc_calls[0].length, 300000);
    EXPECT_EQ(dos::fclose(s), 0);
    EXPECT_EQ(read_file(path), std::string(1000, 'r'));
    if (rc != 0) {
        EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_FUNCTION);
        GTEST_SKIP() << "this file system allocates no room ahead";
    }
    EXPECT_GE(allocated(path), 300000);
}

// A refusal carries its DOS error and the system's reason; an interrupted
// call is made again.
TEST_F(ReserveFaults, ARefusedReservationIsReportedAndChangesNothing) {
    struct Case {
        int error;
        int dos_error;
    } cases[] = {
        {EOPNOTSUPP, dos::ERR_INVALID_FUNCTION}, {ENOSYS, dos::ERR_INVALID_FUNCTION},
        {EIO, dos::ERR_GENERAL_FAILURE},         {ENOSPC, dos::ERR_GENERAL_FAILURE},
        {EBADF, dos::ERR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        record_fallocate(1, c.error);
        EXPECT_EQ(dos::reserve_space(dos::fileno(s), 300000), -1);
        EXPECT_EQ(dos::error_number(), c.dos_error);
        char reason[128];
        EXPECT_TRUE(dos::os_reason(reason, sizeof reason));
        EXPECT_EQ(g_falloc_calls.size(), 1u);
        EXPECT_EQ(dos::filelength(dos::fileno(s)), 1000);
    }
    record_fallocate(1, EINTR);  // interrupted: asked again
    EXPECT_EQ(dos::reserve_space(dos::fileno(s), 300000), 0);
    EXPECT_EQ(g_falloc_calls.size(), 2u);
    EXPECT_EQ(dos::fclose(s), 0);
    EXPECT_EQ(read_file(path), std::string(1000, 'r'));
}

TEST(PathFaults, EmptyPathNamesNoFile) {
    char out[256];
    EXPECT_FALSE(dos::os_path("", out, sizeof out));
    EXPECT_EQ(dos::error_number(), dos::ERR_FILE_NOT_FOUND);
    EXPECT_EQ(dos::fsopen("", "r+b", dos::SH_DENYNO), nullptr);
    EXPECT_EQ(dos::error_number(), dos::ERR_FILE_NOT_FOUND);
    EXPECT_EQ(dos::access("", 0), -1);
}

// A directory read that fails partway (readdir with EIO after some
// entries) gives a listing that may lack names: it is not kept for later
// lookups, which read the directory afresh. Of several spellings of one
// name, a lookup gives the lowest in byte order; the read is cut right
// after the first spelling the directory lists, which is made not to be
// the lowest, so the cut listing holds a spelling, but not the right one.
int g_readdirs_left = -1;  // readdir calls that work before one fails; -1: all work
struct dirent* cut_readdir(DIR* dir) {
    if (g_readdirs_left == 0) {
        g_readdirs_left = -1;
        errno = EIO;
        return nullptr;
    }
    if (g_readdirs_left > 0) --g_readdirs_left;
    return dos::sys::real.readdir(dir);
}

TEST(PathFaults, AListingCutShortByAReadErrorIsNotKept) {
    TempDir dir;
    std::vector<std::string> spellings = {"data.dat", "Data.dat", "DAta.dat", "DATA.dat", "DATA.DAT", "dATA.DAT"};
    for (const std::string& name : spellings) write_file(dir.file(name), name);
    int cut = 0;  // directory entries up to the first spelling listed
    for (;;) {
        std::sort(spellings.begin(), spellings.end());
        DIR* d = ::opendir(dir.path().c_str());
        ASSERT_NE(d, nullptr);
        std::string first;
        cut = 0;
        while (const dirent* e = ::readdir(d)) {
            ++cut;
            if (std::find(spellings.begin(), spellings.end(), e->d_name) != spellings.end()) {
                first = e->d_name;
                break;
            }
        }
        ::closedir(d);
        ASSERT_FALSE(first.empty());
        if (first != spellings.front()) break;
        ASSERT_EQ(::unlink(dir.file(first).c_str()), 0);  // the lowest listed first: take it away
        spellings.erase(spellings.begin());
        ASSERT_GE(spellings.size(), 2u);
    }
    const std::string dos_name = dos_of(dir.path()) + "\\Data.Dat";
    char out[4096];
    {
        dos::sys::Restore restore;
        g_readdirs_left = cut;
        dos::sys::table.readdir = cut_readdir;
        dos::os_path(dos_name.c_str(), out, sizeof out);  // whatever the cut listing gives
        g_readdirs_left = -1;
    }
    ASSERT_TRUE(dos::os_path(dos_name.c_str(), out, sizeof out));
    EXPECT_EQ(std::string(out), dir.file(spellings.front())) << "the lowest spelling, from a whole listing";
}

TEST(ProgramFaults, ExitFromAnExitHandlerEndsTheProgramOnce) {
    TempDir tmp;
    const std::string path = tmp.file("END.LOG");
    const auto run = run_helper("exit_in_handler", path);
    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "CEA");  // every handler once, in order
    EXPECT_EQ(read_file(path), "main\r\nhandler\r\n");
}

}  // namespace
