// Runs killed at random moments: every record is its old or its new bytes,
// the log reports every record changed but at most those of the block being
// written, which the next start recovers from the journal, an undo gives
// back the board as it was, and a run started again afterwards changes the
// rest. Runs asked to stop
// at random moments report every record they changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "tests/tool/board.h"
#include "tests/support/support.h"
#include "tests/tool/spawn.h"

namespace tool_test {
namespace {

constexpr std::size_t kUsers = 20000;
// Of the 8 rounds, at least this many must land while the run changes
// records. Each is sent at a point among the report's rows, and a node
// holds the last record to change until the signal has been sent, so that
// no run can end whole before the signal reaches it, however little of the
// processor the test gets: every round lands mid-run.
constexpr int kMidRunFloor = 8;

// Starts the tool in dir and sends it the signal the moment its log has
// grown to `size` bytes: a point among its report rows, past its first log
// line, whatever the machine's load. The wait status, or -1.
int run_and_kill(const std::string& dir, off_t size, int signal = SIGKILL) {
    const pid_t pid = start_tool(dir);
    if (pid < 0) return -1;
    await_file_size(dir + "/KX_GRD10.LOG", pid, size);
    ::kill(pid, signal);
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

// The report rows in a log: whole lines that start with a user's name,
// "User N", but a row a kill cut short (the last line without its end, or
// one the next start marked "(cut short)").
std::size_t rows_in(const std::string& log) {
    const std::string start = "\r\nUser ";
    std::size_t rows = 0;
    for (std::size_t at = log.find(start); at != std::string::npos; at = log.find(start, at + 1)) {
        const std::size_t end = log.find("\r\n", at + 2);
        if (end == std::string::npos || log.compare(end - 12, 12, " (cut short)") == 0) continue;
        if (at + start.size() < log.size() && std::isdigit(static_cast<unsigned char>(log[at + start.size()]))) ++rows;
    }
    return rows;
}

struct KillBoard {
    std::vector<std::string> records, changed;
    std::string original;  // the user base before any run

    Board& board;
    // The log's size after its first line (the heading, written at once)
    // and after a whole run: the kill points are drawn between the two.
    off_t heading = 0, whole = 0;

    explicit KillBoard(Board& b) : board(b) {
        for (std::size_t n = 1; n <= kUsers; ++n) {
            records.push_back(
                patterned_user("User " + std::to_string(n), n % 3 == 0 ? 11 : 10, static_cast<unsigned>(n)));
            changed.push_back(n % 3 == 0 ? records.back() : changed_record(records.back(), 20));
        }
        board.write_config_10_to_20();
        for (const std::string& r : records) original += r;
        reset();
        const ToolRun clean = run_tool(board.root());
        EXPECT_EQ(clean.status, 0) << clean.out;
        // The heading ends where the first row begins; read from the whole
        // log, not from the moment a watcher happened to look.
        const std::string log = board.log();
        const std::size_t first_row = log.find("\r\nUser ");
        EXPECT_NE(first_row, std::string::npos) << log.substr(0, 400);
        heading = first_row == std::string::npos ? 0 : static_cast<off_t>(first_row + 2);
        whole = static_cast<off_t>(log.size());
        EXPECT_EQ(rows_in(log), to_change());
        EXPECT_GT(whole, heading);
        reset();
    }
    // The records a whole run changes, and the last of them.
    std::size_t to_change() const { return kUsers - kUsers / 3; }
    std::size_t last_to_change() const { return kUsers % 3 == 0 ? kUsers - 1 : kUsers; }
    // The users as before any run, and no log.
    void reset() const {
        board.write_users(records);
        test_support::write_file(board.file("KX_GRD10.LOG"), "");
    }
    // A random point within the first nine tenths of the report rows.
    off_t kill_point(unsigned& seed) const {
        seed = seed * 1103515245u + 12345u;
        const off_t rows = (whole - heading) * 9 / 10;
        return heading + 1 + static_cast<off_t>((seed >> 8) % static_cast<unsigned>(rows > 0 ? rows : 1));
    }
    // Round round on the users as before any run: a run killed with signal
    // at a random point of its report; its wait status, or -1.
    // A node holds the last record to change meanwhile: the run waits
    // there, and cannot have ended before the signal is sent.
    int kill_round(int round, unsigned& seed, int signal) const {
        reset();
        const std::string path = board.users_path();
        const std::size_t last = last_to_change();
        test_support::PeerHold node([&path, last]() -> std::function<void()> {
            const int fd = ::open(path.c_str(), O_RDWR);
            if (fd < 0 || !lock_user_record(fd, last, F_WRLCK)) return {};
            return [fd] { ::close(fd); };
        });
        EXPECT_TRUE(node.held()) << "round " << round << ": the node could not lock record " << last;
        const int status = run_and_kill(board.root(), kill_point(seed), signal);
        node.release();
        return status;
    }
    // count_changed after round, also recorded as the round's property.
    std::size_t changed_in_round(int round) const {
        const std::size_t count = count_changed(board.users(), round);
        ::testing::Test::RecordProperty("round_" + std::to_string(round) + "_changed", static_cast<int>(count));
        return count;
    }
    // Records now at their new bytes; fails the test on a torn one.
    std::size_t count_changed(const std::string& after, int round) const {
        std::size_t count = 0;
        EXPECT_EQ(after.size(), kUsers * kUserSize) << "round " << round;
        if (after.size() != kUsers * kUserSize) return 0;
        for (std::size_t n = 1; n <= kUsers; ++n) {
            const std::string r = record_at(after, n);
            EXPECT_TRUE(r == records[n - 1] || r == changed[n - 1]) << "round " << round << ": record " << n << " is torn";
            if (r != records[n - 1] && r == changed[n - 1]) ++count;
        }
        return count;
    }
};

// Each round kills a run of a fresh board the moment its log reaches a
// random point among its report rows.
TEST(Kill, RunsKilledPartwayLeaveNoTornRecordLoseAtMostABlocksRowsAndTheNextRunFinishes) {
    Board board;
    const KillBoard users(board);
    unsigned seed = 12345;
    int mid_run = 0;
    for (int round = 0; round < 8; ++round) {
        ASSERT_NE(users.kill_round(round, seed, SIGKILL), -1);
        const std::size_t changed = users.changed_in_round(round);
        if (changed > 0 && changed < users.to_change()) ++mid_run;
        const std::size_t rows = rows_in(board.log());
        // The rows of the block being written may be missing, no other.
        EXPECT_TRUE(rows <= changed && changed - rows <= 128) << "round " << round << ": " << rows << " rows for "
                                                              << changed << " records changed";
        // The journal has every record the run may have written: the undo
        // gives back the board as it was, byte for byte.
        RunOptions undo;
        undo.args = {"--undo"};
        const ToolRun undone = run_tool(board.root(), undo);
        EXPECT_TRUE(undone.status == 0 || (undone.status == 1 && changed == 0)) << "round " << round << undone.out;
        EXPECT_EQ(users.count_changed(board.users(), round), 0u) << "round " << round;
        EXPECT_TRUE(board.users() == users.original) << "round " << round << ": the undo left a difference";
        // The undo made the killed run's report whole first: it lists every
        // record the run changed.
        const std::string log = board.log();
        EXPECT_EQ(rows_in(log.substr(0, log.find("*****"))), changed) << "round " << round;
    }
    EXPECT_GE(mid_run, kMidRunFloor) << "rounds killed with some records changed, not all";
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string after = board.users();
    for (std::size_t n = 1; n <= kUsers; ++n) ASSERT_EQ(record_at(after, n), users.changed[n - 1]) << n;
}

// Asked to stop at a random moment, a run ends at a record boundary: every
// record it changed is reported, and its status says that it was stopped
// (or, stopped before it began changing records, the signal ended it).
TEST(Kill, RunsStoppedPartwayReportEveryChangedRecord) {
    Board board;
    const KillBoard users(board);
    unsigned seed = 777;
    int mid_run = 0;
    for (int round = 0; round < 8; ++round) {
        const int status = users.kill_round(round, seed, SIGTERM);
        ASSERT_NE(status, -1);
        const std::size_t changed = users.changed_in_round(round);
        if (changed > 0 && changed < users.to_change()) ++mid_run;
        EXPECT_EQ(rows_in(board.log()), changed) << "round " << round;
        if (WIFEXITED(status)) EXPECT_TRUE(WEXITSTATUS(status) == 128 + SIGTERM || WEXITSTATUS(status) == 0) << status;
        else EXPECT_TRUE(WIFSIGNALED(status) && changed == 0) << "round " << round;
    }
    EXPECT_GE(mid_run, kMidRunFloor) << "rounds stopped with some records changed, not all";
}

}  // namespace
}  // namespace tool_test
