// The command line, end to end: every option and a table of bad
// arguments, each on a board that lacks some of its files, leaving every
// file of the board and the log byte-identical and drawing nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/run.h"
#include "tool/options.h"

namespace tool_test {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Every directory and every file's bytes under dir.
std::map<std::string, std::string> contents(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = std::filesystem::relative(entry.path(), dir).string();
        files[name] = entry.is_directory() ? "<dir>" : read_file(entry.path().string());
    }
    return files;
}

// SYSDAT1.DAT and the user base, but no MCONF.DAT, FAREA.DAT, USERS.SPM,
// USERS.SPF, USERS.IDX or ALIAS.IDX, all of which a run would create; a
// log from an earlier run; an incomplete last user record.
void lacking_board(Board& board) {
    board.write_users(patterned_user("Alpha", 10, 1) + patterned_user("Beta", 11, 2) + patterned_user("Gamma Ray Long Name", 10, 3) +
                      std::string(10, 'x'));
    board.write_config_10_to_20();
    write_file(board.file("KX_GRD10.LOG"), "earlier report\r\n***");
}

std::string dry_run_listing(const Board& board) {
    const std::string mwork = board.dos_upper() + "\\MWORK\\";
    std::string text = "Dry run: nothing is written, created or appended.\n";
    text += "Board: Test Board, " + board.dos() + "\\\n";
    for (const char* name : {"MCONF.DAT", "FAREA.DAT", "USERS.SPM", "USERS.SPF", "USERS.IDX", "ALIAS.IDX"})
        text += "Missing, a run would create it empty: " + mwork + name + "\n";
    text += "  Record  User name                      Old level  New level\n";
    text += "       1  Alpha                                 10         20\n";
    text += "       3  Gamma Ray Long Name                   10         20\n";
    text += "2 of 3 users would change from level 10 to level 20.\n";
    return text;
}

// "kx_grd10 ", a version of numbers and dots, a line end.
bool is_version_line(const std::string& text) {
    const std::string head = "kx_grd10 ";
    if (text.rfind(head, 0) != 0 || text.size() < head.size() + 2 || text.back() != '\n') return false;
    const std::string version = text.substr(head.size(), text.size() - head.size() - 1);
    return std::isdigit(static_cast<unsigned char>(version.front())) &&
           std::isdigit(static_cast<unsigned char>(version.back())) &&
           version.find_first_not_of("0123456789.") == std::string::npos;
}

struct OptionCase {
    const char* title;
    std::vector<std::string> args;
    int status;
    enum { help, version, listing, usage } output;
    const char* refused = "";  // for a usage error: the argument named
};

class Option : public ::testing::TestWithParam<OptionCase> {};

TEST_P(Option, AnswersAndLeavesTheBoardAsItWas) {
    const OptionCase& c = GetParam();
    Board board;
    lacking_board(board);
    const auto before = contents(board.root());
    RunOptions options;
    options.args = c.args;
    options.on_terminal = true;
    const ToolRun run = run_tool(board.root(), options);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    switch (c.output) {
    case OptionCase::help:
        EXPECT_EQ(run.out, kHelpText);
        EXPECT_EQ(run.err, "");
        break;
    case OptionCase::version:
        EXPECT_TRUE(is_version_line(run.out)) << run.out;
        EXPECT_EQ(run.err, "");
        break;
    case OptionCase::listing:
        EXPECT_EQ(run.out, dry_run_listing(board));
        EXPECT_EQ(run.err, "");
        break;
    case OptionCase::usage:
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, std::string("kx_grd10: \"") + c.refused + "\" is not an option here; " + kUsageLine);
        break;
    }
    EXPECT_EQ(run.screen, "") << "an option drew on the screen";
    EXPECT_EQ(contents(board.root()), before) << "a file of the board or the log changed";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Option,
    ::testing::Values(OptionCase{"LongHelp", {"--help"}, 0, OptionCase::help},
                      OptionCase{"ShortHelp", {"-h"}, 0, OptionCase::help},
                      OptionCase{"DosHelp", {"/?"}, 0, OptionCase::help},
                      OptionCase{"Version", {"--version"}, 0, OptionCase::version},
                      OptionCase{"LongDryRun", {"--dry-run"}, 0, OptionCase::listing},
                      OptionCase{"ShortDryRun", {"-n"}, 0, OptionCase::listing},
                      OptionCase{"UnknownLong", {"--force"}, 2, OptionCase::usage, "--force"},
                      OptionCase{"UnknownShort", {"-x"}, 2, OptionCase::usage, "-x"},
                      OptionCase{"Word", {"help"}, 2, OptionCase::usage, "help"},
                      OptionCase{"Empty", {""}, 2, OptionCase::usage, ""},
                      OptionCase{"CaseMatters", {"--HELP"}, 2, OptionCase::usage, "--HELP"},
                      OptionCase{"TwoOptions", {"--dry-run", "--help"}, 2, OptionCase::usage, "--help"},
                      OptionCase{"SameTwice", {"-n", "-n"}, 2, OptionCase::usage, "-n"},
                      OptionCase{"UndoTwice", {"--undo", "--undo"}, 2, OptionCase::usage, "--undo"},
                      OptionCase{"UndoWithHelp", {"--undo", "--help"}, 2, OptionCase::usage, "--help"},
                      OptionCase{"UndoDryRunTwice", {"--undo", "-n", "--dry-run"}, 2, OptionCase::usage, "--dry-run"},
                      OptionCase{"UndoDryRunAndMore", {"--undo", "-n", "x"}, 2, OptionCase::usage, "x"},
                      OptionCase{"UnknownAfterAnOption", {"-n", "--frob"}, 2, OptionCase::usage, "--frob"},
                      OptionCase{"ControlCharactersShownEscaped", {"-\x1b[2J"}, 2, OptionCase::usage, "-\\x1B[2J"}),
    [](const auto& info) { return std::string(info.param.title); });

// Help, version and a usage error open no file: they answer the same in a
// directory without KX_GRD10.CFG, and create nothing there.
TEST(Option, NeedNoConfiguration) {
    TempDir empty;
    for (const auto& [args, status] : std::vector<std::pair<std::vector<std::string>, int>>{
             {{"--help"}, 0}, {{"/?"}, 0}, {{"--version"}, 0}, {{"--bogus"}, 2}}) {
        RunOptions options;
        options.args = args;
        const ToolRun run = run_tool(empty.path(), options);
        EXPECT_EQ(run.status, status) << args[0] << ": " << run.out;
        EXPECT_TRUE(contents(empty.path()).empty()) << args[0];
    }
}

// Without arguments the tool still does the level change, as before.
TEST(Option, NoArgumentRunsTheChange) {
    Board board;
    lacking_board(board);
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(level_of(record_at(board.users(), 1)), 20);
    EXPECT_EQ(level_of(record_at(board.users(), 2)), 11);
    EXPECT_TRUE(test_support::exists(board.file("bbs/MWORK/USERS.SPM")));
}

}  // namespace
}  // namespace tool_test
