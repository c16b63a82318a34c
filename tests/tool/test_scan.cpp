// The level change's scan in-process, with a real second process asked
// about the scan's locks at the moment of each write-back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <kxboard/board/hostfiles.h>
#include "platform/syscalls.h"
#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tool/config.h"
#include "tool/run.h"
#include <kxboard/toolkit/retry.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace tool_test {
namespace {

// The run's rule for one record: the change applied when it takes the user.
bool judge_as_the_run_does(std::int32_t, USERSDATA& user) {
    if (!changes(user)) return false;
    apply_change(user);
    return true;
}

using test_support::dos_of;
using test_support::Peer;

constexpr std::size_t kBlock = static_cast<std::size_t>(kScanBlock);
constexpr std::size_t kUsers = 2 * kBlock + 88;  // two full blocks and a part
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
            struct flock probe =
                test_support::lock_region(ask.any ? F_WRLCK : F_RDLCK, ask.offset, static_cast<off_t>(kUserSize));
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
    // The scan with the run's change rule, before_change done before each
    // block's changes; the records it says it wrote.
    template <typename BeforeChange>
    std::vector<std::int32_t> scan(BeforeChange before_change) {
        std::vector<std::int32_t> written;
        scan_user_base(
            users.records(), [] { return true; },
            judge_as_the_run_does,
            [&written](std::int32_t n, bool wrote) {
                if (wrote) written.push_back(n);
                return true;
            },
            before_change);
        return written;
    }
    std::vector<std::int32_t> scan() {
        return scan([](std::int32_t, const USERSDATA*, std::int32_t) { return true; });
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
// lock is the block's, turned from the shared lock it was read under, and
// what the scan has passed of it is let go of in runs of kLetGoRun
// records: the lock reaches from the record (or fewer than kLetGoRun
// records before it, or the block's start) to the block's end.
TEST_F(Scan, EveryWriteBackIsUnderAnExclusiveLockOverItsRecord) {
    dos::sys::Restore restore;
    LockWitness witness(board.users_path());
    g_witness = &witness;
    dos::sys::table.pwrite = watched_pwrite;
    expect_every_match_changed(scan());
    EXPECT_EQ(witness.finish(), 0);
    ASSERT_EQ(g_seen.size(), kUsers / 7);
    const long long record = static_cast<long long>(kUserSize);
    const long long block = static_cast<long long>(kScanBlock) * record;
    std::size_t narrowed = 0;  // write-backs under a lock no longer from the block's start
    for (std::size_t i = 0; i < g_seen.size(); ++i) {
        SCOPED_TRACE("write-back " + std::to_string(i));
        const long long record_start = static_cast<long long>((i + 1) * 7 - 1) * record;
        const long long block_start = record_start / block * block;
        const long long block_end = std::min(block_start + block, static_cast<long long>(kUsers) * record);
        const SeenLock& seen = g_seen[i];
        ASSERT_GE(seen.length, record) << "unlocked";
        EXPECT_LE(seen.start, record_start);
        EXPECT_EQ(seen.start + seen.length, block_end) << "the lock reaches the block's end";
        if (seen.start != block_start) {
            ++narrowed;
            EXPECT_GT(seen.start, block_start);
            EXPECT_GT(seen.start, record_start - kLetGoRun * record) << "a passed run kept";
        }
    }
    EXPECT_GT(narrowed, 0u) << "nothing the scan passed was let go of";
    EXPECT_TRUE(g_reported.empty());
}

// After a block's last write-back, before its row is reported, nothing of
// the block is locked any more; after an earlier one, the next record to
// change still is.
TEST_F(Scan, ABlockIsLetGoOfAtItsLastWriteBeforeItsRow) {
    LockWitness witness(board.users_path());
    struct Seen {
        std::int32_t n;
        // Any lock at the block's first record, at record n + 1, and at the
        // next record to change (n + 7).
        SeenLock at_block_start, after_it, at_next_change;
    };
    std::vector<Seen> seen;
    std::vector<std::int32_t> written;
    scan_user_base(
        users.records(), [] { return true; },
        judge_as_the_run_does,
        [&](std::int32_t n, bool wrote) {
            if (!wrote) return true;
            written.push_back(n);
            const off_t first = static_cast<off_t>((n - 1) / kScanBlock) * kScanBlock;
            const auto at = [](std::int32_t record) { return static_cast<off_t>(record - 1) * static_cast<off_t>(kUserSize); };
            seen.push_back({n, witness.at(first * static_cast<off_t>(kUserSize), true), witness.at(at(n + 1), true),
                            witness.at(at(n + 7), true)});
            return true;
        });
    EXPECT_EQ(witness.finish(), 0);
    expect_every_match_changed(written);
    ASSERT_EQ(seen.size(), kUsers / 7);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const std::int32_t n = seen[i].n;
        SCOPED_TRACE("record " + std::to_string(n));
        const bool last_of_block = i + 1 == seen.size() || (seen[i + 1].n - 1) / kScanBlock != (n - 1) / kScanBlock;
        if (last_of_block) {
            EXPECT_EQ(seen[i].at_block_start.length, -1) << "the block's start still locked";
            EXPECT_EQ(seen[i].after_it.length, -1) << "the block's rest still locked";
        } else {
            EXPECT_EQ(seen[i].at_next_change.type, F_WRLCK) << "the next record to change let go of";
        }
    }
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
    const std::vector<std::int32_t> written = scan([&](std::int32_t first, const USERSDATA* in_block, std::int32_t count) {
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
    const std::vector<std::int32_t> written =
        scan([](std::int32_t first, const USERSDATA*, std::int32_t) { return first == 1; });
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

// ---------------------------------------------------------------- the scan's own locks

// Every lock call the scan makes on the user base: the request as the
// system is asked for it, and whether it was granted.
struct LockCall {
    short type;  // F_RDLCK, F_WRLCK or F_UNLCK
    long long start, length;
    bool granted;
};
std::vector<LockCall> g_lock_calls;
int g_block_reads_to_fail = 0;  // reads of a whole block to fail with EIO
int g_block_locks_refused = 0;

int recorded_lock(int fd, int command, struct flock* fl) {
    const int rc = dos::sys::real.fcntl_lock(fd, command, fl);
    if (fd == g_users_fd && (command == F_OFD_SETLK || command == F_SETLK))
        g_lock_calls.push_back({fl->l_type, static_cast<long long>(fl->l_start), static_cast<long long>(fl->l_len), rc == 0});
    return rc;
}

ssize_t failing_block_pread(int fd, void* bytes, size_t n, off_t at) {
    if (fd == g_users_fd && n > kUserSize && g_block_reads_to_fail > 0) {
        --g_block_reads_to_fail;
        errno = EIO;
        return -1;
    }
    return dos::sys::real.pread(fd, bytes, n, at);
}

std::vector<unsigned> g_pause_lengths;
void counted_pause(unsigned ms) { g_pause_lengths.push_back(ms); }

constexpr long long kBlockBytes = static_cast<long long>(kBlock) * 1024;

// The byte ranges held after each call, as the system keeps one open's
// locks; a problem with the protocol described, or "".
std::string check_held(const std::vector<LockCall>& calls, const std::vector<bool>& block_has_match) {
    std::vector<std::pair<long long, long long>> held;  // [start, end)
    auto cut = [&](long long start, long long end) {
        std::vector<std::pair<long long, long long>> kept;
        for (auto [a, b] : held) {
            if (b <= start || a >= end) kept.push_back({a, b});
            else {
                if (a < start) kept.push_back({a, start});
                if (b > end) kept.push_back({end, b});
            }
        }
        held.swap(kept);
    };
    for (const LockCall& c : calls) {
        const long long end = c.start + c.length;
        if (c.type == F_UNLCK) {
            cut(c.start, end);
            continue;
        }
        if (!c.granted) continue;
        if (c.type == F_WRLCK && c.length >= 2 * static_cast<long long>(kUserSize)) {
            const auto block = static_cast<std::size_t>(c.start / kBlockBytes);
            if (block < block_has_match.size() && !block_has_match[block])
                return "block " + std::to_string(block + 1) + ", with nothing to change, locked exclusively";
        }
        for (auto [a, b] : held)
            if (a != c.start || b != end)  // only the held range itself may be turned
                return "a lock at " + std::to_string(c.start) + " taken while [" + std::to_string(a) + ", " +
                       std::to_string(b) + ") is still held";
        cut(c.start, end);
        held.push_back({c.start, end});
    }
    if (!held.empty()) return "[" + std::to_string(held[0].first) + ", " + std::to_string(held[0].second) + ") held at the end";
    return "";
}

// The scan's locks over three blocks (two full ones and 88 records; after
// a first block with nothing to change, the rest in one): each block's
// shared lock covers exactly its records, a block is let go before
// the next is locked, one with nothing to change is never locked
// exclusively, and nothing is held when the scan ends, whether the block's
// lock is turned exclusive, let go after a refused turn (a reader shares
// the block) or after a failed read under it.
TEST_F(Scan, HoldsOneBlockAtATimeExactlyOverItsRecordsAndLetsGoOfEach) {
    enum class layout { matches_everywhere, matches_in_block_2, reader_in_block_1, block_read_fails };
    const layout layouts[] = {layout::matches_everywhere, layout::matches_in_block_2, layout::reader_in_block_1,
                              layout::block_read_fails};
    for (const layout l : layouts) {
        SCOPED_TRACE(static_cast<int>(l));
        std::vector<std::string> base;
        std::vector<bool> has_match(3, false);
        for (std::size_t n = 1; n <= kUsers; ++n) {
            const bool match =
                l == layout::matches_in_block_2 ? n == kBlock + 44 || n == kBlock + 100 : matching(n);
            if (match) has_match[(n - 1) / kBlock] = true;
            base.push_back(patterned_user("User " + std::to_string(n), match ? 10 : 11, static_cast<unsigned>(n)));
        }
        board.write_users(base);
        users.open(dos_of(board.users_path()).c_str());
        g_users_fd = dos::fileno(users.stream);
        g_lock_calls.clear();
        g_block_reads_to_fail = l == layout::block_read_fails ? 1 : 0;
        std::vector<std::int32_t> written;
        auto watched_scan = [&] {
            dos::sys::Restore restore;
            dos::sys::table.fcntl_lock = recorded_lock;
            dos::sys::table.pread = failing_block_pread;
            written = scan();
        };
        if (l == layout::reader_in_block_1) {
            Peer reader = node_holding(board.users_path(), 5, F_RDLCK);
            ASSERT_EQ(reader.wait_signal(), 'L');
            watched_scan();
            reader.go();
            EXPECT_EQ(reader.join(), 0);
        } else {
            watched_scan();
        }
        EXPECT_EQ(g_block_reads_to_fail, 0);
        std::vector<std::int32_t> expected;
        for (std::size_t n = 1; n <= kUsers; ++n)
            if (level_of(base[n - 1]) == 10) expected.push_back(static_cast<std::int32_t>(n));
        EXPECT_EQ(written, expected);
        EXPECT_EQ(check_held(g_lock_calls, has_match), "");
        EXPECT_FALSE(dos::holds_locks(g_users_fd)) << "the platform's record of what the scan holds";
        std::vector<std::pair<long long, long long>> shared;
        for (const LockCall& c : g_lock_calls)
            if (c.type == F_RDLCK && c.granted) shared.push_back({c.start, c.length});
        // After the first block, which has nothing to change, the rest in one.
        const std::vector<std::pair<long long, long long>> blocks =
            l == layout::matches_in_block_2
                ? std::vector<std::pair<long long, long long>>{{0, kBlockBytes}, {kBlockBytes, (kBlock + 88LL) * 1024}}
                : std::vector<std::pair<long long, long long>>{
                      {0, kBlockBytes}, {kBlockBytes, kBlockBytes}, {2 * kBlockBytes, 88LL * 1024}};
        EXPECT_EQ(shared, blocks) << "one shared lock a block, kScanBlock records each, twice as many after one "
                                     "with nothing to change";
        EXPECT_TRUE(g_reported.empty());
        users.close();
        if (HasFailure()) break;
    }
}

// The block after one that could not be read is of kScanBlock records, not
// twice as many. No record has anything to change; a node holds a record
// of the second block (256 records, after a first with nothing to change),
// whose shared lock is refused (the node lets go once it is, and the block
// is read record by record). The third block is of kScanBlock records
// again, and the fourth, after it had nothing to change, of
// kSparseScanBlock.
test_support::Peer* g_block_holder = nullptr;
int g_refusals_seen = 0;
int lock_until_block_2_refused(int fd, int command, struct flock* fl) {
    const int rc = recorded_lock(fd, command, fl);
    if (fd == g_users_fd && rc != 0 && fl->l_type == F_RDLCK && fl->l_start == kBlockBytes &&
        ++g_refusals_seen == kBriefTries && g_block_holder != nullptr) {
        g_block_holder->go();
        g_block_holder->join();
        g_block_holder = nullptr;
    }
    return rc;
}

TEST_F(Scan, TheBlockAfterOneThatCouldNotBeReadIsOfTheUsualSize) {
    std::vector<std::string> base;
    for (std::size_t n = 1; n <= 6 * kBlock; ++n)
        base.push_back(patterned_user("User " + std::to_string(n), 11, static_cast<unsigned>(n)));
    board.write_users(base);
    users.open(dos_of(board.users_path()).c_str());
    g_users_fd = dos::fileno(users.stream);
    Peer node = node_holding(board.users_path(), 200, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    g_block_holder = &node;
    g_refusals_seen = 0;
    g_lock_calls.clear();
    {
        dos::sys::Restore restore;
        dos::sys::table.fcntl_lock = lock_until_block_2_refused;
        dos::set_delay_hook(counted_pause);
        EXPECT_TRUE(scan().empty());
        dos::set_delay_hook(nullptr);
    }
    EXPECT_EQ(g_block_holder, nullptr) << "the node was let go";
    std::vector<std::pair<long long, long long>> shared;
    for (const LockCall& c : g_lock_calls)
        if (c.type == F_RDLCK && c.granted && c.length >= kBlockBytes) shared.push_back({c.start / 1024, c.length / 1024});
    const std::vector<std::pair<long long, long long>> blocks = {
        {0, kBlock}, {3 * kBlock, kBlock}, {4 * kBlock, 2 * kBlock}};
    EXPECT_EQ(shared, blocks) << "in records: 1 to 128, 385 to 512, then 513 to 768 in one";
    EXPECT_FALSE(dos::holds_locks(g_users_fd));
    EXPECT_TRUE(g_reported.empty());
}

// Under a block's exclusive lock the records the scan has passed are let go
// of once they are kLetGoRun: with changes kLetGoRun records apart, the
// first changed record is no longer locked when its row is reported, nor
// are those after it up to the next change; one record fewer apart, they
// are all still held.
TEST_F(Scan, PassedRecordsAreLetGoOfOnceTheyAreARunLong) {
    for (const std::int32_t apart : {kLetGoRun, kLetGoRun - 1}) {
        SCOPED_TRACE(apart);
        std::vector<std::string> base;
        for (std::int32_t n = 1; n <= kScanBlock; ++n)
            base.push_back(patterned_user("User " + std::to_string(n), (n - 1) % apart == 0 ? 10 : 11,
                                          static_cast<unsigned>(n)));
        board.write_users(base);
        users.open(dos_of(board.users_path()).c_str());
        g_users_fd = dos::fileno(users.stream);
        LockWitness witness(board.users_path());
        std::vector<SeenLock> at_first_row;
        scan_user_base(
            users.records(), [] { return true; }, judge_as_the_run_does,
            [&](std::int32_t n, bool wrote) {
                if (wrote && n == 1)
                    for (std::int32_t k = 1; k <= apart + 1; ++k)
                        at_first_row.push_back(witness.at(static_cast<off_t>(k - 1) * static_cast<off_t>(kUserSize), true));
                return true;
            });
        EXPECT_EQ(witness.finish(), 0);
        ASSERT_EQ(at_first_row.size(), static_cast<std::size_t>(apart + 1));
        const bool let_go = apart == kLetGoRun;
        for (std::int32_t k = 1; k <= apart; ++k)
            EXPECT_EQ(at_first_row[static_cast<std::size_t>(k - 1)].length == -1, let_go) << "record " << k;
        EXPECT_EQ(at_first_row[static_cast<std::size_t>(apart)].type, F_WRLCK) << "the next change, still held";
        EXPECT_FALSE(dos::holds_locks(g_users_fd));
        users.close();
    }
}

// A node's exclusive lock on a record of the first block: the block's
// shared lock is tried kBriefTries times, with the policy's first pause
// between tries and none after the last; the block is then read record by
// record, each record's own lock waited for.
TEST_F(Scan, TheBriefWaitForABlockTriesAFewTimesWithTheFirstPauseBetween) {
    Peer node = node_holding(board.users_path(), 5, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    g_lock_calls.clear();
    g_pause_lengths.clear();
    dos::sys::Restore restore;
    dos::sys::table.fcntl_lock = recorded_lock;
    dos::set_delay_hook(counted_pause);
    std::vector<USERSDATA> block(kBlock);
    const scan_hold hold = hold_scan_block(1, kScanBlock, block.data());
    dos::set_delay_hook(nullptr);
    EXPECT_EQ(hold, scan_hold::unread);
    int tries = 0;
    for (const LockCall& c : g_lock_calls) {
        EXPECT_EQ(c.type, F_RDLCK);
        EXPECT_EQ(c.start, 0);
        EXPECT_EQ(c.length, kBlockBytes);
        EXPECT_FALSE(c.granted);
        ++tries;
    }
    EXPECT_EQ(tries, kBriefTries);
    EXPECT_EQ(g_pause_lengths, std::vector<unsigned>(kBriefTries - 1, kRetryPolicy.first_pause_ms));
    EXPECT_FALSE(dos::holds_locks(g_users_fd));
    node.go();
    EXPECT_EQ(node.join(), 0);
}

// A block's shared lock refused, as while a node holds a record of it.
int refusing_block_locks(int fd, int command, struct flock* fl) {
    if (fd == g_users_fd && fl->l_type == F_RDLCK && fl->l_len > static_cast<off_t>(kUserSize)) {
        ++g_block_locks_refused;
        errno = EAGAIN;
        return -1;
    }
    return dos::sys::real.fcntl_lock(fd, command, fl);
}

// The scan of blocks whose shared locks are all refused goes record by
// record: it visits every record once, in order, the last included, and
// changes exactly the records the rule takes.
TEST_F(Scan, ThePerRecordScanVisitsEveryRecordToTheLast) {
    std::vector<std::int32_t> visited, written;
    dos::sys::Restore restore;
    dos::sys::table.fcntl_lock = refusing_block_locks;
    dos::set_delay_hook(counted_pause);
    g_block_locks_refused = 0;
    scan_user_base(
        users.records(), [] { return true; },
        judge_as_the_run_does,
        [&](std::int32_t n, bool wrote) {
            visited.push_back(n);
            if (wrote) written.push_back(n);
            return true;
        });
    dos::set_delay_hook(nullptr);
    EXPECT_EQ(g_block_locks_refused, 3 * kBriefTries) << "each block's shared lock tried and refused";
    EXPECT_FALSE(dos::holds_locks(g_users_fd));
    std::vector<std::int32_t> all;
    for (std::size_t n = 1; n <= kUsers; ++n) all.push_back(static_cast<std::int32_t>(n));
    EXPECT_EQ(visited, all);
    expect_every_match_changed(written);
    EXPECT_TRUE(g_reported.empty());
}

}  // namespace
}  // namespace tool_test
