// The command line, end to end: every option and a table of bad
// arguments, each on a board that lacks some of its files, leaving every
// file of the board and the log byte-identical and drawing nothing.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"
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
        EXPECT_EQ(run.out, help_text());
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
        EXPECT_EQ(run.err, std::string("kx_grd10: \"") + c.refused + "\" is not an option here; " + usage_text());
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

// A request line of the manual page as it reads: the words of a font
// request (.B, .BR, .RB, ...), quotes taken off, "\-" and "\e" as "-" and
// "\"; the words of .B and .I with spaces between them, of the alternating
// ones without.
std::string as_read(const std::string& request) {
    std::istringstream in(request);
    std::string macro;
    in >> macro;
    std::vector<std::string> words;
    for (std::string word; in >> std::ws && !in.eof();) {
        if (in.peek() == '"') {
            in.get();
            std::getline(in, word, '"');
        } else {
            in >> word;
        }
        words.push_back(word);
    }
    const std::string between = macro == ".B" || macro == ".I" ? " " : "";
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : between) + word;
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == 'e')) {
            plain += text[i + 1] == '-' ? '-' : '\\';
            ++i;
        } else {
            plain += text[i];
        }
    }
    return plain;
}

// The section of the manual page under ".SH name", a line each.
std::vector<std::string> man_section(const std::string& name) {
    std::istringstream page(read_file(KX_GRD10_MAN_PAGE));
    std::vector<std::string> lines;
    bool inside = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH ", 0) == 0) inside = line == ".SH " + name;
        else if (inside) lines.push_back(line);
    }
    return lines;
}

std::string spellings(const ToolOption& option, const char* sep, const std::string& before = "") {
    std::string text;
    for (const char* spelling : option.spellings)
        if (spelling != nullptr) text += (text.empty() ? "" : sep) + before + spelling;
    return text;
}

// The option an option is given with, from the table.
const ToolOption& with_option(const ToolOption& option) {
    const ToolOption* with = option_spelt(option.with);
    EXPECT_NE(with, nullptr) << option.with;
    return with != nullptr ? *with : option;
}

// Each spelling names one option, and what an option is given with is an
// option of its own.
TEST(OptionTable, EverySpellingNamesItsOwnOption) {
    for (const ToolOption& option : kOptions) {
        EXPECT_NE(option.spellings[0], nullptr);
        EXPECT_NE(option.help, nullptr);
        EXPECT_NE(option.run, nullptr);
        for (const char* spelling : option.spellings) {
            if (spelling != nullptr) {
                EXPECT_EQ(option_spelt(spelling), &option) << spelling << " names another option too";
            }
        }
        if (option.with == nullptr) continue;
        EXPECT_NE(&with_option(option), &option) << option.spellings[0];
        EXPECT_NE(option.with_help, nullptr);
        EXPECT_NE(option.with_run, nullptr);
    }
}

// The manual page's synopsis has a line for each option of the table, in
// its order, after the one without arguments.
TEST(OptionTable, TheManualPageHasASynopsisLineForEachOption) {
    std::vector<std::string> expected = {"kx_grd10"};
    for (const ToolOption& option : kOptions) {
        std::string line = "kx_grd10 " + spellings(option, "|");
        if (option.with != nullptr) line += " [" + spellings(with_option(option), "|") + "]";
        expected.push_back(line);
    }
    std::vector<std::string> synopsis = {""};
    for (const std::string& line : man_section("SYNOPSIS")) {
        if (line == ".br") synopsis.emplace_back();
        else synopsis.back() += (synopsis.back().empty() ? "" : " ") + as_read(line);
    }
    EXPECT_EQ(synopsis, expected);
}

// Its list of options has an entry for each option of the table, with all
// its spellings, in its order; and one for each with what it is given with.
TEST(OptionTable, TheManualPageDescribesEachOption) {
    std::vector<std::string> expected;
    for (const ToolOption& option : kOptions) {
        expected.push_back(spellings(option, ", "));
        if (option.with == nullptr) continue;
        std::string pairs;  // "--undo -n, --undo --dry-run"
        for (const char* spelling : option.spellings) {
            if (spelling == nullptr) continue;
            pairs += (pairs.empty() ? "" : ", ") + spellings(with_option(option), ", ", spelling + std::string(" "));
        }
        expected.push_back(pairs);
    }
    std::vector<std::string> tags;
    const std::vector<std::string> lines = man_section("OPTIONS");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i] == ".TP") tags.push_back(as_read(lines[i + 1]));
    EXPECT_EQ(tags, expected);
}

// The help's option list fits a terminal of 80 columns, whatever an
// option's help says: a line for each option at least, none wider.
TEST(OptionTable, HelpOptionListFitsEightyColumns) {
    const std::string& help = help_text();
    const std::size_t start = help.find("\nOptions:\n");
    ASSERT_NE(start, std::string::npos) << help;
    std::istringstream list(help.substr(start + 10, help.find("\n\n", start + 10) - start - 10));
    std::size_t lines = 0;
    for (std::string line; std::getline(list, line); ++lines) EXPECT_LE(line.size(), 79u) << line;
    EXPECT_GE(lines, kOptions.size());
}

}  // namespace
}  // namespace tool_test
