// The level change's scan in-process, with a real second process asked
// about the scan's locks at the moment of each write-back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "board/hostfiles.h"
#include "platform/syscalls.h"
#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tool/config.h"
#include "tool/run.h"
#include "toolkit/share.h"

namespace tool_test {
namespace {

using test_support::dos_of;
using test_support::Peer;

constexpr std::size_t kUsers = 600;  // two full blocks and a part
bool matching(std::size_t n) { return n % 7 == 0; }

std::vector<std::string> scan_board(Board& board) {
    std::vector<std::string> records;
    for (std::size_t n = 1; n <= kUsers; ++n)
        records.push_back(
            patterned_user("User " + std::to_string(n), matching(n) ? 10 : 11, static_cast<unsigned>(n)));
    board.write_users(records);
    return records;
}

// The exclusive lock another open holds over [offset, offset + 1024), as a
// second process sees it: its start and length, or a length of -1 for none.
struct SeenLock {
    long long start = 0, length = -1;
    short type = F_UNLCK;  // F_WRLCK, or F_RDLCK where any lock was asked for
};

// A process of its own with its own open of the user base; for each offset
// it is sent, it answers with the exclusive lock it finds there.
class LockWitness {
public:
    explicit LockWitness(const std::string& path)
        : pipes_(make_pipes()), peer_([this, path](Peer&) { return serve(path); }) {
        ::close(ask_[0]);
        ::close(answer_[1]);
    }
    ~LockWitness() {
        ::close(ask_[1]);
        ::close(answer_[0]);
    }
    // any: a shared lock is seen too.
    SeenLock at(off_t offset, bool any = false) {
        SeenLock seen;
        const Ask ask = {offset, any};
        if (::write(ask_[1], &ask, sizeof ask) != sizeof ask ||
            ::read(answer_[0], &seen, sizeof seen) != sizeof seen)
            seen.start = -2;
        return seen;
    }
    int finish() {
        ::close(ask_[1]);
        ask_[1] = -1;
        return peer_.join();
    }

private:
    struct Ask {
        off_t offset;
        bool any;
    };
    bool make_pipes() { return ::pipe(ask_) == 0 && ::pipe(answer_) == 0; }
    int serve(const std::string& path) {
        ::close(ask_[1]);
        ::close(answer_[0]);
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return 10;
        Ask ask;
        while (::read(ask_[0], &ask, sizeof ask) == sizeof ask) {
            // A read lock conflicts with exclusive locks only, a write lock
            // with any.
            struct flock probe = {};
            probe.l_type = ask.any ? F_WRLCK : F_RDLCK;
            probe.l_whence = SEEK_SET;
            probe.l_start = ask.offset;
            probe.l_len = static_cast<off_t>(kUserSize);
            SeenLock seen;
            if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return 11;
            if (probe.l_type == F_WRLCK || (ask.any && probe.l_type == F_RDLCK))
                seen = {probe.l_start, probe.l_len, probe.l_type};
            if (::write(answer_[1], &seen, sizeof seen) != sizeof seen) return 12;
        }
        return 0;
    }

