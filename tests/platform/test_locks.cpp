// Region locks against locks held by a real second process: OFD and
// classic (per-process) record locks, shared and exclusive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <kxboard/platform/dos.h>
#include "platform/syscalls.h"
#include "tests/support/support.h"

using namespace kxboard;

namespace {

using test_support::dos_of;
using test_support::Peer;
using test_support::TempDir;
using test_support::write_file;

// Takes or drops [start, start + len) on fd with the given command.
int host_lock(int fd, int cmd, short type, off_t start, off_t len) {
    struct flock fl = test_support::lock_region(type, start, len);
    return ::fcntl(fd, cmd, &fl);
}

class LockTest : public ::testing::Test {
protected:
    void SetUp() override { write_file(tmp.file("LOCK.DAT"), std::string(4096, '.')); }
    void TearDown() override { dos::set_lock_check(true); }
    std::string host() const { return tmp.file("LOCK.DAT"); }
    std::string dos_path() const { return dos_of(host()); }

    TempDir tmp;
};

struct Holder {
    const char* name;
    int cmd;  // F_OFD_SETLK, or F_SETLK as lockf takes them
};
const Holder kHolders[] = {{"ofd", F_OFD_SETLK}, {"classic", F_SETLK}};

struct Region {
    std::uint32_t offset, length;
    bool conflicts;  // with [100, 110)
};
const Region kRegions[] = {
    {100, 10, true}, {105, 10, true}, {95, 10, true},   {102, 2, true},  {109, 1, true},
    {0, 0xFFFFFFFFu, true}, {110, 10, false}, {90, 10, false}, {99, 1, false}, {110, 1, false},
    {0, 100, false},
};

TEST_F(LockTest, ExclusiveLockOfAnotherProcessBlocksOverlappingRegions) {
    for (const Holder& h : kHolders) {
        SCOPED_TRACE(h.name);
        const std::string path = host();
        Peer holder([&](Peer& self) {
            const int fd = ::open(path.c_str(), O_RDWR);
            if (fd < 0 || host_lock(fd, h.cmd, F_WRLCK, 100, 10) != 0) return 1;
            self.signal('L');
            self.wait_go();
            if (host_lock(fd, h.cmd, F_UNLCK, 100, 10) != 0) return 2;
            self.signal('U');
            self.wait_go();
            return 0;
        });
        ASSERT_EQ(holder.wait_signal(), 'L');

        dos::Stream* s = dos::fopen(dos_path().c_str(), "r+b");
        ASSERT_NE(s, nullptr);
        const int fd = dos::fileno(s);
        for (const Region& r : kRegions) {
            const int rc = dos::lock(fd, r.offset, r.length);
            EXPECT_EQ(rc, r.conflicts ? -1 : 0) << r.offset << "+" << r.length;
            if (rc == 0) {
                EXPECT_EQ(dos::unlock(fd, r.offset, r.length), 0);
            } else {
                EXPECT_EQ(dos::error_number(), dos::ERR_LOCK_VIOLATION);
            }
        }

        holder.go();
        ASSERT_EQ(holder.wait_signal(), 'U');
        EXPECT_EQ(dos::lock(fd, 100, 10), 0);
        EXPECT_EQ(dos::unlock(fd, 100, 10), 0);
        holder.go();
        EXPECT_EQ(holder.join(), 0);
        dos::fclose(s);
    }
}

// In a child: 0 when it can lock [0, 10) of path both ways, 1 when the
// classic lock conflicts, 2 when ours reports error 33, 3 for both.
int fight_in_child(const std::string& host, const std::string& dos_path) {
    Peer fighter([&](Peer&) {
        int result = 0;
        const int fd = ::open(host.c_str(), O_RDWR);
        if (fd < 0) return 10;
        if (host_lock(fd, F_SETLK, F_WRLCK, 0, 10) != 0) {
            if (errno != EAGAIN && errno != EACCES) return 11;
            result |= 1;
        }
        host_lock(fd, F_SETLK, F_UNLCK, 0, 10);
        dos::Stream* s = dos::fopen(dos_path.c_str(), "r+b");
        if (s == nullptr) return 12;
        if (dos::lock(dos::fileno(s), 0, 10) != 0) {
            if (dos::error_number() != dos::ERR_LOCK_VIOLATION) return 13;
            result |= 2;
        }
        return result;
    });
    return fighter.join();
}

TEST_F(LockTest, OurLockKeepsAnotherProcessOut) {
    dos::Stream* s = dos::fopen(dos_path().c_str(), "r+b");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(dos::lock(dos::fileno(s), 5, 2), 0);
    EXPECT_EQ(fight_in_child(host(), dos_path()), 3);
    ASSERT_EQ(dos::unlock(dos::fileno(s), 5, 2), 0);
    EXPECT_EQ(fight_in_child(host(), dos_path()), 0);
    dos::fclose(s);
}

TEST_F(LockTest, ClosingAnotherStreamOfTheFileKeepsOurLock) {
    dos::set_lock_check(false);  // the close that lets go of the lock is what is tested
    dos::Stream* locked = dos::fopen(dos_path().c_str(), "r+b");
    dos::Stream* other = dos::fopen(dos_path().c_str(), "rb");
    dos::Stream* text = dos::fopen(dos_path().c_str(), "a+");
    ASSERT_TRUE(locked && other && text);
    ASSERT_EQ(dos::lock(dos::fileno(locked), 0, 10), 0);
    EXPECT_EQ(dos::fclose(other), 0);
    EXPECT_EQ(dos::fclose(text), 0);
    EXPECT_EQ(fight_in_child(host(), dos_path()), 3);
    dos::fclose(locked);
    EXPECT_EQ(fight_in_child(host(), dos_path()), 0);  // gone with its own stream
}

TEST_F(LockTest, ReadOnlyStreamsShareTheirLocks) {
    dos::Stream* reader = dos::fopen(dos_path().c_str(), "rb");
    ASSERT_NE(reader, nullptr);
    ASSERT_EQ(dos::lock(dos::fileno(reader), 0, 10), 0);

    const std::string path = dos_path();
    const std::string os_path = host();
    Peer other([&](Peer&) {
        int result = 0;
        dos::Stream* r = dos::fopen(path.c_str(), "rb");
        dos::Stream* w = dos::fopen(path.c_str(), "r+b");
        if (r == nullptr || w == nullptr) return 10;
        if (dos::lock(dos::fileno(r), 0, 10) == 0) result |= 1;  // shared with shared
        dos::unlock(dos::fileno(r), 0, 10);
        if (dos::lock(dos::fileno(w), 5, 10) == -1 && dos::error_number() == dos::ERR_LOCK_VIOLATION)
            result |= 2;  // exclusive against shared
        const int fd = ::open(os_path.c_str(), O_RDONLY);
        if (fd >= 0 && host_lock(fd, F_SETLK, F_RDLCK, 0, 10) == 0) result |= 4;
        return result;
    });
    EXPECT_EQ(other.join(), 7);

    // And a reader is kept out by a writer's exclusive lock.
    ASSERT_EQ(dos::unlock(dos::fileno(reader), 0, 10), 0);
    dos::Stream* writer = dos::fopen(dos_path().c_str(), "r+b");
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(dos::lock(dos::fileno(writer), 0, 10), 0);
    Peer late_reader([&](Peer&) {
        dos::Stream* r = dos::fopen(path.c_str(), "rb");
        if (r == nullptr) return 10;
        return dos::lock(dos::fileno(r), 0, 10) == -1 && dos::error_number() == dos::ERR_LOCK_VIOLATION ? 0 : 1;
    });
    EXPECT_EQ(late_reader.join(), 0);
    dos::unlock(dos::fileno(writer), 0, 10);
    dos::fclose(writer);
    dos::fclose(reader);
}

// Whether /proc/locks lists, on the file's inode, a blocked lock request
// (queued) or else an exclusive lock held.
bool lock_listed_on(const std::string& host, bool queued) {
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) return false;
    std::ifstream locks("/proc/locks");
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find(inode) == std::string::npos) continue;
        const bool blocked = line.find("->") != std::string::npos;
        if (queued ? blocked : !blocked && line.find("WRITE") != std::string::npos) return true;
    }
    return false;
}

