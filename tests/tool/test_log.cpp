// KX_GRD10.LOG byte for byte: heading, rules, titles, rows and footer, all
// with CR LF line ends, appended run after run.
#include <gtest/gtest.h>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"

namespace tool_test {
namespace {

const std::string kDate = "<DATE>";

TEST(Log, NewLogHoldsOneReport) {
    Board board;
    const std::string thirty(30, 'L');
    board.write_users({patterned_user("Ann Able", 10, 1), patterned_user("Bob Baker", 11, 2), patterned_user(thirty, 10, 3)});
    board.write_config_10_to_20();

    const std::string before = date_today();
    const ToolRun run = run_tool(board.root());
    const std::string after = date_today();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    const std::string log = board.log();
    EXPECT_EQ(log.substr(0, 6), "\r\n\r\n\r\n");
    EXPECT_EQ(mask_dates(log, {before, after}),
              report("Test Board", kDate, {report_row("Ann Able", 10, 20), report_row(thirty, 10, 20)}));
    // A name longer than the column is printed whole.
    EXPECT_NE(log.find(thirty + "   10           20\r\n"), std::string::npos);
}

TEST(Log, SecondRunIsAppended) {
    Board board;
    board.write_users({patterned_user("Ann Able", 10), patterned_user("Bob Baker", 20)});
    board.write_config_10_to_20();
    const std::string before = date_today();
    ASSERT_EQ(run_tool(board.root()).status, 0);
    board.write_config(board.dos(), "20", "-3");
    ASSERT_EQ(run_tool(board.root()).status, 0);
    const std::string after = date_today();

    const std::string first = report("Test Board", kDate, {report_row("Ann Able", 10, 20)});
    const std::string second =
        report("Test Board", kDate, {report_row("Ann Able", 20, -3), report_row("Bob Baker", 20, -3)});
    const std::string log = mask_dates(board.log(), {before, after});
    EXPECT_EQ(log, first + second);
    // The next heading's first line end closes the footer line: two empty
    // lines follow the asterisks.
    EXPECT_NE(log.find(std::string(55, '*') + "\r\n\r\n\r\nTest Board"), std::string::npos);
}

TEST(Log, RunChangingNobodyHasFooterAfterSecondRule) {
    Board board;
    board.write_users({patterned_user("Ann Able", 11), patterned_user("Bob Baker", 12)});
    board.write_config_10_to_20();
    const std::string before = date_today();
    ASSERT_EQ(run_tool(board.root()).status, 0);
    const std::string after = date_today();

    const std::string log = mask_dates(board.log(), {before, after});
    EXPECT_EQ(log, report("Test Board", kDate, {}));
    EXPECT_EQ(log.substr(log.size() - 57 - 2 - 55), std::string(57, '-') + "\r\n" + std::string(55, '*'));
}

TEST(Log, EmptyBoardBasePrintsHeaderAndFooter) {
    Board board;
    board.write_users(std::string(1023, 'x'));  // shorter than one record
    board.write_config_10_to_20();
    const std::string before = date_today();
    ASSERT_EQ(run_tool(board.root()).status, 0);
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}), report("Test Board", kDate, {}));
    EXPECT_EQ(board.users(), std::string(1023, 'x'));
}

struct NameCase {
    const char* title;
    std::string stored;   // bytes put into the 41-byte bbs_name field
    std::string printed;  // the name as the heading shows it
};

class BoardName : public ::testing::TestWithParam<NameCase> {};

TEST_P(BoardName, HeadsTheReport) {
    Board board;
    board.write_sysdat1(GetParam().stored);
    board.write_users({patterned_user("Ann Able", 10)});
    board.write_config_10_to_20();
    const std::string before = date_today();
    ASSERT_EQ(run_tool(board.root()).status, 0);
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}),
              report(GetParam().printed, kDate, {report_row("Ann Able", 10, 20)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, BoardName,
                         ::testing::Values(NameCase{"Plain", "Sample Board", "Sample Board"},
                                           // An empty name: the heading begins with its space.
                                           NameCase{"Empty", "", ""},
                                           NameCase{"FortyCharacters", std::string(40, 'N'), std::string(40, 'N')},
                                           // A field without its terminator gives its first 40 characters.
                                           NameCase{"Unterminated", std::string(40, 'N') + "Z", std::string(40, 'N')}),
                         [](const auto& info) { return std::string(info.param.title); });

struct UserNameCase {
    const char* title;
    std::size_t length;  // of the name in the 408-byte field; 408: no terminator
};

class UserName : public ::testing::TestWithParam<UserNameCase> {};

// Long names are printed whole, up to the end of the name field and never
// beyond it into the level that follows.
TEST_P(UserName, IsPrintedWhole) {
    Board board;
    std::string name;
    for (std::size_t i = 0; i < GetParam().length; ++i) name += static_cast<char>('a' + i % 26);
    board.write_users({patterned_user(name, 10, 5)});
    board.write_config_10_to_20();
    const std::string before = date_today();
    ASSERT_EQ(run_tool(board.root()).status, 0);
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}), report("Test Board", kDate, {report_row(name, 10, 20)}));
    EXPECT_EQ(record_at(board.users(), 1), changed_record(patterned_user(name, 10, 5), 20));
}

INSTANTIATE_TEST_SUITE_P(Cases, UserName,
                         ::testing::Values(UserNameCase{"Empty", 0}, UserNameCase{"Short", 5},
                                           UserNameCase{"ExactlyTheColumn", 28}, UserNameCase{"Eighty", 80},
                                           UserNameCase{"EightyOne", 81}, UserNameCase{"TwoHundred", 200},
                                           UserNameCase{"FillsFieldWithTerminator", 407},
                                           UserNameCase{"FillsFieldWithoutTerminator", 408}),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace tool_test
