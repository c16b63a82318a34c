// The text screen through a pseudo-terminal, played onto a small terminal:
// the drawing, the terminal given back at exit, TERM=dumb and NO_COLOR,
// the bytes a long run sends, and the notice while a record lock is
// awaited.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"
#include "tests/tool/terminal.h"
#include "tool/screen.h"

using namespace kxboard;

namespace tool_test {
namespace {

using test_support::Peer;

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// A board of `records` users, every third at level 10, and an incomplete
// record after them that gets no spinner step.
void fill(Board& board, std::size_t records) {
    std::string base;
    for (std::size_t n = 1; n <= records; ++n)
        base += patterned_user("User " + std::to_string(n), n % 3 ? 11 : 10, static_cast<unsigned>(n));
    board.write_users(base + std::string(100, 'p'));
    board.write_config_10_to_20();
}

ToolRun on_terminal(const Board& board, std::vector<std::pair<std::string, std::string>> env = {}) {
    RunOptions options;
    options.on_terminal = true;
    options.env = std::move(env);
    return run_tool(board.root(), options);
}

// The banner and the spinner's last face in their places, nothing else on
// the screen, and the terminal given back: cursor at the start of row 11.
void expect_drawing(const Terminal& screen, std::size_t records, bool coloured) {
    EXPECT_TRUE(screen.unknown().empty()) << screen.unknown().front();
    EXPECT_EQ(screen.row(7), spaces(30) + "BRaMBLeWoRKeR v1.0");
    EXPECT_EQ(screen.row(8), spaces(22) + kNoticeLine);
    const char* faces = "\\|/-";
    // A row is read without its trailing blanks.
    EXPECT_EQ(screen.row(10), spaces(30) + (records ? "WORKING - " + std::string(1, faces[(records - 1) % 4]) : "WORKING -"));
    for (int row = 1; row <= Terminal::kRows; ++row)
        if (row != 7 && row != 8 && row != 10) {
            EXPECT_EQ(screen.row(row), "") << "row " << row;
        }
    const int none = Terminal::kDefault;
    EXPECT_EQ(screen.colour_at(31, 7), coloured ? 12 : none);
    EXPECT_EQ(screen.colour_at(48, 7), coloured ? 12 : none);
    EXPECT_EQ(screen.colour_at(23, 8), coloured ? 14 : none);
    EXPECT_EQ(screen.colour_at(31, 10), coloured ? 10 : none);
    if (records) {
        EXPECT_EQ(screen.colour_at(41, 10), coloured ? 9 : none);
    }
    EXPECT_EQ(screen.colour(), none) << "colours not reset at exit";
    EXPECT_EQ(screen.column(), 1);
    EXPECT_EQ(screen.row_of_cursor(), 11);
}

class Screen : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Screen, DrawsOnAClearedScreenAndGivesTheTerminalBack) {
    const std::size_t records = GetParam();
    Board board;
    fill(board, records);
    const ToolRun run = on_terminal(board);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");  // standard output carries nothing of the screen
    EXPECT_EQ(run.screen.rfind("\x1b[2J", 0), 0u) << "the screen is not cleared before the drawing";
    Terminal screen;
    screen.feed(run.screen);
    EXPECT_EQ(screen.clears(), 1);
    expect_drawing(screen, records, true);
    const std::string after = board.users();
    for (std::size_t n = 1; n <= records; ++n) EXPECT_EQ(level_of(record_at(after, n)), n % 3 ? 11 : 20) << n;
}

INSTANTIATE_TEST_SUITE_P(Records, Screen,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{2000}),
                         [](const auto& info) { return "Of" + std::to_string(info.param); });

TEST(Screen, NoColorDrawsTheSameWithoutAnyColour) {
    Board board;
    fill(board, 9);
    const ToolRun run = on_terminal(board, {{"NO_COLOR", "1"}});
    EXPECT_EQ(run.status, 0) << run.out;
    Terminal screen;
    screen.feed(run.screen);
    EXPECT_EQ(screen.colour_changes(), 0) << "a colour sequence was sent";
    expect_drawing(screen, 9, false);
}