    int ask_[2] = {-1, -1};
    int answer_[2] = {-1, -1};
    bool pipes_;
    Peer peer_;
};

LockWitness* g_witness = nullptr;
std::vector<SeenLock> g_seen;
int g_users_fd = -1;
int g_failures_left = 0;  // write-backs of a record to refuse with EIO
off_t g_refused_at = -1;

ssize_t watched_pwrite(int fd, const void* bytes, size_t n, off_t at) {
    if (fd == g_users_fd && n == kUserSize) {
        g_seen.push_back(g_witness->at(at));
        if (at == g_refused_at && g_failures_left > 0) {
            --g_failures_left;
            errno = EIO;
            return -1;
        }
    }
    return dos::sys::real.pwrite(fd, bytes, n, at);
}

std::vector<std::string> g_reported;
void record_failure(const char* format, ...) { g_reported.push_back(format); }

class Scan : public ::testing::Test {
protected:
    void SetUp() override {
        records = scan_board(board);
        old_level = 10;
        new_level = 20;
        detect_share();
        saved_handler = datafile_error;
        datafile_error = record_failure;
        g_reported.clear();
        g_seen.clear();
        users.open(dos_of(board.users_path()).c_str());
        ASSERT_EQ(users.is_open, 1);
        g_users_fd = dos::fileno(users.stream);
    }
    void TearDown() override {
        users.close();
        datafile_error = saved_handler;
        g_witness = nullptr;
        g_refused_at = -1;
        g_failures_left = 0;
    }
    // The scan with the run's change rule; the records it says it wrote.
    std::vector<std::int32_t> scan() {
        std::vector<std::int32_t> written;
        scan_user_base(
            users.records(), [] { return true; },
            [](std::int32_t, USERSDATA& user) {
                if (!changes(user)) return false;
                apply_change(user);
                return true;
            },
            [&written](std::int32_t n, bool wrote) {
                if (wrote) written.push_back(n);
                return true;
            });
        return written;
    }
    void expect_every_match_changed(const std::vector<std::int32_t>& written) {
        std::vector<std::int32_t> expected;
        for (std::size_t n = 1; n <= kUsers; ++n)
            if (matching(n)) expected.push_back(static_cast<std::int32_t>(n));
        EXPECT_EQ(written, expected);
        const std::string after = board.users();
        for (std::size_t n = 1; n <= kUsers; ++n)
            ASSERT_EQ(record_at(after, n), matching(n) ? changed_record(records[n - 1], 20) : records[n - 1]) << n;
    }

