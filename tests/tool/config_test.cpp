// KX_GRD10.CFG: the three lines, as the tool reads them, shown through its
// exit status, its message, the log and the user base.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/run.h"

namespace tool_test {
namespace {

// The board's users: one at each level the cases use.
const std::vector<std::pair<std::string, std::int16_t>> kUsers = {
    {"At Ten", 10}, {"At Zero", 0}, {"At Minus Five", -5}, {"At Twenty", 20}, {"At TwentyFive", 25}, {"At Ten Too", 10},
};

// "C:\tmp\kxt...\" and a directory name that brings the line to 80
// characters: ending in a backslash when slash is true.
std::string eighty_character_path(const Board& board, bool slash) {
    const std::string start = board.root_dos() + "\\";
    return start + std::string(80 - start.size() - (slash ? 1 : 0), 'd') + (slash ? "\\" : "");
}

struct ConfigCase {
    const char* title;
    std::function<void(Board&)> setup;  // beyond the board; may leave KX_GRD10.CFG missing
    int status;
    std::function<std::string(const Board&)> out;
    std::int16_t old_level = 0;  // for a completed run: the levels it applied
    std::int16_t new_level = 0;
};

class Config : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(Config, Run) {
    const ConfigCase& c = GetParam();
    Board board;
    std::vector<std::string> records;
    for (std::size_t i = 0; i < kUsers.size(); ++i)
        records.push_back(user_record(kUsers[i].first, kUsers[i].second, static_cast<unsigned>(i)));
    board.write_users(records);
    c.setup(board);

    const std::string before = date_today();
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out(board));

    if (c.status != 0) {
        // Stopped before the scan: the user base is as it was.
        EXPECT_EQ(board.users(), records[0] + records[1] + records[2] + records[3] + records[4] + records[5]);
        return;
    }
    std::vector<std::string> rows;
    const std::string after = board.users();
    for (std::size_t i = 0; i < kUsers.size(); ++i) {
        const bool match = kUsers[i].second == c.old_level;
        if (match) rows.push_back(report_row(kUsers[i].first, c.old_level, c.new_level));
        EXPECT_EQ(record_at(after, i + 1), match ? changed_record(records[i], c.new_level) : records[i]) << i;
    }
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}), report("Test Board", "<DATE>", rows));
}

std::string no_output(const Board&) { return ""; }

std::function<void(Board&)> config(std::function<std::string(const Board&)> text) {
    return [text](Board& board) { board.write_config(text(board)); };
}

