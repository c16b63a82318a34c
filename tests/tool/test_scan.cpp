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
    SeenLock at(off_t offset) {
        SeenLock seen;
        if (::write(ask_[1], &offset, sizeof offset) != sizeof offset ||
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
    bool make_pipes() { return ::pipe(ask_) == 0 && ::pipe(answer_) == 0; }
    int serve(const std::string& path) {
        ::close(ask_[1]);
        ::close(answer_[0]);
        const int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0) return 10;
        off_t offset;
        while (::read(ask_[0], &offset, sizeof offset) == sizeof offset) {
            // A read lock conflicts with exclusive locks only.
            struct flock probe = {};
            probe.l_type = F_RDLCK;
            probe.l_whence = SEEK_SET;
            probe.l_start = offset;
            probe.l_len = static_cast<off_t>(kUserSize);
            SeenLock seen;
            if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return 11;
            if (probe.l_type == F_WRLCK) seen = {probe.l_start, probe.l_len};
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
