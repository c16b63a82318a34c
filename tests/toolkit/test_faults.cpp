// Record files when the stream, the host's permissions or the file system
// stand in the way: which failures are waited out and which fail at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "platform/syscalls.h"
#include "tests/support/support.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/fixture.h"
#include <kxboard/toolkit/held.h>

using namespace kxboard;

namespace toolkit_test {
namespace {

using test_support::read_file;
using test_support::write_file;
using RecordFaults = BoardTest;

// dos::fcloseall() (what start-up's exit handler does) closes the streams
// under the instances, which stay marked open: the next transfer reopens
// the file instead of giving up.
TEST_F(RecordFaults, TransferAfterStreamsWereClosedReopens) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10) + user_record("TWO", 20));
    users.open_standard();
    dos::fcloseall();
    users.read(2);
    EXPECT_TRUE(reported.empty()) << reported.front();
    EXPECT_STREQ(users.record.user_name, "TWO");

    dos::fcloseall();
    users.record.security_level = 30;
    users.write(2);
    EXPECT_TRUE(reported.empty());

    dos::fcloseall();
    EXPECT_TRUE(users.update(1, [](USERSDATA& r) {
        r.security_level = 40;
        return true;
    }));
    EXPECT_TRUE(reported.empty());
    users.read(1);
    EXPECT_EQ(users.record.security_level, 40);
    users.read(2);
    EXPECT_EQ(users.record.security_level, 30);
}

// A file of 2^31 - 1 one-byte records: its last record is read and written,
// the one after it appended, and counting the records never overflows.
TEST_F(RecordFaults, RecordNumbersAtTheEndOfTheThirtyTwoBitRange) {
    constexpr std::int32_t kLast = INT32_MAX;
    const std::string path = host("MWORK/USERS.SPF");
    write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), kLast), 0);
    usersspf.open_standard();
    ASSERT_EQ(usersspf.records(), kLast);
    usersspf.record.bytes[0] = 0x5A;
    usersspf.write(kLast);
    usersspf.record.bytes[0] = 0;
    usersspf.read(kLast);
    EXPECT_EQ(usersspf.record.bytes[0], 0x5A);
    EXPECT_TRUE(reported.empty());
    usersspf.close();
}

// The account may not read the file: that does not change by waiting.
TEST_F(RecordFaults, OpenRefusedByPermissionsFailsAtOnce) {
    const std::string path = host("MWORK/USERS.DAT");
    write_file(path, user_record("ONE", 10));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(host("MWORK").c_str(), 0777), 0);

    // In a child, as an account without rights to the file.
    test_support::Peer child([this](test_support::Peer&) {
        if (::geteuid() == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 20;
        } else if (::chmod(host("MWORK/USERS.DAT").c_str(), 0) != 0) {
            return 21;
        }
        if (::access(host("MWORK/USERS.DAT").c_str(), R_OK) == 0) return 22;  // no way to lack the right here
        pauses = 0;
        reported.clear();
        users.open_standard();
        if (users.is_open != 0) return 23;
        if (reported.size() != 1 || reported[0] != "Unable to open: " + reported_path("MWORK\\USERS.DAT")) return 24;
        return pauses == 0 ? 0 : 25;
    });
    const int status = child.join();
    // Readable again, for this account too, where the child took its rights.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    if (status == 22) GTEST_SKIP() << "this account reads every file; no unprivileged account to run as";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path), user_record("ONE", 10));
}

int refuse_locks(int, int command, struct flock*) {
    errno = (command == F_OFD_SETLK || command == F_SETLK) ? ENOLCK : EINVAL;
    return -1;
}

// A mount without lock support refuses every lock: waiting a minute for
// it helps nothing.
TEST_F(RecordFaults, LockRefusedByTheFileSystemFailsAtOnce) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10));
    users.open_standard();
    dos::sys::Restore restore;
    dos::sys::table.fcntl_lock = refuse_locks;
    EXPECT_FALSE(region_lock(users.stream, 0, 1024));
    EXPECT_EQ(pauses, 0);
    users.read(1);
    dos::sys::table = dos::sys::real;
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Unable to read: " + reported_path("MWORK\\USERS.DAT"));
    EXPECT_EQ(pauses, 0);
}

