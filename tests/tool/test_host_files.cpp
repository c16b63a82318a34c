// Host files that are missing or cannot be opened, and a log that cannot
// be opened or written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"

namespace tool_test {
namespace {

using test_support::exists;
using test_support::make_dir;
using test_support::write_file;

// A missing system directory: the message has the DOS path upper-cased, the
// reason the host path with the missing part as line 1 spelled it; a final
// slash is the path's separator, and a drive the host has not is said to
// be read as its one drive.
struct MissingDirectoryCase {
    const char* title;
    std::function<std::string(const Board&)> line1;
    std::function<std::string(const Board&)> drive_note;  // before the reason, on standard error
};

class MissingSystemDirectory : public ::testing::TestWithParam<MissingDirectoryCase> {};

TEST_P(MissingSystemDirectory, IsNamedAsTyped) {
    const MissingDirectoryCase& c = GetParam();
    Board board;
    const std::string line1 = c.line1(board);
    board.write_config(line1, "10", "20");
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 1);
    const std::string drive = line1.substr(0, 2);
    EXPECT_EQ(run.out, "Unable to open: " + upper(drive + board.root_dos().substr(2)) + "\\NOSUCH\\SYSDAT1.DAT\n");
    EXPECT_EQ(run.err, c.drive_note(board) + "kx_grd10: " + board.root() + "/NoSuch/SYSDAT1.DAT: No such file or directory\n");
    EXPECT_FALSE(exists(board.file("NoSuch")));
}

std::string no_note(const Board&) { return ""; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MissingSystemDirectory,
    ::testing::Values(
        MissingDirectoryCase{"Backslashes", [](const Board& b) { return b.root_dos() + "\\NoSuch"; }, no_note},
        MissingDirectoryCase{"FinalSlash", [](const Board& b) { return b.root_dos() + "\\NoSuch/"; }, no_note},
        MissingDirectoryCase{"DriveD",
                             [](const Board& b) { return "D" + b.root_dos().substr(1) + "\\NoSuch"; },
                             [](const Board& b) {
                                 return "kx_grd10: drive D: is read as C: here: D" + b.root_dos().substr(1) +
                                        "\\NoSuch\\ is " + b.root() + "/NoSuch\n";
                             }}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(HostFiles, MissingMworkDirectory) {
    Board board;
    std::filesystem::remove_all(board.file("bbs/MWORK"));
    board.write_config_10_to_20();
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Unable to open: " + board.dos_upper() + "\\MWORK\\MCONF.DAT\n");
    EXPECT_EQ(run.err, "kx_grd10: " + board.root() + "/bbs/MWORK/MCONF.DAT: No such file or directory\n");
}

struct Sysdat1Case {
    const char* title;
    std::function<void(const Board&)> damage;
};

class BadSysdat1 : public ::testing::TestWithParam<Sysdat1Case> {};

// Without a whole record 1 the board has no name: the run stops at once,
// with the user base untouched.
TEST_P(BadSysdat1, CannotBeRead) {
    Board board;
    board.write_users({patterned_user("At Ten", 10)});
    GetParam().damage(board);
    board.write_config_10_to_20();
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Unable to read: " + board.dos_upper() + "\\SYSDAT1.DAT\n");
    EXPECT_EQ(run.err, "") << "a short file has no host reason";
    EXPECT_EQ(board.users(), patterned_user("At Ten", 10));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSysdat1,
    ::testing::Values(
        Sysdat1Case{"Missing", [](const Board& b) { std::filesystem::remove(b.file("bbs/SYSDAT1.DAT")); }},
        Sysdat1Case{"Empty", [](const Board& b) { write_file(b.file("bbs/SYSDAT1.DAT"), ""); }},
        Sysdat1Case{"ShortOfOneRecord",
                    [](const Board& b) { write_file(b.file("bbs/SYSDAT1.DAT"), std::string(4095, 'S')); }}),
    [](const auto& info) { return std::string(info.param.title); });

TEST(HostFiles, MissingUserBaseIsCreatedEmptyAndNothingIsScanned) {
    Board board;
    board.write_config_10_to_20();
    ASSERT_FALSE(exists(board.users_path()));
    const std::string before = date_today();
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "") << "a completed run is silent";
    ASSERT_TRUE(exists(board.users_path()));
    EXPECT_EQ(board.users(), "");
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}), report("Test Board", "<DATE>", {}));
}

