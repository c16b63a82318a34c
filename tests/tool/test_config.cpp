// KX_GRD10.CFG: the three lines, as the tool reads them, shown through its
// exit status, its message, the log and the user base.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"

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

std::string too_long(int length) {
    return "System path in KX_GRD10.CFG is too long! " + std::to_string(length) +
           " characters with its final backslash, at most 80.\n";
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
        records.push_back(patterned_user(kUsers[i].first, kUsers[i].second, static_cast<unsigned>(i)));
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
    {"NegativeLevels", config([](const Board& b) { return b.dos() + "\r\n-5\r\n-300\r\n"; }), 0, no_output, -5, -300},
    {"BlanksAroundSignedLevels", config([](const Board& b) { return b.dos() + "\r\n \t+10\t \r\n\t-5 \r\n"; }), 0,
     no_output, 10, -5},
    {"LimitsOfSixteenBits", config([](const Board& b) { return b.dos() + "\r\n-32768\r\n32767\r\n"; }), 0, no_output,
     -32768, 32767},
    // A level line is read whole, however long: leading zeros do not push
    // its end onto the next line.
    {"LongLevelLineWithLeadingZeros",
     config([](const Board& b) { return b.dos() + "\r\n000000000000010\r\n20\r\n"; }), 0, no_output, 10, 20},
    {"ByteOrderMarkBeforeLineOne", config([](const Board& b) { return "\xEF\xBB\xBF" + b.dos() + "\r\n10\r\n20\r\n"; }),
     0, no_output, 10, 20},
    // Blanks at the end of line 1 are no part of the path: a directory
    // "bbs  " beside the board is not the one taken.
    {"TrailingBlanksOfThePathDropped",
     [](Board& b) {
         std::filesystem::create_directories(b.file("bbs \t/MWORK"));
         b.write_config(b.dos() + " \t\r\n10\r\n20\r\n");
     },
     0, no_output, 10, 20},
    {"MissingConfig", [](Board&) {}, 1, [](const Board&) { return "Can't open KX_GRD10.CFG!\n"; }},
    {"EmptyConfig", config([](const Board&) { return ""; }), 1,
     [](const Board&) { return "Not enough lines in KX_GRD10.CFG!\n"; }},
    {"TwoLines", config([](const Board& b) { return b.dos() + "\r\n10\r\n"; }), 1,
     [](const Board&) { return "Not enough lines in KX_GRD10.CFG!\n"; }},
    {"TwoLinesTheSecondEmpty", config([](const Board& b) { return b.dos() + "\r\n\r\n"; }), 1,
     [](const Board&) { return "Not enough lines in KX_GRD10.CFG!\n"; }},
    // An 80-character line 1 ending in its backslash is a whole path; the
    // files joined to it are longer than a DOS path may be.
    {"EightyCharacterPathWithBackslash",
     config([](const Board& b) { return eighty_character_path(b, true) + "\r\n10\r\n20\r\n"; }), 1,
     [](const Board& b) { return "Unable to open: " + upper(eighty_character_path(b, true)) + "SYSDAT1.DAT\n"; }},
    // Two lines are not three, though line 1 fills 80 characters.
    {"EightyCharacterPathWithBackslashAndOneLevel",
     config([](const Board& b) { return eighty_character_path(b, true) + "\r\n10\r\n"; }), 1,
     [](const Board&) { return "Not enough lines in KX_GRD10.CFG!\n"; }},
    // 80 characters and no backslash: SYSPATH has no room for the one
    // that would be appended; the limit counts it.
    {"EightyCharacterPathWithoutBackslash",
     config([](const Board& b) { return eighty_character_path(b, false) + "\r\n10\r\n20\r\n"; }), 1,
     [](const Board&) { return too_long(81); }},
    // Line 1 is read whole: what lies past its 80th character is not taken
    // for line 2.
    {"EightyOneCharacterPath",
     config([](const Board& b) { return eighty_character_path(b, true) + "x\r\n10\r\n20\r\n"; }), 1,
     [](const Board&) { return too_long(82); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, Config, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.title); });

// The run, plain and with --dry-run, stops with status 1 and exactly out,
// says nothing on stderr, and leaves the board's tree as it is now and,
// where users is given, the user base as that.
void expect_refused_plain_and_dry(const Board& board, const std::string& out,
                                  const std::optional<std::string>& users = std::nullopt) {
    const std::vector<std::string> before = tree(board.root());
    for (const char* option : {"", "--dry-run"}) {
        RunOptions options;
        if (option[0] != '\0') options.args = {option};
        const ToolRun run = run_tool(board.root(), options);
        EXPECT_EQ(run.status, 1) << option;
        EXPECT_EQ(run.out, out) << option;
        EXPECT_EQ(run.err, "") << option;
        EXPECT_EQ(tree(board.root()), before) << option;
        if (users) {
            EXPECT_EQ(board.users(), *users) << option;
        }
    }
}

// Level lines that are refused: the run stops before any file is opened,
// with the line's number and what it holds, shown safely, and status 1.
struct RefusedCase {
    const char* title;
    const char* old_line;
    const char* new_line;
    const char* message;  // after "Line "
};

