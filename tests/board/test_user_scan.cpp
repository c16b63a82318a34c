// The block scan beside nodes that are second processes with their own
// opens: every record read is visited once, in order; a record a node
// holds is waited for, each wait told; one held through every try is
// passed over and named as unread; blocks are let go between visits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <kxboard/board/user_scan.h>
#include "tests/board/fixture.h"

using namespace kxboard;

namespace board_test {
namespace {

using toolkit_test::LockHolder;

constexpr std::int32_t kUsers = 7;
constexpr std::size_t kRecord = sizeof(USERSDATA);

struct wait_seen {
    char what;  // 'S' started, 'H' ended held, 'G' ended given up
    std::uint32_t offset, length;
};
std::vector<wait_seen> g_waits;
void started(dos::Stream*, std::uint32_t offset, std::uint32_t length) { g_waits.push_back({'S', offset, length}); }
void ended(dos::Stream*, std::uint32_t offset, std::uint32_t length) {
    g_waits.push_back({lock_wait_held ? 'H' : 'G', offset, length});
}

class UserScan : public HostFilesTest {
protected:
    void SetUp() override {
        HostFilesTest::SetUp();
        std::string base;
        for (std::int32_t n = 1; n <= kUsers; ++n) base += toolkit_test::user_record("User " + std::to_string(n), 10);
        test_support::write_file(host("MWORK/USERS.DAT"), base);
        users.open_read_only((dos_dir() + "MWORK\\USERS.DAT").c_str());
        ASSERT_EQ(users.is_open, 1);
        g_waits.clear();
        lock_wait_started = started;
        lock_wait_ended = ended;
    }
    void TearDown() override {
        lock_wait_started = lock_wait_ended = nullptr;
        HostFilesTest::TearDown();
    }