// The brief wait of a shared hold gives up on such a lock at once as well,
// and waits out a lock another process holds: a try after each of its
// pauses, then the hold is given up with no lock left.
TEST_F(RecordFaults, BriefWaitGivesUpAtOnceOnlyWhenTheFileSystemRefuses) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10));
    users.open_standard();
    USERSDATA record;
    {
        dos::sys::Restore restore;
        dos::sys::table.fcntl_lock = refuse_locks;
        EXPECT_FALSE(hold_records_shared(users.stream, &record, sizeof record, 1, 1));
        EXPECT_EQ(pauses, 0) << "a lock the file system refuses";
    }
    LockHolder holder(host("MWORK/USERS.DAT"), 0, 1024);
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(hold_records_shared(users.stream, &record, sizeof record, 1, 1));
    EXPECT_EQ(pauses, kBriefTries - 1) << "a lock another process holds";
    EXPECT_FALSE(dos::holds_locks(dos::fileno(users.stream)));
    holder.release();
}

// A lock another process holds is still waited for, 60 times.
TEST_F(RecordFaults, LockHeldByAPeerIsStillWaitedFor) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10));
    users.open_standard();
    LockHolder holder(host("MWORK/USERS.DAT"), 0, 1024);
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(region_lock(users.stream, 0, 1024));
    EXPECT_EQ(pauses, kAttempts);
    holder.release();
}

// A write of user record 2 that stops partway: its first pwrite moves
// `moved` of the 1024 bytes and fails there (with 1024, every byte is
// moved and the call still fails). With `lost`, the descriptor then fails
// every transfer, as a handle a file server dropped, until the record file
// opens the file again; at that open `at_reopen` runs, and with
// `reopen_fails` every open after the tear fails.
struct TornWrite {
    std::size_t moved = 0;
    bool lost = false;
    bool reopen_fails = false;
    std::function<void()> at_reopen;
    int fd = -1;            // the descriptor of the torn write
    bool torn = false;      // the tear has happened
    bool continuation_fails = false;  // the call after the short move is still to fail
    int writes_after = 0;   // writes that went through after the tear
};
TornWrite g_torn;
constexpr off_t kTornOffset = 1024;

ssize_t torn_pwrite(int fd, const void* buffer, std::size_t n, off_t offset) {
    if (!g_torn.torn && offset == kTornOffset && n == 1024) {
        g_torn.torn = true;
        g_torn.fd = fd;
        if (g_torn.moved > 0 && dos::sys::real.pwrite(fd, buffer, g_torn.moved, offset) < 0) return -1;
        g_torn.continuation_fails = g_torn.moved > 0 && g_torn.moved < 1024;
        if (g_torn.continuation_fails) return static_cast<ssize_t>(g_torn.moved);
        errno = EIO;
        return -1;
    }
    if (g_torn.torn && fd == g_torn.fd && (g_torn.lost || std::exchange(g_torn.continuation_fails, false))) {
        errno = EIO;
        return -1;
    }
    if (g_torn.torn) ++g_torn.writes_after;
    return dos::sys::real.pwrite(fd, buffer, n, offset);
}

ssize_t torn_pread(int fd, void* buffer, std::size_t n, off_t offset) {
    if (g_torn.torn && g_torn.lost && fd == g_torn.fd) {
        errno = EIO;
        return -1;
    }
    return dos::sys::real.pread(fd, buffer, n, offset);
}

int torn_open(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    if (g_torn.torn) {
        if (g_torn.at_reopen) std::exchange(g_torn.at_reopen, nullptr)();
        if (g_torn.reopen_fails) {
            errno = EIO;
            return -1;
        }
    }
    return dos::sys::real.open(dir, path, flags, mode, resolve);
}

int torn_close(int fd) {
    if (fd == g_torn.fd) g_torn.fd = -1;  // the number may come back with the fresh open
    return dos::sys::real.close(fd);
}

void install_torn_write(const TornWrite& torn) {
    g_torn = torn;
    dos::sys::table.close = torn_close;
    dos::sys::table.pwrite = torn_pwrite;
    dos::sys::table.pread = torn_pread;
    dos::sys::table.open = torn_open;
}

