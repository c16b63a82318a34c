// The tool next to a node: real second processes that hold a record's lock,
// or change records under their own locks while the tool is at them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"
#include "tests/tool/terminal.h"

namespace tool_test {
namespace {

using test_support::Peer;

// True when another open file holds a lock on record n.
bool locked_elsewhere(int fd, std::size_t n) {
    struct flock region = user_region(n, F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &region) == 0 && region.l_type != F_UNLCK;
}


// A node holds record 3's lock for a while: the tool waits for it, neither
// skipping the record nor writing it under the node's lock, and then
// changes it.
TEST(Concurrency, ToolWaitsForAHeldRecordLock) {
    Board board;
    std::vector<std::string> records;
    for (int n = 1; n <= 5; ++n)
        records.push_back(patterned_user("User " + std::to_string(n), n == 1 || n == 5 ? 11 : 10, n));
    board.write_users(records);
    board.write_config_10_to_20();
    const std::string path = board.users_path();

    Peer node([&path](Peer& self) {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0 || !lock_user_record(fd, 3, F_WRLCK, F_OFD_SETLK)) return 10;
        self.signal('L');
        self.wait_go();  // the tool is waiting for record 3
        if (level_in_file(fd, 2) != 20) return 11;  // it waits at the right record
        if (level_in_file(fd, 3) != 10) return 12;  // written under our lock
        if (level_in_file(fd, 4) != 10) return 13;  // record 3 skipped
        lock_user_record(fd, 3, F_UNLCK, F_OFD_SETLK);
        ::close(fd);
        return 0;
    });
    ASSERT_EQ(node.wait_signal(), 'L');
    const std::string before = date_today();
    const RunPastNode past = run_past_node(board.root(), node);
    EXPECT_TRUE(ran_past_node(past));

    const std::string after = board.users();
    for (std::size_t n = 1; n <= 5; ++n)
        EXPECT_EQ(record_at(after, n), n == 1 || n == 5 ? records[n - 1] : changed_record(records[n - 1], 20)) << n;
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}),
              report("Test Board", "<DATE>",
                     {report_row("User 2", 10, 20), report_row("User 3", 10, 20), report_row("User 4", 10, 20)}));
}

// Levels of five users: 1, 2 and 4 are not at the old level 10.
std::vector<std::string> five_users(std::vector<std::string>* records) {
    const std::int16_t levels[] = {11, 10, 10, 11, 10};
    for (int n = 1; n <= 5; ++n)
        records->push_back(patterned_user("User " + std::to_string(n), levels[n - 1], static_cast<unsigned>(n)));
    return *records;
}

// Each of the five users at level 10 now at 20, the others as they were.
void expect_level_10_changed(const Board& board, const std::vector<std::string>& records) {
    const std::string after = board.users();
    for (std::size_t n = 1; n <= 5; ++n)
        EXPECT_EQ(record_at(after, n), level_of(records[n - 1]) == 10 ? changed_record(records[n - 1], 20)
                                                                       : records[n - 1])
            << n;
}

void write_level(int fd, std::size_t n, std::int16_t level) {
    char bytes[2] = {static_cast<char>(level & 0xFF), static_cast<char>((level >> 8) & 0xFF)};
    (void)!::pwrite(fd, bytes, 2, static_cast<off_t>((n - 1) * kUserSize + 408));
}