    // The scan's visits: the numbers and names of the records, in order.
    scan_result scan(std::vector<std::string>& seen, const scan_options& options) {
        return scan_blocks(
            users,
            [&seen](std::int32_t first, const USERSDATA* records, std::int32_t count) {
                for (std::int32_t i = 0; i < count; ++i)
                    seen.push_back(std::to_string(first + i) + ":" + records[i].user_name);
                return true;
            },
            options);
    }
};

std::vector<std::string> seen_but(std::int32_t missing) {
    std::vector<std::string> seen;
    for (std::int32_t n = 1; n <= kUsers; ++n)
        if (n != missing) seen.push_back(std::to_string(n) + ":User " + std::to_string(n));
    return seen;
}

TEST_F(UserScan, ReadsEveryRecordOnceInOrderInBlocksOfAnySize) {
    for (const std::size_t block : {kRecord, 2 * kRecord, 3 * kRecord, 100 * kRecord, kRecord / 2}) {
        SCOPED_TRACE(block);
        std::vector<std::string> seen;
        const scan_result result = scan(seen, {block, false});
        EXPECT_TRUE(result.complete());
        EXPECT_EQ(result.records, kUsers);
        EXPECT_EQ(seen, seen_but(0));
    }
    EXPECT_TRUE(g_waits.empty());
    EXPECT_TRUE(toolkit_test::reported.empty());
}

// A node holds record 5 exclusively throughout: the scan waits for it
// through every try the policy gives (each wait told, each end told as
// given up), passes over it, names it, and reads the rest.
TEST_F(UserScan, ARecordHeldThroughEveryTryIsPassedOverAndNamed) {
    LockHolder node(host("MWORK/USERS.DAT"), 4 * kRecord, kRecord);
    ASSERT_TRUE(node.held());
    std::vector<std::string> seen;
    const scan_result result = scan(seen, {2 * kRecord, false});
    EXPECT_EQ(seen, seen_but(5));
    EXPECT_FALSE(result.complete());
    EXPECT_FALSE(result.stopped);
    ASSERT_EQ(result.unread.size(), 1u);
    EXPECT_EQ(result.unread[0].first, 5);
    EXPECT_EQ(result.unread[0].count, 1);
    EXPECT_EQ(result.unread[0].dos_error, dos::ERR_LOCK_VIOLATION);
    EXPECT_EQ(result.unread[0].reason, "locked by another process");
    ASSERT_EQ(g_waits.size(), 2u * kTransferAttempts);
    for (std::size_t i = 0; i < g_waits.size(); ++i) {
        EXPECT_EQ(g_waits[i].what, i % 2 == 0 ? 'S' : 'G');
        EXPECT_EQ(g_waits[i].offset, 4 * kRecord);
        EXPECT_EQ(g_waits[i].length, kRecord);
    }
    // The program's own handler was told of nothing: the result says it.
    EXPECT_TRUE(toolkit_test::reported.empty());
    node.release();
}

// A node whose lock the system knows the process of (a classic POSIX
// lock, as lockf takes it) is named by its process id.
TEST_F(UserScan, ARecordHeldByAProcessTheSystemNamesIsNamedWithIt) {
    const std::string path = host("MWORK/USERS.DAT");
    test_support::Peer node([&](test_support::Peer& self) {
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(2 * kRecord);
        lock.l_len = static_cast<off_t>(kRecord);
        if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) return 1;
        self.signal('L');
        self.wait_go();
        return 0;
    });
    ASSERT_EQ(node.wait_signal(), 'L');
    std::vector<std::string> seen;
    const scan_result result = scan(seen, {2 * kRecord, false});
    const pid_t holder = node.pid();
    node.go();
    EXPECT_EQ(node.join(), 0);
    EXPECT_EQ(seen, seen_but(3));
    ASSERT_EQ(result.unread.size(), 1u);
    EXPECT_EQ(result.unread[0].reason, "locked by another process (process " + std::to_string(holder) + ")");
}

// Let go during the wait: the record is read, the scan is complete, and
// the wait's end is told once, held.
TEST_F(UserScan, ARecordLetGoDuringTheWaitIsRead) {
    LockHolder node(host("MWORK/USERS.DAT"), 4 * kRecord, kRecord);
    ASSERT_TRUE(node.held());
    toolkit_test::release_at_pause(node, 40);
    std::vector<std::string> seen;
    const scan_result result = scan(seen, {3 * kRecord, false});
    EXPECT_TRUE(result.complete());
    EXPECT_EQ(seen, seen_but(0));
    ASSERT_EQ(g_waits.size(), 2u);
    EXPECT_EQ(g_waits[0].what, 'S');
    EXPECT_EQ(g_waits[1].what, 'H');
    EXPECT_EQ(g_waits[1].offset, 4 * kRecord);
}

// Between blocks nothing is held: a node may take an exclusive lock on a
// block the scan has read while the scan visits it, unless the caller
// asked to be visited under the block's lock.
TEST_F(UserScan, ABlockIsLetGoBeforeItsVisitUnlessAskedOtherwise) {
    for (const bool under_lock : {false, true}) {
        SCOPED_TRACE(under_lock);
        std::vector<bool> free_in_visit;
        const scan_result result = scan_blocks(
            users,
            [&](std::int32_t first, const USERSDATA*, std::int32_t count) {
                free_in_visit.push_back(toolkit_test::region_free(
                    host("MWORK/USERS.DAT"), static_cast<long>((first - 1) * kRecord), static_cast<long>(count * kRecord)));
                return true;
            },
            {4 * kRecord, under_lock});
        EXPECT_TRUE(result.complete());
        EXPECT_EQ(free_in_visit, std::vector<bool>(2, !under_lock));
    }
}

// A visit that says stop ends the scan there.
TEST_F(UserScan, AVisitThatSaysStopEndsIt) {
    int visits = 0;
    const scan_result result = scan_blocks(
        users, [&](std::int32_t, const USERSDATA*, std::int32_t) { return ++visits < 2; }, {2 * kRecord, false});
    EXPECT_EQ(visits, 2);
    EXPECT_TRUE(result.stopped);
    EXPECT_FALSE(result.complete());
}

}  // namespace
}  // namespace board_test
