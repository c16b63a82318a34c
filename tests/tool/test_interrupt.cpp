// A run asked to stop (Ctrl-C, kill, a hang-up) while it waits for a record
// lock: it ends at once, after the records it has changed, with each of
// them reported, the log closed and a line on how far it got.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"
#include "tests/tool/terminal.h"

namespace tool_test {
namespace {

using test_support::Peer;

bool waits_for_a_lock(const ToolRun& run) { return shows_lock_wait(run.screen); }

struct StopCase {
    const char* title;
    int signal;
};

class Interrupted : public ::testing::TestWithParam<StopCase> {};

TEST_P(Interrupted, RunEndsAtTheHeldRecordWithEveryChangeReported) {
    const StopCase& c = GetParam();
    Board board;
    std::vector<std::string> records;
    for (int n = 1; n <= 5; ++n) records.push_back(patterned_user("User " + std::to_string(n), n == 1 ? 11 : 10, n));
    board.write_users(records);
    board.write_config_10_to_20();
    Peer node = node_holding(board.users_path(), 3, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');

    const std::string before = date_today();
    RunOptions options;
    options.on_terminal = true;
    ToolProcess tool(board.root(), options);
    ASSERT_TRUE(tool.wait_until(waits_for_a_lock)) << "the run never waited for record 3";
    tool.signal(c.signal);
    const ToolRun run = tool.finish();
    node.go();
    EXPECT_EQ(node.join(), 0);

    EXPECT_EQ(run.signal, 0) << "ended by the signal itself";
    EXPECT_EQ(run.status, 128 + c.signal);
    EXPECT_EQ(run.out, "Stopped by signal " + std::to_string(c.signal) + ": 2 of 5 user records visited\n");
    const std::string after = board.users();
    for (std::size_t n = 1; n <= 5; ++n)
        EXPECT_EQ(record_at(after, n), n == 2 ? changed_record(records[n - 1], 20) : records[n - 1]) << n;
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}),
              report("Test Board", "<DATE>",
                     {report_row("User 2", 10, 20),
                      "Stopped by signal " + std::to_string(c.signal) + " after 2 of 5 user records\r\n"}));
}

// Ctrl-C with standard output on the terminal too: the screen is given
// back first, and the stop line is on the row below the drawing, in the
// terminal's own colours; the drawing stays.
TEST(Interrupted, TheStopLineIsBelowTheDrawing) {
    Board board;
    board.write_users({patterned_user("User 1", 10, 1), patterned_user("User 2", 10, 2)});
    board.write_config_10_to_20();
    Peer node = node_holding(board.users_path(), 2, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    RunOptions options;
    options.on_terminal = true;
    options.in_child = [] {
        const int tty = ::open("/dev/tty", O_RDWR);
        if (tty < 0 || ::dup2(tty, 1) < 0) ::_exit(125);
        ::close(tty);
    };
    ToolProcess tool(board.root(), options);
    const bool waited = tool.wait_until(waits_for_a_lock);
    if (waited) tool.signal(SIGINT);
    const ToolRun run = tool.finish();
    node.go();
    EXPECT_EQ(node.join(), 0);
    ASSERT_TRUE(waited) << "the run never waited for record 2";
    EXPECT_EQ(run.status, 128 + SIGINT);
    Terminal screen;
    screen.feed(run.screen);
    EXPECT_EQ(screen.row(10), std::string(30, ' ') + "WORKING - |");
    EXPECT_EQ(screen.row(11), "Stopped by signal 2: 1 of 2 user records visited");
    EXPECT_EQ(screen.colour_at(1, 11), Terminal::kDefault);
    EXPECT_TRUE(screen.unknown().empty());
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         ::testing::Values(StopCase{"Interrupt", SIGINT}, StopCase{"Terminate", SIGTERM},
                                           StopCase{"HangUp", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace tool_test
