// Boards that their own account, or whoever has taken it over, made
// hostile: links and FIFOs planted among the files, control bytes in the
// names; and root's runs over such boards.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"

namespace tool_test {
namespace {

using test_support::exists;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

constexpr const char* kNobody = "kx_grd10: working as user nobody (uid 65534), the owner of ";

RunOptions with_args(std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    return options;
}

// The actions that open the board, each as a sysop would start it.
const std::vector<std::vector<std::string>> kRunAndDryRun = {{}, {"--dry-run"}};
const std::vector<std::vector<std::string>> kEveryAction = {{}, {"--dry-run"}, {"--undo"}, {"--undo", "--dry-run"}};

std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
    return text.empty() ? "(run)" : text;
}

// The last line of standard output.
std::string last_line(const std::string& out) {
    if (out.empty()) return "";
    const std::size_t cut = out.rfind('\n', out.size() - 2);
    return cut == std::string::npos ? out : out.substr(cut + 1);
}

// A board with users at 10 and a first run over it, 10 to 20, so that the
// journal has a run to undo.
void board_after_a_run(Board& board) {
    board.write_users({patterned_user("Alpha", 10), patterned_user("Beta", 11)});
    board.write_config_10_to_20();
    ASSERT_EQ(run_tool(board.root()).status, 0);
}

// ---------------------------------------------------------------- FIFOs

struct PlantedFile {
    const char* title;
    const char* file;  // under the run directory
    std::string (*stop)(const Board&);
};

const PlantedFile kFifos[] = {
    {"Log", "KX_GRD10.LOG", [](const Board&) -> std::string { return "Can't open KX_GRD10.LOG!\n"; }},
    {"Journal", "KX_GRD10.UND", [](const Board&) -> std::string { return "Can't open KX_GRD10.UND!\n"; }},
    {"UserBase", "bbs/MWORK/USERS.DAT",
     [](const Board& b) { return "Unable to open: " + b.dos_upper() + "\\MWORK\\USERS.DAT\n"; }},
};

class Fifo : public ::testing::TestWithParam<PlantedFile> {};

// A FIFO never holds an open up: each action ends at once, refusing it by
// its name and kind, and the user base stays as it was.
TEST_P(Fifo, IsRefusedByEveryActionAtOnce) {
    const PlantedFile& c = GetParam();
    for (const auto& args : kEveryAction) {
        Board board;
        board_after_a_run(board);
        const std::string users = board.users();
        const std::string path = board.file(c.file);
        ASSERT_EQ(::unlink(path.c_str()), 0);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        const ToolRun run = run_tool(board.root(), with_args(args));
        EXPECT_EQ(run.status, 1) << joined(args) << ": " << run.out;
        EXPECT_EQ(last_line(run.out), c.stop(board)) << joined(args);
        EXPECT_EQ(run.err, "kx_grd10: " + path + ": a FIFO, not a regular file\n") << joined(args);
        if (std::string(c.file) != "bbs/MWORK/USERS.DAT") {
            EXPECT_EQ(board.users(), users) << joined(args);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Fifo, ::testing::ValuesIn(kFifos),
                         [](const auto& info) { return std::string(info.param.title); });

// ---------------------------------------------------------------- links leading nowhere

struct BrokenLink {
    const char* title;
    const char* reason;
    void (*plant)(const std::string& link, const Board& board);
};

const BrokenLink kBrokenLinks[] = {
    {"Loop", "a symbolic link, which is not followed here",
     [](const std::string& link, const Board&) { ASSERT_EQ(::symlink(link.c_str(), link.c_str()), 0); }},
    {"Dangling", "a symbolic link, which is not followed here",
     [](const std::string& link, const Board& board) {
         ASSERT_EQ(::symlink(board.file("NOWHERE.SPM").c_str(), link.c_str()), 0);
     }},
};

class BrokenLinkAsBoardFile : public ::testing::TestWithParam<BrokenLink> {};

// No link among a board's files is followed, whether it leads somewhere or
// not: the run and the dry run stop alike, naming it; nothing is made where
// the link points.
TEST_P(BrokenLinkAsBoardFile, StopsTheRunAndTheDryRunAlike) {
    const BrokenLink& c = GetParam();
    for (const auto& args : kRunAndDryRun) {
        Board board;
        board.write_users({patterned_user("Alpha", 10)});
        board.write_config_10_to_20();
        const std::string link = board.file("bbs/MWORK/USERS.SPM");
        c.plant(link, board);
        const std::string users = board.users();
        const ToolRun run = run_tool(board.root(), with_args(args));
        EXPECT_EQ(run.status, 1) << joined(args) << ": " << run.out;
        EXPECT_EQ(last_line(run.out), "Unable to open: " + board.dos_upper() + "\\MWORK\\USERS.SPM\n") << joined(args);
        EXPECT_EQ(run.err, "kx_grd10: " + link + ": " + c.reason + "\n") << joined(args);
        EXPECT_FALSE(exists(board.file("NOWHERE.SPM"))) << joined(args);
        EXPECT_EQ(board.users(), users) << joined(args);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenLinkAsBoardFile, ::testing::ValuesIn(kBrokenLinks),
                         [](const auto& info) { return std::string(info.param.title); });

// ---------------------------------------------------------------- names

// Names that would clear the screen, set the window's title, return the
// cursor or start a forged line of the report, and one in code page 437.
const std::string kEvil = "Evil\x1B[2J\x1B]0;pwned\x07\rX";
const std::string kForged = "Line\nForged";
const std::string kUmlaut = "J\x81rgen";
const std::string kEvilShown = "Evil\\x1B[2J\\x1B]0;pwned\\x07\\x0DX";
const std::string kForgedShown = "Line\\x0AForged";

void hostile_board(Board& board) {
    board.write_sysdat1("\x1B[31mRed");
    board.write_users({patterned_user(kEvil, 10), patterned_user(kForged, 10), patterned_user(kUmlaut, 10),
                       patterned_user("Plain", 11)});
    board.write_config_10_to_20();
}

RunOptions in_locale(std::vector<std::string> args, const char* lang) {
    RunOptions options = with_args(std::move(args));
    options.env = {{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", lang}};
    return options;
}

// Nothing but printable text and line ends; with ascii_only, no byte
// above 0x7E either.
::testing::AssertionResult plain_text(const std::string& text, bool ascii_only) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\n') || b == 0x7F || (ascii_only && b >= 0x80))
            return ::testing::AssertionFailure() << "byte " << static_cast<int>(b) << " in: " << text;
    }
    return ::testing::AssertionSuccess();
}

struct Locale {
    const char* lang;
    const char* umlaut;  // how J\x81rgen is shown
};

class ShownNames : public ::testing::TestWithParam<Locale> {};

// The dry run's list, the undo's lists and the log: every control byte of
// a name shown as \xNN; code page 437 as Unicode in a UTF-8 locale, else
// as \xNN; in the log, the board's own bytes above 0x7F kept as they are.
TEST_P(ShownNames, InTheListingsAndTheLog) {
    const Locale& locale = GetParam();
    const std::string umlaut = locale.umlaut;
    const bool ascii_only = std::string(locale.lang) == "C";
    Board board;
    hostile_board(board);

    const ToolRun dry = run_tool(board.root(), in_locale({"--dry-run"}, locale.lang));
    EXPECT_EQ(dry.status, 0) << dry.out;
    EXPECT_TRUE(plain_text(dry.out, ascii_only));
    EXPECT_NE(dry.out.find("Board: \\x1B[31mRed, "), std::string::npos) << dry.out;
    for (const std::string& shown : {kEvilShown, kForgedShown, umlaut})
        EXPECT_NE(dry.out.find(" " + shown + " "), std::string::npos) << shown << " in " << dry.out;

    ASSERT_EQ(run_tool(board.root(), in_locale({}, locale.lang)).status, 0);
    const std::string log = board.log();
    EXPECT_EQ(log.find('\x1B'), std::string::npos) << log;
    EXPECT_NE(log.find("\\x1B[31mRed Change Security Level Report: "), std::string::npos) << log;
    for (const std::string& name : {kEvilShown, kForgedShown, kUmlaut})
        EXPECT_NE(log.find("\r\n" + report_row(name, 10, 20)), std::string::npos) << name << " in " << log;

    // Record 3 changed since the run: the undo leaves it alone and lists it.
    std::string users = board.users();
    users[2 * kUserSize + 408] = 40;
    board.write_users(users);
    const ToolRun dry_undo = run_tool(board.root(), in_locale({"--undo", "--dry-run"}, locale.lang));
    EXPECT_EQ(dry_undo.status, 0) << dry_undo.out;
    EXPECT_TRUE(plain_text(dry_undo.out, ascii_only));
    EXPECT_NE(dry_undo.out.find("Would restore: record 1 (" + kEvilShown + ") "), std::string::npos) << dry_undo.out;
    EXPECT_NE(dry_undo.out.find("Would restore: record 2 (" + kForgedShown + ") "), std::string::npos)
        << dry_undo.out;
    EXPECT_NE(dry_undo.out.find("Left alone, changed since the run: record 3 (" + umlaut + "), level 40\n"),
              std::string::npos)
        << dry_undo.out;

    const std::string log_before = board.log();
    const ToolRun undo = run_tool(board.root(), in_locale({"--undo"}, locale.lang));
    EXPECT_EQ(undo.status, 0) << undo.out;
    EXPECT_EQ(undo.out, "Left alone, changed since the run: record 3 (" + umlaut + "), level 40\n");
    const std::string undo_log = board.log().substr(log_before.size());
    EXPECT_EQ(undo_log.find('\x1B'), std::string::npos) << undo_log;
    EXPECT_NE(undo_log.find("\r\n" + report_row(kEvilShown, 20, 10)), std::string::npos) << undo_log;
    EXPECT_NE(undo_log.find("\r\n" + report_row(kForgedShown, 20, 10)), std::string::npos) << undo_log;
    EXPECT_NE(undo_log.find("\r\nLeft alone, changed since the run: record 3 (" + kUmlaut + "), level 40\r\n"),
              std::string::npos)
        << undo_log;
}

INSTANTIATE_TEST_SUITE_P(Cases, ShownNames,
                         ::testing::Values(Locale{"C.UTF-8", "J\xC3\xBCrgen"}, Locale{"C", "J\\x81rgen"}),
                         [](const auto& info) { return std::string(info.param.umlaut[1] == '\\' ? "Ascii" : "Utf8"); });

// ---------------------------------------------------------------- root's runs

bool is_root() { return ::geteuid() == 0; }

// The board's directory and everything under it given to nobody (65534);
// the run directory stays root's, open for nobody to pass through.
bool board_to_nobody(const Board& board) {
    return give_to_unprivileged(board.file("bbs")) && ::chmod(board.root().c_str(), 0755) == 0;
}

uid_t owner_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A user base planted as a link to a file only root may read: a root run
// takes the board owner's rights first and follows no link of the board,
// and so can neither read nor change that file, nor put its names into the
// log or the journal.
TEST(RootRun, TakesTheOwnersRightsBeforeALinkedUserBase) {
    if (!is_root()) GTEST_SKIP() << "needs root to hand the board to another account";
    for (const auto& args : kRunAndDryRun) {
        Board board;
        board.write_users({patterned_user("Alpha", 10)});
        board.write_config_10_to_20();
        TempDir secret;  // 0700, root's
        const std::string target = secret.file("SECRET.DAT");
        write_file(target, patterned_user("Secret Name", 10));
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        ASSERT_EQ(::unlink(board.users_path().c_str()), 0);
        ASSERT_EQ(::symlink(target.c_str(), board.users_path().c_str()), 0);
        ASSERT_TRUE(board_to_nobody(board));

        const ToolRun run = run_tool(board.root(), with_args(args));
        EXPECT_EQ(run.status, 1) << joined(args) << ": " << run.out;
        EXPECT_EQ(last_line(run.out), "Unable to open: " + board.dos_upper() + "\\MWORK\\USERS.DAT\n") << joined(args);
        EXPECT_EQ(run.err, kNobody + board.file("bbs") + "\nkx_grd10: " + board.users_path() +
                               ": a symbolic link, which is not followed here\n")
            << joined(args);
        EXPECT_EQ(read_file(target), patterned_user("Secret Name", 10)) << joined(args);
        for (const char* name : {"KX_GRD10.LOG", "KX_GRD10.UND"})
            if (exists(board.file(name))) {
                EXPECT_EQ(read_file(board.file(name)).find("Secret"), std::string::npos) << name;
            }
    }
}

// From root's crontab with --quiet (before or after an option): nothing on
// standard output or standard error; whose rights the run took is in the
// log, under the heading. Without it, the switch is said on standard error.
TEST(RootRun, QuietSaysTheSwitchInTheLogAlone) {
    if (!is_root()) GTEST_SKIP() << "needs root to hand the board to another account";
    for (const bool quiet : {true, false}) {
        Board board;
        board.write_users({patterned_user("Alpha", 10), patterned_user("Beta", 11)});
        board.write_config_10_to_20();
        ASSERT_TRUE(board_to_nobody(board));
        const ToolRun run = run_tool(board.root(), with_args(quiet ? std::vector<std::string>{"--quiet"}
                                                                   : std::vector<std::string>{}));
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        const std::string said = std::string(kNobody).substr(10) + board.file("bbs");
        const std::string in_log = "W" + said.substr(1);
        if (quiet) {
            EXPECT_EQ(run.err, "");
            EXPECT_NE(board.log().find("\r\n" + in_log + "\r\n---"), std::string::npos) << board.log();
        } else {
            EXPECT_EQ(run.err, std::string(kNobody) + board.file("bbs") + "\n");
            EXPECT_EQ(board.log().find(in_log), std::string::npos);
        }
        EXPECT_EQ(level_of(record_at(board.users(), 1)), 20);
    }
    // With an option the run is the option's, as quiet.
    Board board;
    board_after_a_run(board);
    ASSERT_TRUE(board_to_nobody(board));
    const ToolRun undo = run_tool(board.root(), with_args({"--undo", "--quiet"}));
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_EQ(undo.err, "");
}

// A run directory that belongs to the board's account, with the log or the
// journal planted as a link into a directory only root may write: refused
// by its name, and nothing is made there.
TEST(RootRun, RefusesALinkedLogOrJournal) {
    if (!is_root()) GTEST_SKIP() << "needs root to hand the board to another account";
    for (const char* name : {"KX_GRD10.LOG", "KX_GRD10.UND"}) {
        for (const auto& args : kEveryAction) {
            Board board;
            board_after_a_run(board);
            TempDir secret;
            const std::string link = board.file(name);
            ASSERT_EQ(::unlink(link.c_str()), 0);
            ASSERT_EQ(::symlink(secret.file(name).c_str(), link.c_str()), 0);
            ASSERT_TRUE(give_to_unprivileged(board.root()));
            const std::string users = board.users();

            const ToolRun run = run_tool(board.root(), with_args(args));
            const std::string what = std::string(name) + " " + joined(args);
            EXPECT_EQ(run.status, 1) << what << ": " << run.out;
            EXPECT_EQ(last_line(run.out), "Can't open " + std::string(name) + "!\n") << what;
            EXPECT_EQ(run.err, "kx_grd10: " + link + ": a symbolic link, which is not followed here\n") << what;
            EXPECT_FALSE(exists(secret.file(name))) << what;
            EXPECT_EQ(board.users(), users) << what;
        }
    }
}

// Every action that opens the board says whose rights it works with, and
// does its work with them: what the run creates belongs to the owner.
TEST(RootRun, EveryActionWorksAsTheOwner) {
    if (!is_root()) GTEST_SKIP() << "needs root to hand the board to another account";
    std::vector<std::vector<std::string>> actions = kEveryAction;
    actions.push_back({"--check-locks"});
    for (const auto& args : actions) {
        Board board;
        board.write_users({patterned_user("Alpha", 10), patterned_user("Beta", 11)});
        board.write_config_10_to_20();
        ASSERT_TRUE(board_to_nobody(board));
        if (!args.empty() && args[0] == "--undo") {
            ASSERT_EQ(run_tool(board.root()).status, 0);
        }
        const ToolRun run = run_tool(board.root(), with_args(args));
        EXPECT_EQ(run.status, 0) << joined(args) << ": " << run.out << run.err;
        EXPECT_EQ(run.err, kNobody + board.file("bbs") + "\n") << joined(args);
        if (args.empty()) {
            EXPECT_EQ(owner_of(board.file("bbs/MWORK/USERS.SPM")), 65534u);
            EXPECT_EQ(level_of(record_at(board.users(), 1)), 20);
        }
    }
}

// A board whose directories belong to two accounts is refused, naming
// both, before anything is opened or made.
TEST(RootRun, RefusesABoardOfSeveralAccounts) {
    if (!is_root()) GTEST_SKIP() << "needs root to hand the board to another account";
    for (const auto& args : kRunAndDryRun) {
        Board board;
        board.write_users({patterned_user("Alpha", 10)});
        board.write_config_10_to_20();
        ASSERT_TRUE(board_to_nobody(board));
        ASSERT_EQ(::chown(board.file("bbs/MWORK").c_str(), 65533, 65533), 0);
        const std::vector<std::string> before = tree(board.root());
        const ToolRun run = run_tool(board.root(), with_args(args));
        EXPECT_EQ(run.status, 1) << joined(args);
        EXPECT_EQ(last_line(run.out), "The board's directories belong to several accounts; nothing was done.\n")
            << joined(args);
        EXPECT_EQ(run.err, "kx_grd10: the board's directories belong to several accounts: " + board.file("bbs") +
                               " to nobody (uid 65534), " + board.file("bbs/MWORK") + " to uid 65533\n")
            << joined(args);
        EXPECT_EQ(tree(board.root()), before) << joined(args);
    }
}

}  // namespace
}  // namespace tool_test