    Board board;
    std::vector<std::string> records;
    datafile_error_handler saved_handler = nullptr;
};

// Every write-back happens while the scan holds an exclusive lock over the
// whole record, as another process sees it; in a block without readers the
// lock is the block's, turned from the shared lock it was read under.
TEST_F(Scan, EveryWriteBackIsUnderAnExclusiveLockOverItsRecord) {
    dos::sys::Restore restore;
    LockWitness witness(board.users_path());
    g_witness = &witness;
    dos::sys::table.pwrite = watched_pwrite;
    expect_every_match_changed(scan());
    EXPECT_EQ(witness.finish(), 0);
    ASSERT_EQ(g_seen.size(), kUsers / 7);
    for (std::size_t i = 0; i < g_seen.size(); ++i) {
        const long long record_start = static_cast<long long>((i + 1) * 7 - 1) * static_cast<long long>(kUserSize);
        const SeenLock& seen = g_seen[i];
        ASSERT_GE(seen.length, static_cast<long long>(kUserSize)) << "write-back " << i << " unlocked";
        EXPECT_LE(seen.start, record_start);
        EXPECT_GE(seen.start + seen.length, record_start + static_cast<long long>(kUserSize));
        const long long block = static_cast<long long>(kScanBlock) * static_cast<long long>(kUserSize);
        EXPECT_EQ(seen.start % block, 0) << "the lock of the record's block";
    }
    EXPECT_TRUE(g_reported.empty());
}

// What is done before a block's changes (the run journals there) happens
// once per block with records to change, after its read and before its
// first write-back, while the scan holds the block under its shared lock
// only: a second process sees a lock over the whole block, none of it
// exclusive. It is handed the block's records as read.
TEST_F(Scan, BeforeABlocksChangesTheBlockIsHeldSharedOnly) {
    dos::sys::Restore restore;
    LockWitness witness(board.users_path());
    g_witness = &witness;
    dos::sys::table.pwrite = watched_pwrite;
    struct Before {
        std::int32_t first, count;
        std::size_t write_backs_before;  // write-backs seen until then
        SeenLock any, exclusive;
        bool records_as_read;
    };
    std::vector<Before> before;
    const long long block = static_cast<long long>(kScanBlock) * static_cast<long long>(kUserSize);
    std::vector<std::int32_t> written;
    scan_user_base(
        users.records(), [] { return true; },
        [](std::int32_t, USERSDATA& user) {
            if (!changes(user)) return false;
            apply_change(user);
            return true;
        },
        [&written](std::int32_t n, bool wrote) {
            if (wrote) written.push_back(n);
            return true;
        },
        [&](std::int32_t first, const USERSDATA* in_block, std::int32_t count) {
            const off_t at = static_cast<off_t>(first - 1) * static_cast<off_t>(kUserSize);
            bool as_read = true;
            for (std::int32_t k = 0; k < count; ++k)
                as_read = as_read && std::string(reinterpret_cast<const char*>(&in_block[k]), kUserSize) ==
                                         records[static_cast<std::size_t>(first - 1 + k)];
            before.push_back({first, count, g_seen.size(), witness.at(at, true), witness.at(at), as_read});
            return true;
        });
    expect_every_match_changed(written);
    EXPECT_EQ(witness.finish(), 0);
    ASSERT_EQ(before.size(), 3u);
    for (std::size_t b = 0; b < before.size(); ++b) {
        SCOPED_TRACE("block " + std::to_string(b + 1));
        EXPECT_EQ(before[b].first, static_cast<std::int32_t>(b) * kScanBlock + 1);
        EXPECT_EQ(before[b].count, std::min<std::int32_t>(kScanBlock, static_cast<std::int32_t>(kUsers) - before[b].first + 1));
        EXPECT_TRUE(before[b].records_as_read);
        // Every write-back of the blocks before it, none of its own.
        std::size_t earlier = 0;
        for (std::size_t n = 7; n < static_cast<std::size_t>(before[b].first); n += 7) ++earlier;
        EXPECT_EQ(before[b].write_backs_before, earlier);
        EXPECT_EQ(before[b].any.type, F_RDLCK);
        EXPECT_EQ(before[b].any.start, static_cast<long long>(b) * block);
        EXPECT_EQ(before[b].exclusive.length, -1) << "exclusive before the block's changes";
    }
}

// What is done before a block's changes can end the scan: nothing of that
// block is written, and no lock of it stays.
TEST_F(Scan, ABlockRefusedBeforeItsChangesIsLeftAloneAndLetGo) {
    std::vector<std::int32_t> written;
    scan_user_base(
        users.records(), [] { return true; },
        [](std::int32_t, USERSDATA& user) {
            if (!changes(user)) return false;
            apply_change(user);
            return true;
        },
        [&written](std::int32_t n, bool wrote) {
            if (wrote) written.push_back(n);
            return true;
        },
        [](std::int32_t first, const USERSDATA*, std::int32_t) { return first == 1; });
    std::vector<std::int32_t> expected;
    for (std::int32_t n = 7; n <= kScanBlock; n += 7) expected.push_back(n);
    EXPECT_EQ(written, expected);
    const std::string after = board.users();
    for (std::size_t n = kScanBlock + 1; n <= kUsers; ++n) ASSERT_EQ(record_at(after, n), records[n - 1]) << n;
    LockWitness witness(board.users_path());
    for (std::size_t n = 1; n <= kUsers; n += kScanBlock)
        EXPECT_EQ(witness.at(static_cast<off_t>((n - 1) * kUserSize), true).length, -1) << "a lock stayed at " << n;
    EXPECT_EQ(witness.finish(), 0);
}

// A write-back that fails under the block's lock, also when made again, is
// finished under the record's own lock; the rest of the block is changed
// record by record, and nothing is reported.
TEST_F(Scan, AWriteBackThatFailsUnderTheBlockLockIsFinishedUnderTheRecordsOwn) {
    dos::sys::Restore restore;
    LockWitness witness(board.users_path());
    g_witness = &witness;
    g_refused_at = static_cast<off_t>((14 - 1) * kUserSize);
    g_failures_left = 2;
    dos::sys::table.pwrite = watched_pwrite;
    expect_every_match_changed(scan());
    EXPECT_EQ(witness.finish(), 0);
    EXPECT_TRUE(g_reported.empty());
    EXPECT_EQ(g_failures_left, 0);
    // Records 7 and 14 (twice) under the block's lock, 14 again and the
    // rest of the block each under its own.
    ASSERT_GT(g_seen.size(), 4u);
    const long long block = static_cast<long long>(kScanBlock) * static_cast<long long>(kUserSize);
    EXPECT_EQ(g_seen[2].length, block);
    EXPECT_EQ(g_seen[3].length, static_cast<long long>(kUserSize)) << "record 14 again, under its own lock";
    EXPECT_EQ(g_seen[4].length, static_cast<long long>(kUserSize)) << "record 21, under its own lock";
    for (const SeenLock& seen : g_seen) EXPECT_GE(seen.length, static_cast<long long>(kUserSize));
}

}  // namespace
}  // namespace tool_test