// After every unlock, the queued waiter is let in (it holds the bytes)
// before this process goes on: a lock let go of for a moment is lost to it, not raced for.
std::string g_waited_file;
int unlock_then_let_waiter_in(int fd, int command, struct flock* fl) {
    const bool unlock = fl->l_type == F_UNLCK;
    const int rc = dos::sys::real.fcntl_lock(fd, command, fl);
    if (rc == 0 && unlock)
        while (!lock_listed_on(g_waited_file, false)) ::sched_yield();
    return rc;
}

// A peer already queued for an exclusive lock on the bytes never gets them
// while a shared lock is turned exclusive: it sees the holder's write.
TEST_F(LockTest, AnUpgradeLeavesNoMomentForAQueuedWaiter) {
    dos::sys::Restore restore;
    g_waited_file = host();
    dos::sys::table.fcntl_lock = unlock_then_let_waiter_in;
    dos::Stream* s = dos::fopen(dos_path().c_str(), "r+b");
    ASSERT_NE(s, nullptr);
    const int fd = dos::fileno(s);
    ASSERT_EQ(dos::lock_shared(fd, 0, 50), 0);
    const std::string path = host();
    Peer waiter([&](Peer& self) {
        const int own = ::open(path.c_str(), O_RDWR);
        if (own < 0) return 10;
        self.signal('W');
        if (host_lock(own, F_OFD_SETLKW, F_WRLCK, 0, 50) != 0) return 11;
        char first = 0;
        if (::pread(own, &first, 1, 0) != 1) return 12;
        self.signal(first);
        self.wait_go();  // holds the lock until the test has seen it
        return 0;
    });
    ASSERT_EQ(waiter.wait_signal(), 'W');
    while (!lock_listed_on(path, true)) ::sched_yield();

    ASSERT_EQ(dos::lock_upgrade(fd, 0, 50), 0) << "the queued waiter got the bytes in between";
    EXPECT_EQ(dos::fseek(s, 0, dos::FROM_START), 0);
    EXPECT_EQ(dos::fwrite("U", 1, 1, s), 1u);
    EXPECT_EQ(dos::fflush(s), 0);
    EXPECT_EQ(dos::unlock(fd, 0, 50), 0);
    EXPECT_EQ(waiter.wait_signal(), 'U') << "the waiter came in only after the exclusive holder's write";
    waiter.go();
    EXPECT_EQ(waiter.join(), 0);
    dos::fclose(s);
}