std::string bytes_of(const USERSDATA& record) { return std::string(reinterpret_cast<const char*>(&record), sizeof record); }

// The change under test: it counts, so that a second call shows, and it
// changes bytes on both sides of the tear.
bool raise_counter(USERSDATA& r) {
    r.user_counter = r.user_counter + 1;
    r.security_level = 30;
    prepare_user_record(r);
    return true;
}

// A write-back that fails partway leaves the record either as the change
// made it or, when that cannot be reached, reported as not written; the
// change runs exactly once. After the descriptor is lost, so is the lock:
// what the record holds when read again under a new lock tells our own
// write (whole, in part, or not at all) from a peer's, which is kept.
TEST_F(RecordFaults, UpdateWhoseWriteStopsPartwayChangesTheRecordOnce) {
    const std::string path = host("MWORK/USERS.DAT");
    const std::string one = user_record("ONE", 10, std::string(1024, 'a'));
    const std::string two = user_record("TWO", 10, std::string(1024, 'x'));
    const std::string three = user_record("THREE", 10, std::string(1024, 'c'));
    USERSDATA changed;
    std::memcpy(&changed, two.data(), sizeof changed);
    raise_counter(changed);
    const std::string after = bytes_of(changed);
    const std::string torn = after.substr(0, 512) + two.substr(512);
    const std::string peer = user_record("PEER", 55, std::string(1024, 'p'));
    enum class Ends { changed, peer, torn };
    struct Case {
        const char* what;
        std::size_t moved;
        bool lost, peer_writes, reopen_fails;
        bool written;
        Ends ends;
    } const cases[] = {
        {"torn, the descriptor kept", 512, false, false, false, true, Ends::changed},
        {"torn, the descriptor lost", 512, true, false, false, true, Ends::changed},
        {"nothing moved, the descriptor lost", 0, true, false, false, true, Ends::changed},
        {"every byte moved but failed, the descriptor lost", 1024, true, false, false, true, Ends::changed},
        {"torn, the descriptor lost, a peer wrote since", 512, true, true, false, false, Ends::peer},
        {"torn, the descriptor lost, no open again", 512, true, false, true, false, Ends::torn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(path, one + two + three);
        reported.clear();
        users.open_standard();
        test_support::Peer node([&path, &peer](test_support::Peer& self) {
            if (self.wait_go() != 'w') return 0;
            const int fd = ::open(path.c_str(), O_RDWR);
            struct flock region = test_support::lock_region(F_WRLCK, kTornOffset, 1024);
            if (fd < 0 || ::fcntl(fd, F_OFD_SETLKW, &region) != 0) return 1;
            if (::pwrite(fd, peer.data(), 1024, kTornOffset) != 1024) return 2;
            ::close(fd);
            self.signal('w');
            return 0;
        });
        TornWrite fault;
        fault.moved = c.moved;
        fault.lost = c.lost;
        fault.reopen_fails = c.reopen_fails;
        if (c.peer_writes)
            fault.at_reopen = [&node] {
                node.go('w');
                node.wait_signal();
            };
        int calls = 0;
        bool written = false;
        {
            dos::sys::Restore restore;
            install_torn_write(fault);
            written = users.update(2, [&calls](USERSDATA& r) {
                ++calls;
                return raise_counter(r);
            });
        }
        if (!c.peer_writes) node.go('q');
        EXPECT_EQ(node.join(), 0);
        EXPECT_TRUE(g_torn.torn);
        EXPECT_EQ(calls, 1) << "the change is applied once";
        EXPECT_EQ(written, c.written);
        const std::string expected = c.ends == Ends::changed ? after : c.ends == Ends::peer ? peer : torn;
        const std::string now = read_file(path);
        EXPECT_TRUE(now == one + expected + three) << "record 2 " << (now.substr(1024, 1024) == after ? "as changed"
                                                   : now.substr(1024, 1024) == two    ? "as it was"
                                                   : now.substr(1024, 1024) == torn   ? "torn"
                                                   : now.substr(1024, 1024) == peer   ? "as the peer wrote it"
                                                                                      : "otherwise");
        if (c.moved == 1024) {
            EXPECT_EQ(g_torn.writes_after, 0) << "found whole: not written again";
        }
        const std::vector<std::string> failure = {"Unable to write: " + reported_path("MWORK\\USERS.DAT")};
        EXPECT_EQ(reported, c.written ? std::vector<std::string>{} : failure);
        users.close();
    }
}

// A stop asked for while the write-back of a torn record waits for its
// lock does not leave the record torn: the node holding the lock lets go
// at the write-back's first refused try, and the record is then finished
// whole from a fresh open, with nothing reported.
LockHolder* g_record_holder = nullptr;
int release_at_first_refusal(int fd, int command, struct flock* fl) {
    const int rc = dos::sys::real.fcntl_lock(fd, command, fl);
    if (rc != 0 && g_record_holder != nullptr && fl->l_start == kTornOffset && fl->l_type != F_UNLCK) {
        LockHolder* holder = g_record_holder;
        g_record_holder = nullptr;
        holder->release();
    }
    return rc;
}

TEST_F(RecordFaults, AStopWhileAWriteBackWaitsForItsLockStillEndsTheRecordWhole) {
    const std::string path = host("MWORK/USERS.DAT");
    const std::string one = user_record("ONE", 10, std::string(1024, 'a'));
    const std::string two = user_record("TWO", 10, std::string(1024, 'x'));
    USERSDATA changed;
    std::memcpy(&changed, two.data(), sizeof changed);
    raise_counter(changed);
    const std::string after = bytes_of(changed);
    write_file(path, one + after.substr(0, 512) + two.substr(512));
    test_support::Peer run([&](test_support::Peer&) {
        LockHolder holder(path, kTornOffset, 1024);
        if (!holder.held()) return 10;
        users.open_standard();
        USERSDATA before;
        std::memcpy(&before, two.data(), sizeof before);
        users.record = changed;
        if (dos::watch_break() != 0 || ::raise(SIGTERM) != 0 || dos::break_signal() != SIGTERM) return 11;
        g_record_holder = &holder;
        dos::sys::Restore restore;
        dos::sys::table.fcntl_lock = release_at_first_refusal;
        const bool written = users.write_back(2, before);
        if (g_record_holder != nullptr) return 12;  // the write-back never met the node's lock
        return written && reported.empty() ? 0 : 1;
    });
    EXPECT_EQ(run.join(), 0);
    EXPECT_TRUE(read_file(path) == one + after) << "record 2 is whole, as changed";
}

// A plain write that stops partway is written again whole from a fresh
// open; when the file cannot be opened again, the failure is reported.
TEST_F(RecordFaults, WriteThatStopsPartwayEndsWholeOrIsReported) {
    const std::string path = host("MWORK/USERS.DAT");
    const std::string one = user_record("ONE", 10, std::string(1024, 'a'));
    const std::string two = user_record("TWO", 10, std::string(1024, 'x'));
    const std::string next = user_record("NEW", 20, std::string(1024, 'n'));
    for (const bool reopen_fails : {false, true}) {
        SCOPED_TRACE(reopen_fails ? "no open again" : "opened again");
        write_file(path, one + two);
        reported.clear();
        users.open_standard();
        std::memcpy(&users.record, next.data(), 1024);
        {
            dos::sys::Restore restore;
            TornWrite fault;
            fault.moved = 512;
            fault.lost = true;
            fault.reopen_fails = reopen_fails;
            install_torn_write(fault);
            users.write(2);
        }
        EXPECT_TRUE(g_torn.torn);
        if (reopen_fails) {
            EXPECT_EQ(reported, std::vector<std::string>{"Unable to write: " + reported_path("MWORK\\USERS.DAT")});
        } else {
            EXPECT_TRUE(reported.empty());
            EXPECT_TRUE(read_file(path) == one + next) << "record 2 is not the one written";
        }
        users.close();
    }
}

TEST_F(RecordFaults, EmptyPathIsReportedWithoutWaiting) {
    users.open("");
    EXPECT_EQ(users.is_open, 0);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Unable to open: ");
    EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace toolkit_test