// A node passes record 3 through another level inside its own lock: first
// 30, then the old level 10 again. The scan neither judges record 3 from
// the 30 it could read meanwhile (and skips it) nor writes it under the
// node's lock: it waits, and then changes it.
TEST(Concurrency, ARecordPassingThroughAnotherLevelInsideANodesLockIsChanged) {
    Board board;
    std::vector<std::string> records;
    board.write_users(five_users(&records));
    board.write_config_10_to_20();
    const std::string path = board.users_path();

    Peer node([&path](Peer& self) {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0 || !lock_user_record(fd, 3, F_WRLCK, F_OFD_SETLK)) return 10;
        write_level(fd, 3, 30);
        self.signal('L');
        self.wait_go();  // the tool is waiting for record 3
        if (level_in_file(fd, 3) != 30) return 11;  // written under our lock
        write_level(fd, 3, 10);
        lock_user_record(fd, 3, F_UNLCK, F_OFD_SETLK);
        ::close(fd);
        return 0;
    });
    ASSERT_EQ(node.wait_signal(), 'L');
    const RunPastNode past = run_past_node(board.root(), node);
    EXPECT_TRUE(ran_past_node(past));
    expect_level_10_changed(board, records);
}

// A reader holds a shared lock on a matching record: the scan reads it in
// its block (a shared lock beside another), but writes it only under an
// exclusive lock of its own, which waits for the reader.
TEST(Concurrency, AMatchingRecordIsWrittenOnlyUnderAnExclusiveLock) {
    Board board;
    std::vector<std::string> records;
    board.write_users(five_users(&records));
    board.write_config_10_to_20();
    Peer reader = node_holding(board.users_path(), 3, F_RDLCK);
    ASSERT_EQ(reader.wait_signal(), 'L');
    const RunPastNode past = run_past_node(board.root(), reader, [&] {
        EXPECT_EQ(record_at(board.users(), 3), records[2]) << "written beside the reader's lock";
    });
    EXPECT_TRUE(ran_past_node(past));
    EXPECT_EQ(record_at(board.users(), 3), changed_record(records[2], 20));
}

// "record N" of each record line of a journal, in order.
std::vector<std::string> record_lines(const std::string& journal) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < journal.size();) {
        std::size_t end = journal.find('\n', at);
        if (end == std::string::npos) end = journal.size();
        const std::string line = journal.substr(at, end - at);
        if (line.rfind("record ", 0) == 0) lines.push_back(line.substr(0, line.find(' ', 7)));
        at = end + 1;
    }
    return lines;
}

// The journal lines of a block's records go out together, before the
// block's first write-back: while the run waits for a reader's shared lock
// on record 2, the block's first match (the reader keeps the block's lock
// from being turned exclusive), the journal already has the lines of
// records 2, 3 and 5, and nothing is written back yet. When the run is
// done each changed record has one line.
TEST(Concurrency, TheJournalHasTheLinesOfABlockBeforeItsFirstWriteBack) {
    Board board;
    std::vector<std::string> records;
    board.write_users(five_users(&records));
    board.write_config_10_to_20();
    const std::string before = board.users();
    Peer reader = node_holding(board.users_path(), 2, F_RDLCK);
    ASSERT_EQ(reader.wait_signal(), 'L');
    std::vector<std::string> while_waiting;
    const RunPastNode past = run_past_node(board.root(), reader, [&] {
        EXPECT_EQ(board.users(), before) << "a record was written back";
        while_waiting = record_lines(test_support::read_file(board.file("KX_GRD10.UND")));
    });
    EXPECT_TRUE(ran_past_node(past));
    const std::vector<std::string> matches = {"record 2", "record 3", "record 5"};
    EXPECT_EQ(while_waiting, matches);
    EXPECT_EQ(record_lines(test_support::read_file(board.file("KX_GRD10.UND"))), matches);
    expect_level_10_changed(board, records);
}

// Readers holding shared locks on records the rule does not take, all
// through the run, leave it alone: those records are never locked
// exclusively, and the run changes the others without waiting.
TEST(Concurrency, RecordsTheRuleDoesNotTakeAreNotLockedExclusively) {
    Board board;
    std::vector<std::string> records;
    board.write_users(five_users(&records));
    board.write_config_10_to_20();
    Peer first = node_holding(board.users_path(), 1, F_RDLCK);
    Peer fourth = node_holding(board.users_path(), 4, F_RDLCK);
    ASSERT_EQ(first.wait_signal(), 'L');
    ASSERT_EQ(fourth.wait_signal(), 'L');
    const ToolRun run = run_tool(board.root());
    first.go();
    fourth.go();
    EXPECT_EQ(first.join(), 0);
    EXPECT_EQ(fourth.join(), 0);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, "") << "no wait was told of";
    expect_level_10_changed(board, records);
}

