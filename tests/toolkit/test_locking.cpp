/*
 * Checks how transfers of user records behave when another holder has locked part of the file:
 * which locks delay a read or write, when a transfer gives up, and that update keeps one lock from
 * its read to its write-back. The fixture writes three 1024-byte records before it opens the file,
 * so record n starts at byte (n - 1) * 1024. The tests take a lock, run a peer or probe a region
 * around calls of read, write and update, then look at pauses, reported and the bytes on disk. The
 * last test locks ranges of records directly, close to 2^31.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "tests/support/support.h"
#include "tests/toolkit/files.h"
#include "tests/toolkit/fixture.h"
#include <kxboard/toolkit/held.h>

using namespace kxboard;

namespace toolkit_test {
namespace {

using test_support::read_file;
using test_support::write_file;

class Locking : public BoardTest {
protected:
    void SetUp() override {
        BoardTest::SetUp();
        write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10) + user_record("TWO", 20) + user_record("THREE", 30));
        users.open_standard();
        ASSERT_EQ(users.is_open, 1);
    }
    std::string users_path() const { return host("MWORK/USERS.DAT"); }
};

struct RegionCase {
    const char* label;
    long offset;
    long length;
    bool classic;
    bool delays;  // whether the transfer of record 2 has to wait
};

TEST_F(Locking, TransferWaitsExactlyForLocksOnItsOwnBytes) {
    // Record 2 covers bytes 1024 to 2047, so the cases sit on both sides of its two edges: a lock
    // on 1024 or 2047 must delay the transfer, one on 1023 or 2048 must not.
    const RegionCase cases[] = {
        {"last byte of record 2", 2047, 1, false, true},
        {"first byte of record 2, classic lock", 1024, 1, true, true},
        {"the whole file", 0, 0, false, true},
        {"first byte of record 3", 2048, 1, false, false},
        {"last byte of record 1, classic lock", 1023, 1, true, false},
    };
    for (const auto& c : cases) {
        // The read comes first and leaves record 2 in the buffer, so the write that follows puts
        // the same record back and later cases still find "TWO".
        for (bool write : {false, true}) {
            pauses = 0;
            LockHolder holder(users_path(), c.offset, c.length, c.classic);
            ASSERT_TRUE(holder.held()) << c.label;
            release_at_pause(holder, 1);
            if (write) {
                users.write(2);
            } else {
                users.read(2);
                EXPECT_STREQ(users.record.user_name, "TWO") << c.label;
            }
            // The hook works on holder, which goes out of scope at the end of this round. Where no
            // pause is expected the hook never runs, so the lock is also released by hand below.
            on_pause = nullptr;
            EXPECT_EQ(pauses, c.delays ? 1 : 0) << c.label << (write ? " (write)" : " (read)");
            holder.release();
        }
    }
    EXPECT_TRUE(reported.empty());
}

TEST_F(Locking, NothingIsLockedWithoutSharingSupport) {
    share_installed = 0;
    LockHolder holder(users_path(), 0, 0);
    ASSERT_TRUE(holder.held());
    users.read(3);
    EXPECT_STREQ(users.record.user_name, "THREE");
    users.write(3);
    EXPECT_TRUE(users.update(3, [](USERSDATA& r) { r.security_level = 31; return true; }));
    EXPECT_EQ(pauses, 0);
    holder.release();
    // The record is read afresh, so the 31 has to come from the file and not from what update left
    // in the buffer.
    users.read(3);
    EXPECT_EQ(users.record.security_level, 31);
}

TEST_F(Locking, ALockHeldBeyondAllAttemptsIsGivenUpAndReported) {
    LockHolder holder(users_path(), 1024, 1024);
    ASSERT_TRUE(holder.held());
    users.read(2);
    users.write(2);
    EXPECT_FALSE(users.update(2, [](USERSDATA&) { return true; }));
    const std::string path = reported_path("MWORK\\USERS.DAT");
    // Each message says which record stayed locked.
    const std::string held = " (record 2 stayed locked by another process)";
    // update fails at its read, before it gets to a write, so its message is the same as that of a
    // plain read.
    const std::vector<std::string> expected = {"Unable to read: " + path + held, "Unable to write: " + path + held,
                                               "Unable to read: " + path + held};
    EXPECT_EQ(reported, expected);
    // The 3 stands for the three calls above; each goes through kTransferAttempts * kAttempts
    // pauses before it gives up.
    EXPECT_EQ(pauses, 3 * kTransferAttempts * kAttempts);
    EXPECT_EQ(users.is_open, 1);
    holder.release();
    EXPECT_EQ(read_file(users_path()).substr(1024, 1024), user_record("TWO", 20));
}

TEST_F(Locking, DefaultHandlerEndsTheProgramWhenTheLockNeverComes) {
    LockHolder holder(users_path(), 0, 1);
    ASSERT_TRUE(holder.held());
    test_support::Peer child([](test_support::Peer&) {
        int fd = ::open("/dev/null", O_WRONLY);
        ::dup2(fd, 1);
        datafile_error = fatal_error;
        // The handler has to end the child inside this call: if read came back, the child would
        // return 0 and the join below would not see 1.
        users.read(1);
        return 0;
    });
    EXPECT_EQ(child.join(), 1);
}

TEST_F(Locking, UpdateHoldsOneLockFromTheReadToTheWriteBack) {
    // The change function captures nothing, so what it shares with the test is static. The flag
    // starts as true, so the test also fails if the change function is never called.
    static std::string path;
    path = users_path();
    static bool free_during_change;
    free_during_change = true;
    EXPECT_TRUE(users.update(2, [](USERSDATA& r) {
        free_during_change = region_free(path, 1024 + 512, 1);
        r.security_level = 21;
        prepare_user_record(r);
        return true;
    }));
    EXPECT_FALSE(free_during_change) << "another process could lock the record between read and write";
    EXPECT_TRUE(region_free(path, 1024, 1024)) << "the lock outlived the update";
    std::string expected = user_record("TWO", 21);
    EXPECT_EQ(read_file(path).substr(1024, 1024), expected);
    EXPECT_EQ(pauses, 0);
}

TEST_F(Locking, UpdateWritesOnlyWhenTheChangeAsksForIt) {
    const std::string before = read_file(users_path());
    EXPECT_FALSE(users.update(1, [](USERSDATA& r) {
        r.security_level = 99;  // changed in the buffer, but not asked to be written
        return false;
    }));
    EXPECT_EQ(users.record.security_level, 99);
    EXPECT_EQ(read_file(users_path()), before);

    // Record 4 would start at byte 3072, just where the three records end. The read fails without
    // a pause, and its message has no suffix about a lock.
    EXPECT_FALSE(users.update(4, [](USERSDATA&) { return true; }));
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Unable to read: " + reported_path("MWORK\\USERS.DAT"));
    EXPECT_EQ(read_file(users_path()), before);
    EXPECT_EQ(pauses, 0);
}

// A peer keeps changing bytes 410..413 of record 2 under its own locks while
// we keep changing user_counter of the same record through update(): every
// change of both sides must be in the file at the end.
TEST_F(Locking, NoChangeOfAPeerIsLostBetweenReadAndWriteBack) {
    constexpr int kRounds = 2000;
    const std::string path = users_path();
    // The peer's return value tells where it stopped: 2 for the open, 3 for the lock, 4 for the
    // read, 5 for the write, 0 when all rounds are done.
    test_support::Peer peer([&](test_support::Peer& self) {
        // An OFD lock belongs to the open file description. The peer opens the file itself, so its
        // locks do not share a description with the stream of users.
        int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return 2;
        self.signal();
        self.wait_go();
        for (int i = 0; i < kRounds; ++i) {
            struct flock region = test_support::lock_region(F_WRLCK, 1024, 1024);
            if (::fcntl(fd, F_OFD_SETLKW, &region) != 0) return 3;
            std::uint8_t bytes[4];
            if (::pread(fd, bytes, 4, 1024 + 410) != 4) return 4;
            // The counter is put together and taken apart low byte first. 2000 is 0x7D0, so the
            // last round writes D0 07 00 00 and the carry into the second byte is covered too.
            std::uint32_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t{bytes[3]} << 24;
            ++value;
            for (int k = 0; k < 4; ++k) bytes[k] = static_cast<std::uint8_t>(value >> (8 * k));
            if (::pwrite(fd, bytes, 4, 1024 + 410) != 4) return 5;
            region.l_type = F_UNLCK;
            ::fcntl(fd, F_OFD_SETLK, &region);
            ::usleep(50);  // leave the record free now and then, as a node does
        }
        return 0;
    });
    ASSERT_NE(peer.wait_signal(), 0);
    dos::set_delay_hook([](unsigned) { ::usleep(200); });  // a real, short wait while the peer holds it
    peer.go();
    for (int i = 0; i < kRounds; ++i)
        EXPECT_TRUE(users.update(2, [](USERSDATA& r) {
            r.user_counter = r.user_counter + 1;
            return true;
        }));
    EXPECT_EQ(peer.join(), 0);
    const std::string record = read_file(path).substr(1024, 1024);
    std::int32_t peer_count, our_count;
    // Within the record, 410 is the peer's counter and 448 is user_counter. A change lost on
    // either side would leave its count below 2000.
    std::memcpy(&peer_count, record.data() + 410, 4);
    std::memcpy(&our_count, record.data() + 448, 4);
    EXPECT_EQ(peer_count, kRounds);
    EXPECT_EQ(our_count, kRounds);
    EXPECT_TRUE(reported.empty());
}

// A change function that throws inside update: the exception reaches the
// caller, nothing is written, and no lock is left behind: another process
// locks the record at once, and the next update needs no wait.
TEST_F(Locking, AChangeThatThrowsLeavesNoLock) {
    const std::string before = read_file(users_path());
    bool caught = false;
    try {
        static_cast<void>(users.update(2, [](USERSDATA& r) -> bool {
            r.security_level = 99;
            throw std::runtime_error("refused");
        }));
    } catch (const std::runtime_error&) {
        caught = true;
    }
    ASSERT_TRUE(caught);
    EXPECT_TRUE(region_free(users_path(), 1024, 1024)) << "the record stayed locked after the exception";
    EXPECT_EQ(read_file(users_path()), before);
    EXPECT_TRUE(users.update(2, [](USERSDATA& r) {
        r.security_level = 21;
        prepare_user_record(r);
        return true;
    }));
    EXPECT_EQ(read_file(users_path()).substr(1024, 1024), user_record("TWO", 21));
    EXPECT_EQ(pauses, 0);
    EXPECT_TRUE(reported.empty());
}

// Records whose bytes end at 2^31 - 1, the last byte a seek reaches, can
// be locked; one byte more cannot, and nothing is locked then.
TEST_F(Locking, HeldRecordsReachUpTo2To31Minus1AndNoFurther) {
    // first counts from 1, so the range runs from (first - 1) * size up to, but not including,
    // (first - 1 + count) * size. For {1, INT32_MAX, 3} that is 2147483646 to 2^31 + 1, one byte
    // too far.
    struct Case {
        std::uint16_t size;
        std::int32_t first, count;
        bool locks;
    };
    const Case cases[] = {
        {1, INT32_MAX, 2, true},    // [2^31 - 2, 2^31)
        {1, INT32_MAX, 3, false},   // one byte beyond
        {1, INT32_MAX - 1, 3, true},
        {1024, 2097152, 1, true},       // [2^31 - 1024, 2^31)
        {1024, 2097152, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " x " << c.count << " from " << c.first);
        EXPECT_EQ(try_lock_records(users.stream, c.size, c.first, c.count), c.locks);
        EXPECT_EQ(dos::holds_locks(dos::fileno(users.stream)), c.locks);
        const long long offset = (static_cast<long long>(c.first) - 1) * c.size;
        const long long length = std::min<long long>(static_cast<long long>(c.count) * c.size, 1LL << 31);
        // The probe is cut off at 2^31. For the refused three-byte case it asks about the 2 bytes
        // that remain, which shows that not even the reachable part was locked.
        EXPECT_EQ(!region_free(users_path(), static_cast<long>(offset), static_cast<long>(std::min(length, (1LL << 31) - offset))), c.locks);
        unlock_records(users.stream, c.size, c.first, c.count);
        EXPECT_FALSE(dos::holds_locks(dos::fileno(users.stream)));
    }
}

}  // namespace
}  // namespace toolkit_test