class RefusedLevel : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedLevel, StopsBeforeAnyFileIsOpened) {
    const RefusedCase& c = GetParam();
    Board board;
    board.write_users({patterned_user("At Ten", 10), patterned_user("At Zero", 0)});
    const std::string users = board.users();
    board.write_config(board.dos() + "\r\n" + c.old_line + "\r\n" + c.new_line + "\r\n");
    expect_refused_plain_and_dry(board, std::string("Line ") + c.message + "\n", users);
}

#define REFUSED(n) n " of KX_GRD10.CFG is not a security level (a whole number from -32768 to 32767): "

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLevel,
    ::testing::Values(
        RefusedCase{"Word", "ten", "20", REFUSED("2") "\"ten\""},
        RefusedCase{"LetterOForZero", "4O", "20", REFUSED("2") "\"4O\""},
        RefusedCase{"WrapsBeyondSixteenBits", "123456789", "20", REFUSED("2") "\"123456789\""},
        RefusedCase{"OneAboveTheRange", "10", "32768", REFUSED("3") "\"32768\""},
        RefusedCase{"OneBelowTheRange", "-32769", "20", REFUSED("2") "\"-32769\""},
        RefusedCase{"EmptyLine", "10", "", REFUSED("3") "\"\""},
        RefusedCase{"BlanksOnly", " \t ", "20", REFUSED("2") "\" \\t \""},
        RefusedCase{"SignAlone", "-", "20", REFUSED("2") "\"-\""},
        RefusedCase{"BlankAfterTheSign", "- 5", "20", REFUSED("2") "\"- 5\""},
        RefusedCase{"TwoNumbers", "10", "20 30", REFUSED("3") "\"20 30\""},
        RefusedCase{"TrailingWord", "  25 up", "20", REFUSED("2") "\"  25 up\""},
        RefusedCase{"Hexadecimal", "0x10", "20", REFUSED("2") "\"0x10\""},
        RefusedCase{"VerticalTab", "\v10", "20", REFUSED("2") "\"\\x0B10\""},
        RefusedCase{"QuoteAndBackslash", "1\"\\", "20", REFUSED("2") "\"1\\\"\\\\\""},
        RefusedCase{"HighBytes", "10", "2\xC3\xA9", REFUSED("3") "\"2\\xC3\\xA9\""},
        RefusedCase{"EscapeSequence", "\x1B[2J10", "20", REFUSED("2") "\"\\x1B[2J10\""},
        // A CR is a line end only right before its LF.
        RefusedCase{"LoneCarriageReturn", "1\r0", "20", REFUSED("2") "\"1\\x0D0\""},
        RefusedCase{"CarriageReturnBeforeTheLineEnd", "10", "20\r", REFUSED("3") "\"20\\x0D\""},
        RefusedCase{"LongLine", "1111111111222222222233333333334444444444555555555566666666667777", "20",
                    REFUSED("2") "\"111111111122222222223333333333444444444455555555556666666666\" and 4 more characters"}),
    [](const auto& info) { return std::string(info.param.title); });

// A NUL in a level line is part of the line, and shown.
TEST(RefusedLevel, NulInTheLineIsShown) {
    Board board;
    board.write_config(board.dos() + "\r\n1" + std::string(1, '\0') + "0\r\n20\r\n");
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Line " REFUSED("2") "\"1\\x000\"\n");
}

// A line 1 that names no directory (nothing, blanks, a NUL) is refused
// before any file is opened: never is the root taken for the board.
struct NoDirectoryCase {
    const char* title;
    std::string line;
    const char* shown;
};

class NoDirectory : public ::testing::TestWithParam<NoDirectoryCase> {};

TEST_P(NoDirectory, IsRefusedBeforeAnyFileIsOpened) {
    const NoDirectoryCase& c = GetParam();
    Board board;
    board.write_users({patterned_user("At Ten", 10)});
    board.write_config(c.line + "\r\n10\r\n20\r\n");
    expect_refused_plain_and_dry(board, std::string("Line 1 of KX_GRD10.CFG is not a directory: ") + c.shown + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, NoDirectory,
                         ::testing::Values(NoDirectoryCase{"Empty", "", "\"\""},
                                           NoDirectoryCase{"BlanksOnly", " \t ", "\" \\t \""},
                                           NoDirectoryCase{"NulFirst", std::string("\0C:\\BBS", 7), "\"\\x00C:\\\\BBS\""},
                                           NoDirectoryCase{"NulWithin", std::string("C:\\BBS\0X", 8),
                                                           "\"C:\\\\BBS\\x00X\""}),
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
    board.write_users({patterned_user("At Ten", 10)});
    std::filesystem::create_directory(board.file(std::string(80 - board.root_dos().size() - 1, 'd')));
    board.write_config(GetParam().config(board));
    const std::vector<std::string> before = tree(board.root());
    EXPECT_EQ(run_tool(board.root()).status, 1);
    EXPECT_EQ(tree(board.root()), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedByConfig,
                         ::testing::Values(StopCase{"TwoLines", [](const Board& b) { return b.dos() + "\r\n10\r\n"; }},
                                           StopCase{"RefusedLevel", [](const Board& b) { return b.dos() + "\r\n10\r\nten\r\n"; }},
                                           StopCase{"EightyCharacterPathWithoutBackslash",
                                                    [](const Board& b) {
                                                        return eighty_character_path(b, false) + "\r\n10\r\n20\r\n";
                                                    }}),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace tool_test