constexpr std::size_t kFoughtRecords = 3000;
constexpr std::size_t kTargetEvery = 10;

// Shared between the test and its node process.
struct NodeState {
    std::atomic<int> stop;
    std::atomic<long> meetings;                           // records changed right behind the tool
    std::atomic<std::uint32_t> last[kFoughtRecords + 1];  // the node's last counter of record n
};

// A node changes records while the tool is at them: it watches every
// tenth record until it sees a lock there, the tool's, then takes the
// lock itself the moment it is free, raises a counter in bytes 410..413
// (which the tool leaves alone) and writes the whole record back. A tool
// that let go of the lock between its read and its write-back would have
// its write-back wait for the node and then undo the node's change.
// Afterwards every record holds both the node's last counter and the
// tool's new level.
// The node meets the tool only when it sees one of the tool's short record
// locks; a loaded machine may let it miss every one, so a round that saw
// no meeting proves nothing and another round is run, until one does.
TEST(Concurrency, NoChangeOfANodeIsLost) {
    constexpr std::size_t kRecords = kFoughtRecords;
    constexpr int kMaxRounds = 20;
    std::vector<std::string> records;
    for (std::size_t n = 1; n <= kRecords; ++n) {
        std::string r = patterned_user("User " + std::to_string(n), 10, static_cast<unsigned>(n));
        r.replace(410, 4, std::string(4, '\0'));
        records.push_back(r);
    }
    void* shared = ::mmap(nullptr, sizeof(NodeState), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);

    long meetings = 0;
    int round = 0;
    for (; round < kMaxRounds && meetings == 0; ++round) {
        Board board;
        board.write_users(records);
        board.write_config_10_to_20();
        const std::string path = board.users_path();
        auto* state = new (shared) NodeState{};

        Peer node([&path, state](Peer& self) {
            const int fd = ::open(path.c_str(), O_RDWR);
            if (fd < 0) return 10;
            self.signal('G');
            for (std::size_t n = kTargetEvery; n <= kFoughtRecords && !state->stop.load(); n += kTargetEvery) {
                while (!state->stop.load()) {
                    if (locked_elsewhere(fd, n)) {
                        const std::uint32_t counter = raise_node_counter(fd, n, F_OFD_SETLK);
                        if (counter == 0) return 11;
                        state->last[n].store(counter);
                        state->meetings.fetch_add(1);
                        break;
                    }
                    if (level_in_file(fd, n) == 20) break;  // passed while we looked away
                }
            }
            ::close(fd);
            return 0;
        });
        ASSERT_EQ(node.wait_signal(), 'G');
        const ToolRun run = run_tool(board.root());
        state->stop.store(1);
        EXPECT_EQ(node.join(), 0);
        EXPECT_EQ(run.status, 0) << run.out;
        meetings = state->meetings.load();

        const std::string after = board.users();
        ASSERT_EQ(after.size(), kRecords * kUserSize);
        for (std::size_t n = 1; n <= kRecords; ++n) {
            const std::string r = record_at(after, n);
            std::uint32_t counter;
            std::memcpy(&counter, r.data() + 410, 4);
            ASSERT_EQ(counter, state->last[n].load()) << "record " << n << ": a change of the node was lost";
            ASSERT_EQ(level_of(r), 20) << "record " << n << ": the tool's change was lost";
        }
    }
    EXPECT_GT(meetings, 0) << "the node never met the tool at a record in " << kMaxRounds << " rounds";
    RecordProperty("meetings", static_cast<int>(meetings));
    RecordProperty("rounds", round);
    ::munmap(shared, sizeof(NodeState));
}

}  // namespace
}  // namespace tool_test