TEST_F(LockTest, TwoStreamsOfThisProcessConflictLikeTwoProcesses) {
    dos::Stream* a = dos::fopen(dos_path().c_str(), "r+b");
    dos::Stream* b = dos::fopen(dos_path().c_str(), "r+b");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(dos::lock(dos::fileno(a), 0, 10), 0);
    EXPECT_EQ(dos::lock(dos::fileno(b), 9, 1), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_LOCK_VIOLATION);
    EXPECT_EQ(dos::lock(dos::fileno(b), 10, 1), 0);
    dos::unlock(dos::fileno(a), 0, 10);
    dos::unlock(dos::fileno(b), 10, 1);
    dos::fclose(a);
    dos::fclose(b);
}

TEST_F(LockTest, BadRequestsAreRefused) {
    dos::Stream* s = dos::fopen(dos_path().c_str(), "r+b");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dos::lock(dos::fileno(s), 10, 0), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_FUNCTION);
    EXPECT_EQ(dos::unlock(dos::fileno(s), 10, 0), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_FUNCTION);
    const int stale = dos::fileno(s);
    dos::fclose(s);
    EXPECT_EQ(dos::lock(stale, 0, 1), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_HANDLE);
}

// The lock check on a read-only mount, where no open may write: the
// check's own open reads only, and it still tells a region a node holds
// from a free one. The mount is a read-only bind of the file's directory,
// in a mount namespace of the checking process's own.
TEST_F(LockTest, TheLockCheckTellsLocksOnAReadOnlyMount) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a read-only bind mount";
    ASSERT_EQ(::mkdir(tmp.file("data").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.file("ro").c_str(), 0755), 0);
    write_file(tmp.file("data/LOCK.DAT"), std::string(4096, '.'));
    const int fd = ::open(tmp.file("data/LOCK.DAT").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(host_lock(fd, F_OFD_SETLK, F_WRLCK, 100, 10), 0);
    const std::string data = tmp.file("data"), ro = tmp.file("ro");
    Peer checker([&](Peer&) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(data.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            return 77;  // no mount namespace here
        const std::string path = ro + "/LOCK.DAT";
        if (::open(path.c_str(), O_RDWR) >= 0 || errno != EROFS) return 10;
        if (dos::locked_elsewhere(dos_of(path).c_str(), 100, 10) != 1) return 11;
        if (dos::locked_elsewhere(dos_of(path).c_str(), 200, 10) != 0) return 12;
        return 0;
    });
    const int status = checker.join();
    ::close(fd);
    if (status == 77) GTEST_SKIP() << "this root may not make a mount namespace (no CAP_SYS_ADMIN)";
    EXPECT_EQ(status, 0) << "10: the mount is not read-only; 11: the held region not told locked; 12: a free one "
                            "not told free";
}

TEST(Share, InstallationCheckReportsLocking) { EXPECT_EQ(dos::share_installation_check(), 0xFF); }

