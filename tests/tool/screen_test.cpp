// The text screen through a pseudo-terminal, and a run with no terminal.
#include <gtest/gtest.h>

#include <set>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/run.h"
#include "tool/screen.h"

namespace tool_test {
namespace {

std::string at(int column, int row) { return "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H"; }

// The banner, then one spinner step per record: colour 9, column 41 of
// row 10, and the next of \ | / -.
std::string expected_screen(const std::vector<std::string>& colour, std::size_t records) {
    std::string screen = colour[12] + at(31, 7) + "BRaMBLeWoRKeR v1.0";
    screen += colour[14] + at(23, 8) + kNoticeLine;
    screen += colour[10] + at(31, 10) + "WORKING - ";
    const char* faces = "\\|/-";
    for (std::size_t n = 0; n < records; ++n) screen += colour[9] + at(41, 10) + faces[n % 4];
    return screen;
}

class Screen : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Screen, ShowsBannerAndOneSpinnerStepPerRecord) {
    const std::vector<std::string> colour = colour_sequences();
    ASSERT_EQ(colour.size(), 16u);
    for (int c = 0; c < 16; ++c) ASSERT_FALSE(colour[c].empty()) << c;
    // Distinct, so that the screen shows which colour the tool asked for.
    ASSERT_EQ(std::set<std::string>(colour.begin(), colour.end()).size(), 16u);

    const std::size_t records = GetParam();
    Board board;
    std::string base;
    for (std::size_t n = 1; n <= records; ++n)
        base += user_record("User " + std::to_string(n), n % 3 ? 11 : 10, static_cast<unsigned>(n));
    board.write_users(base + std::string(100, 'p'));  // an incomplete record gets no step
    board.write_config(board.dos(), "10", "20");

    const ToolRun run = run_tool_on_terminal(board.root());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");  // standard output carries nothing of the screen
    EXPECT_EQ(run.screen, expected_screen(colour, records));
    const std::string after = board.users();
    for (std::size_t n = 1; n <= records; ++n) EXPECT_EQ(level_of(record_at(after, n)), n % 3 ? 11 : 20) << n;
}

INSTANTIATE_TEST_SUITE_P(Records, Screen,
                         ::testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{9}, std::size_t{2000}),
                         [](const auto& info) { return "Of" + std::to_string(info.param); });

// With no terminal at all the run is the same, only unseen.
TEST(NoTerminal, RunIsCompleted) {
    Board board;
    board.write_users({user_record("At Ten", 10), user_record("At Eleven", 11)});
    board.write_config(board.dos(), "10", "20");
    const std::string before = date_today();
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(board.users(), changed_record(user_record("At Ten", 10), 20) + user_record("At Eleven", 11));
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}),
              report("Test Board", "<DATE>", {report_row("At Ten", 10, 20)}));
}

}  // namespace
}  // namespace tool_test