const ConfigCase kCases[] = {
    {"PathWithoutFinalBackslash", config([](const Board& b) { return b.dos() + "\r\n10\r\n20\r\n"; }), 0, no_output, 10,
     20},
    {"PathWithFinalBackslash", config([](const Board& b) { return b.dos() + "\\\r\n10\r\n20\r\n"; }), 0, no_output, 10,
     20},
    {"PathInOtherCaseWithLineFeedsOnly", config([](const Board& b) { return upper(b.dos()) + "\n10\n20\n"; }), 0,
     no_output, 10, 20},
    {"LastLineWithoutLineEnd", config([](const Board& b) { return b.dos() + "\r\n10\r\n20"; }), 0, no_output, 10, 20},
    {"FiveLinesTheLastTwoIgnored", config([](const Board& b) { return b.dos() + "\r\n10\r\n20\r\n0\r\n25\r\n"; }), 0,
     no_output, 10, 20},
    {"LettersOnlyLevelIsZero", config([](const Board& b) { return b.dos() + "\r\nabc\r\n25\r\n"; }), 0, no_output, 0,
     25},
    {"NegativeLevels", config([](const Board& b) { return b.dos() + "\r\n-5\r\n-300\r\n"; }), 0, no_output, -5, -300},
    {"LeadingSpacesAndTrailingText", config([](const Board& b) { return b.dos() + "\r\n  25 up\r\n+20x\r\n"; }), 0,
     no_output, 25, 20},
    {"LevelWrapsToSixteenBits", config([](const Board& b) { return b.dos() + "\r\n65546\r\n65556\r\n"; }), 0, no_output,
     10, 20},
    // The read of line 2 takes its 9 characters; line 3 is what is left of
    // it, the line end alone: new level 0. The real third line is not read.
    {"NineCharacterSecondLine", config([](const Board& b) { return b.dos() + "\r\n000000010\r\n20\r\n"; }), 0,
     no_output, 10, 0},
    // Trailing spaces stay in the path: a directory "bbs  " is another one.
    {"TrailingSpacesKeptAndNotFound", config([](const Board& b) { return b.dos() + "  \r\n10\r\n20\r\n"; }), 1,
     [](const Board& b) { return "Unable to open: " + b.dos_upper() + "  \\SYSDAT1.DAT"; }},
    {"TrailingSpacesKeptAndFound",
     [](Board& b) {
         std::filesystem::create_directory_symlink("bbs", b.file("bbs  "));
         b.write_config(b.dos() + "  \r\n10\r\n20\r\n");
     },
     0, no_output, 10, 20},
    {"MissingConfig", [](Board&) {}, 1, [](const Board&) { return "Can't open KX_GRD10.CFG!\n"; }},
    {"EmptyConfig", config([](const Board&) { return ""; }), 1,
     [](const Board&) { return "Not enough lines in KX_GRD10.CFG!\n"; }},
    {"TwoLines", config([](const Board& b) { return b.dos() + "\r\n10\r\n"; }), 1,
     [](const Board&) { return "Not enough lines in KX_GRD10.CFG!\n"; }},
    {"TwoLinesTheSecondEmpty", config([](const Board& b) { return b.dos() + "\r\n\r\n"; }), 1,
     [](const Board&) { return "Not enough lines in KX_GRD10.CFG!\n"; }},
    // Line 1 fills the 80 characters of its read with its backslash: its
    // line end is line 2, so two lines are enough. The path is taken whole,
    // and the files joined to it are longer than a DOS path may be.
    {"EightyCharacterPathWithBackslash",
     config([](const Board& b) { return eighty_character_path(b, true) + "\r\n10\r\n"; }), 1,
     [](const Board& b) { return "Unable to open: " + upper(eighty_character_path(b, true)) + "SYSDAT1.DAT"; }},
    // 80 characters and no backslash: SYSPATH has no room for the one
    // that would be appended.
    {"EightyCharacterPathWithoutBackslash",
     config([](const Board& b) { return eighty_character_path(b, false) + "\r\n10\r\n20\r\n"; }), 1,
     [](const Board&) { return "System path in KX_GRD10.CFG is too long!\n"; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, Config, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.title); });

// Stopped by its configuration, the tool opens no host file: nothing is
// created anywhere, not even in a directory that the path would name.
struct StopCase {
    const char* title;
    std::function<std::string(const Board&)> config;
};

class StoppedByConfig : public ::testing::TestWithParam<StopCase> {};

TEST_P(StoppedByConfig, CreatesNoFile) {
    Board board;
    board.write_users({user_record("At Ten", 10)});
    std::filesystem::create_directory(board.file(std::string(80 - board.root_dos().size() - 1, 'd')));
    board.write_config(GetParam().config(board));
    const std::vector<std::string> before = tree(board.root());
    EXPECT_EQ(run_tool(board.root()).status, 1);
    EXPECT_EQ(tree(board.root()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedByConfig,
                         ::testing::Values(StopCase{"TwoLines", [](const Board& b) { return b.dos() + "\r\n10\r\n"; }},
                                           StopCase{"EightyCharacterPathWithoutBackslash",
                                                    [](const Board& b) {
                                                        return eighty_character_path(b, false) + "\r\n10\r\n20\r\n";
                                                    }}),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace tool_test