#if defined(KX_LOCK_CHECK)
// The lock protocol's checker: a pause after a refused lock while another
// region is held, and a close of a stream that holds a region, stop the
// program naming both calls; a pause after a refusal once nothing is held
// any more, and a close after the unlock, do not; nor do a wait and a close
// while only a handle exempted (no node takes its locks) holds a region;
// nor a wait while the region held lies in a range exempted on its handle,
// though one outside that range still stops it; nor a pause after a refused lock that a later try was granted (it is no
// wait); nor an exit while a region is held, whose closes let go of it.
TEST_F(LockTest, TheCheckerStopsAWaitOrACloseWhileARegionIsHeld) {
    enum class step { wait_holding, close_holding, wait_holding_nothing, close_after_unlock, wait_holding_exempt,
                      close_holding_exempt, pause_after_granted, exit_holding, wait_holding_in_exempt_range,
                      wait_holding_outside_exempt_range };
    struct Case {
        step what;
        const char* message;  // nullptr: the program goes on
    };
    const Case cases[] = {
        {step::wait_holding, "lock protocol broken: waiting for lock\\(handle [0-9]+: .*LOCK.DAT, offset 20, "
                             "length 10\\) while holding lock\\(handle [0-9]+: .*LOCK.DAT, offset 0, length 10\\)"},
        {step::close_holding, "lock protocol broken: closing fclose\\(handle [0-9]+: .*LOCK.DAT\\) while holding "
                              "lock\\(handle [0-9]+: .*LOCK.DAT, offset 0, length 10\\)"},
        {step::wait_holding_nothing, nullptr},
        {step::close_after_unlock, nullptr},
        {step::wait_holding_exempt, nullptr},
        {step::close_holding_exempt, nullptr},
        {step::pause_after_granted, nullptr},
        {step::exit_holding, nullptr},
        {step::wait_holding_in_exempt_range, nullptr},
        {step::wait_holding_outside_exempt_range,
         "lock protocol broken: waiting for lock\\(handle [0-9]+: .*LOCK.DAT, offset 20, "
         "length 10\\) while holding lock\\(handle [0-9]+: .*LOCK.DAT, offset 0, length 10\\)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.what));
        auto run = [&] {
            dos::Stream* a = dos::fopen(dos_path().c_str(), "r+b");
            dos::Stream* b = dos::fopen(dos_path().c_str(), "r+b");
            if (a == nullptr || b == nullptr) std::_Exit(3);
            const bool exempt = c.what == step::wait_holding_exempt || c.what == step::close_holding_exempt;
            if (exempt) {  // b, which keeps a waiting, as well
                dos::lock_check_exempt(dos::fileno(a));
                dos::lock_check_exempt(dos::fileno(b));
            }
            if (dos::lock(dos::fileno(b), 20, 10) != 0) std::_Exit(3);
            if (c.what == step::pause_after_granted) {
                if (dos::lock(dos::fileno(a), 20, 10) == 0) std::_Exit(3);  // b holds it
                dos::unlock(dos::fileno(b), 20, 10);
                if (dos::lock(dos::fileno(a), 20, 10) != 0) std::_Exit(3);
                dos::delay(1);  // a pause, not a wait: a holds what it asked for
                std::_Exit(0);
            }
            if (c.what == step::exit_holding) {
                if (dos::lock(dos::fileno(a), 0, 10) != 0) std::_Exit(3);
                dos::exit(5);  // the teardown's closes let go of both regions
            }
            if (c.what == step::wait_holding_in_exempt_range) dos::lock_check_exempt_range(dos::fileno(a), 0, 16);
            if (c.what == step::wait_holding_outside_exempt_range)
                dos::lock_check_exempt_range(dos::fileno(a), 100, 16);
            const bool ranged =
                c.what == step::wait_holding_in_exempt_range || c.what == step::wait_holding_outside_exempt_range;
            if (ranged) dos::lock_check_exempt_range(dos::fileno(b), 20, 10);  // b, which keeps a waiting
            const bool hold = exempt || ranged || c.what == step::wait_holding || c.what == step::close_holding;
            if (hold && dos::lock(dos::fileno(a), 0, 10) != 0) std::_Exit(3);
            if (c.what == step::close_holding || c.what == step::close_after_unlock ||
                c.what == step::close_holding_exempt) {
                if (c.what == step::close_after_unlock) {
                    dos::lock(dos::fileno(a), 0, 10);
                    dos::unlock(dos::fileno(a), 0, 10);
                }
                dos::fclose(a);
            } else {
                if (dos::lock(dos::fileno(a), 20, 10) == 0) std::_Exit(3);  // b holds it
                if (c.what == step::wait_holding_nothing) dos::unlock(dos::fileno(b), 20, 10);
                dos::delay(1);
            }
            std::_Exit(0);
        };
        if (c.message != nullptr) EXPECT_DEATH(run(), c.message);
        else EXPECT_EXIT(run(), testing::ExitedWithCode(c.what == step::exit_holding ? 5 : 0), "");
    }
}
#endif

}  // namespace