// Without its log the tool changes nobody: the report of every change
// would be lost.
TEST(HostFiles, UnopenableLogStopsBeforeAnyChange) {
    Board board;
    board.write_users({patterned_user("At Ten", 10)});
    board.write_config_10_to_20();
    make_dir(board.file("KX_GRD10.LOG"));
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Can't open KX_GRD10.LOG!\n");
    EXPECT_EQ(run.err, "kx_grd10: " + board.file("KX_GRD10.LOG") + ": Is a directory\n");
    EXPECT_EQ(board.users(), patterned_user("At Ten", 10));
}

TEST(HostFiles, LogThatCannotBeWrittenGives255) {
    Board board;
    board.write_users({patterned_user("At Ten", 10), patterned_user("At Eleven", 11)});
    board.write_config_10_to_20();
    RunOptions options;
    log_cannot_grow(board.file("KX_GRD10.LOG"), options);
    const ToolRun run = run_tool(board.root(), options);
    EXPECT_EQ(run.status, 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "kx_grd10: " + board.file("KX_GRD10.LOG") + ": the report was not written whole: File too large\n");
    // The change itself does not depend on the log.
    EXPECT_EQ(board.users(), changed_record(patterned_user("At Ten", 10), 20) + patterned_user("At Eleven", 11));
}

// A user base the user may not write: the message names the DOS path on
// standard output and the host file with the host's reason on standard
// error, each on a line of its own.
TEST(HostFiles, UnwritableUserBaseIsNamedWithTheReason) {
    Board board;
    board.write_users({patterned_user("At Ten", 10)});
    board.write_config_10_to_20();
    for (const char* name : {"MCONF.DAT", "FAREA.DAT"}) write_file(board.file(std::string("bbs/MWORK/") + name), "");
    if (!give_to_unprivileged(board.root())) GTEST_SKIP() << "needs root to hand the board to another user";
    std::filesystem::permissions(board.users_path(), std::filesystem::perms::owner_read);
    RunOptions options;
    options.unprivileged = true;
    const ToolRun run = run_tool(board.root(), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Unable to open: " + board.dos_upper() + "\\MWORK\\USERS.DAT\n");
    EXPECT_EQ(run.err, "kx_grd10: " + board.users_path() + ": Permission denied\n");
}

// A run that fails leaves the board's directories as it found them: the
// files it created on the way, still empty, are removed again.
struct LeftAsFoundCase {
    const char* title;
    std::function<void(Board&)> setup;
    bool unprivileged;
    std::function<std::string(const Board&)> out;
};

class FailedRun : public ::testing::TestWithParam<LeftAsFoundCase> {};

using test_support::leases_granted;

TEST_P(FailedRun, LeavesTheDirectoriesAsFound) {
    const LeftAsFoundCase& c = GetParam();
    Board board;
    if (!leases_granted(board.root())) GTEST_SKIP() << "no write lease on this file system";
    c.setup(board);
    board.write_config_10_to_20();
    if (c.unprivileged && !give_to_unprivileged(board.root())) GTEST_SKIP() << "needs root to hand the board to another user";
    if (c.unprivileged) std::filesystem::permissions(board.users_path(), std::filesystem::perms::owner_read);
    const std::vector<std::string> before = tree(board.file("bbs"));
    RunOptions options;
    options.unprivileged = c.unprivileged;
    const ToolRun run = run_tool(board.root(), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out(board));
    EXPECT_EQ(tree(board.file("bbs")), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedRun,
    ::testing::Values(
        // A directory that exists but holds no board: no empty SYSDAT1.DAT.
        LeftAsFoundCase{"NoBoardThere",
                        [](Board& b) {
                            std::filesystem::remove_all(b.file("bbs"));
                            make_dir(b.file("bbs"));
                        },
                        false,
                        [](const Board& b) { return "Unable to read: " + b.dos_upper() + "\\SYSDAT1.DAT\n"; }},
        // A user base the user may not write: no MCONF.DAT or FAREA.DAT.
        LeftAsFoundCase{"UnwritableUserBase", [](Board& b) { b.write_users({patterned_user("At Ten", 10)}); }, true,
                        [](const Board& b) { return "Unable to open: " + b.dos_upper() + "\\MWORK\\USERS.DAT\n"; }}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace tool_test