TEST(Screen, DumbTerminalGetsNothing) {
    Board board;
    fill(board, 9);
    const ToolRun run = on_terminal(board, {{"TERM", "dumb"}});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.screen, "");
    EXPECT_EQ(level_of(record_at(board.users(), 3)), 20);
}

// A run that stops at its configuration draws nothing and leaves the screen.
TEST(Screen, ConfigurationErrorLeavesTheScreenAlone) {
    Board board;
    const ToolRun run = on_terminal(board);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Can't open KX_GRD10.CFG!\n");
    EXPECT_EQ(run.screen, "");
}

// The spinner turns once per record, but the terminal gets only the
// screen's latest state once per refresh (at most every 40 ms): a run's
// bytes are bounded by its duration. One spinner step per record would be
// at least 14 bytes each.
TEST(Screen, BytesSentGrowWithTheRunsDurationNotItsRecords) {
    constexpr std::size_t kRecords = 20000;
    Board board;
    fill(board, kRecords);
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = on_terminal(board);
    const auto elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.status, 0) << run.out;
    // The clear, the banner and the exit cost a fixed few hundred bytes;
    // each refresh moves the cursor to the spinner and writes its face.
    const std::size_t refreshes = static_cast<std::size_t>(elapsed_ms / 40 + 2);
    EXPECT_LE(run.screen.size(), 400 + 24 * refreshes) << elapsed_ms << " ms";
    EXPECT_LT(run.screen.size(), kRecords);
    Terminal screen;
    screen.feed(run.screen);
    expect_drawing(screen, kRecords, true);
    RecordProperty("terminal_bytes", static_cast<int>(run.screen.size()));
}

// A node holds record 3's lock: while the tool waits for it, row 12 names
// the file and the record and says that another process holds it; when
// the wait ends the row is cleared, and the run goes on.
TEST(Screen, LockWaitIsShownBelowTheDrawingAndClearedAfter) {
    Board board;
    std::vector<std::string> records;
    for (int n = 1; n <= 5; ++n) records.push_back(patterned_user("User " + std::to_string(n), 10, n));
    board.write_users(records);
    board.write_config_10_to_20();
    Peer node = node_holding(board.users_path(), 3, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    const RunPastNode past = run_past_node(board.root(), node);
    EXPECT_TRUE(ran_past_node(past));
    const ToolRun& run = past.run;
    EXPECT_EQ(run.out, "");

    const std::string users_dat = board.dos_upper() + "\\MWORK\\USERS.DAT";
    Terminal screen;
    bool shown = false;
    for (const char ch : run.screen) {
        screen.feed(std::string_view(&ch, 1));
        if (!shown && is_lock_notice(screen.row(12), 3, users_dat)) {
            shown = true;
            EXPECT_EQ(screen.row(10).substr(0, 40), spaces(30) + "WORKING - ") << "the notice came before the banner";
        }
    }
    EXPECT_TRUE(shown) << "no lock-wait notice on row 12";
    expect_drawing(screen, 5, true);  // row 12 among the empty rows
    for (std::size_t n = 1; n <= 5; ++n) EXPECT_EQ(level_of(record_at(board.users(), n)), 20) << n;
}

// With no terminal at all the run is the same, only unseen.
TEST(NoTerminal, RunIsCompleted) {
    Board board;
    board.write_users({patterned_user("At Ten", 10), patterned_user("At Eleven", 11)});
    board.write_config_10_to_20();
    const std::string before = date_today();
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(board.users(), changed_record(patterned_user("At Ten", 10), 20) + patterned_user("At Eleven", 11));
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}),
              report("Test Board", "<DATE>", {report_row("At Ten", 10, 20)}));
}

}  // namespace
}  // namespace tool_test
