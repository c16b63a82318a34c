// The dry run on boards that lack files or directories, on a board it may
// only read, and next to a node that holds record locks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"

namespace tool_test {
namespace {

using test_support::exists;
using test_support::Peer;

RunOptions dry(bool unprivileged = false) {
    RunOptions options;
    options.args = {"--dry-run"};
    options.unprivileged = unprivileged;
    return options;
}

void companions(Board& board) {
    for (const char* name : {"MCONF.DAT", "FAREA.DAT", "USERS.SPM", "USERS.SPF", "USERS.IDX", "ALIAS.IDX"})
        test_support::write_file(board.file(std::string("bbs/MWORK/") + name), "");
}

const char* kHeading = "Dry run: nothing is written, created or appended.\n";

struct StopCase {
    const char* title;
    std::function<void(Board&)> damage;
    std::function<std::string(const Board&)> expected_tail;  // after the heading
    int status;
};

class DryRunStops : public ::testing::TestWithParam<StopCase> {};

// Where a run would stop, the dry run prints the run's message on a line
// of its own and gives its status; what is missing stays missing.
TEST_P(DryRunStops, AsTheRunWouldAndCreatesNothing) {
    const StopCase& c = GetParam();
    Board board;
    companions(board);
    board.write_users({patterned_user("Alpha", 10)});
    board.write_config_10_to_20();
    c.damage(board);
    const std::vector<std::string> before = tree(board.root());
    const ToolRun run = run_tool(board.root(), dry());
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, kHeading + c.expected_tail(board));
    EXPECT_EQ(tree(board.root()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DryRunStops,
    ::testing::Values(
        StopCase{"MissingUserBase",
                 [](Board& b) { std::filesystem::remove(b.users_path()); },
                 [](const Board& b) {
                     return "Board: Test Board, " + b.dos() + "\\\nMissing, a run would create it empty: " +
                            b.dos_upper() + "\\MWORK\\USERS.DAT\n0 of 0 users would change from level 10 to level 20.\n";
                 },
                 0},
        StopCase{"MissingSystemRecord",
                 [](Board& b) { std::filesystem::remove(b.file("bbs/SYSDAT1.DAT")); },
                 [](const Board& b) {
                     const std::string path = b.dos_upper() + "\\SYSDAT1.DAT";
                     return "Missing, a run would create it empty: " + path + "\nUnable to read: " + path + "\n";
                 },
                 1},
        StopCase{"ShortSystemRecord",
                 [](Board& b) { test_support::write_file(b.file("bbs/SYSDAT1.DAT"), std::string(4095, 'a')); },
                 [](const Board& b) { return "Unable to read: " + b.dos_upper() + "\\SYSDAT1.DAT\n"; }, 1},
        StopCase{"MissingMwork",
                 [](Board& b) { std::filesystem::remove_all(b.file("bbs/MWORK")); },
                 [](const Board& b) {
                     return "Board: Test Board, " + b.dos() + "\\\nUnable to open: " + b.dos_upper() +
                            "\\MWORK\\MCONF.DAT\n";
                 },
                 1},
        StopCase{"MissingSystemDirectory",
                 [](Board& b) { b.write_config(b.root_dos() + "\\nosuch", "10", "20"); },
                 [](const Board& b) { return "Unable to open: " + upper(b.root_dos()) + "\\NOSUCH\\SYSDAT1.DAT\n"; },
                 1}),
    [](const auto& info) { return std::string(info.param.title); });

// The configuration is read as a run reads it, with the same messages.
TEST(DryRun, ConfigurationErrorsAreTheRunsOwn) {
    Board board;
    board.write_config("C:\\BBS\r\n10\r\n");
    const ToolRun run = run_tool(board.root(), dry());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Not enough lines in KX_GRD10.CFG!\n");
}

void set_modes(const std::string& root, bool writable) {
    namespace fs = std::filesystem;
    const auto dirs = writable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_exec;
    const auto all_dirs = dirs | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec;
    const auto files = (writable ? fs::perms::owner_write : fs::perms::none) | fs::perms::owner_read |
                       fs::perms::group_read | fs::perms::others_read;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        fs::permissions(entry.path(), entry.is_directory() ? all_dirs : files);
    fs::permissions(root, all_dirs);
}

// Files opened for reading only: with every file and directory of the
// board read-only, and as a user the modes bind, the dry run ends as the
// run would, at the first file the run could not open for update, and
// writes nothing.
TEST(DryRun, ReadsABoardItMayNotWrite) {
    Board board;
    companions(board);
    board.write_users({patterned_user("Alpha", 10), patterned_user("Beta", 11), patterned_user("Gamma", 10)});
    board.write_config_10_to_20();
    set_modes(board.root(), false);
    // The run directory open to all: the log and the journal could be made.
    std::filesystem::permissions(board.root(), std::filesystem::perms::all);
    const std::vector<std::string> before = tree(board.root());
    const ToolRun dry_run = run_tool(board.root(), dry(true));
    const std::string path = board.users_path();
    Peer writer([&path](Peer&) {
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
        const int fd = ::open(path.c_str(), O_RDWR);
        return fd < 0 && errno == EACCES ? 0 : 11;
    });
    const int modes_bind = writer.join();
    const std::vector<std::string> after = tree(board.root());
    set_modes(board.root(), true);

    EXPECT_EQ(dry_run.status, 1) << dry_run.out;
    EXPECT_EQ(dry_run.out, kHeading + std::string("Unable to open: ") + board.dos_upper() + "\\SYSDAT1.DAT\n");
    EXPECT_EQ(dry_run.err, "kx_grd10: " + board.file("bbs/SYSDAT1.DAT") + ": Permission denied\n");
    EXPECT_EQ(after, before);
    EXPECT_EQ(modes_bind, 0) << "the user base could be opened for writing";
}

// Each record is read under a lock on its bytes: a node's write lock is
// waited for, with a notice on standard error, and the record is then
// read and listed.
TEST(DryRun, WaitsForANodesWriteLock) {
    Board board;
    companions(board);
    board.write_users({patterned_user("Alpha", 10), patterned_user("Beta", 10), patterned_user("Gamma", 11)});
    board.write_config_10_to_20();
    const std::string users = board.users();
    Peer node = node_holding(board.users_path(), 2, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    ToolProcess tool(board.root(), dry());
    // Held until the dry run is seen waiting for it.
    EXPECT_TRUE(tool.wait_until([](const ToolRun& r) { return r.err.find(" is locked by ") != std::string::npos; }));
    node.go();
    const ToolRun run = tool.finish();
    EXPECT_EQ(node.join(), 0);
    EXPECT_EQ(run.status, 0);
    // One line when the wait begins and one when it ends, the path whole.
    const std::string path = board.dos_upper() + "\\MWORK\\USERS.DAT";
    const std::string begun = "kx_grd10: Waiting: record 2 of " + path + " is locked by another process\n";
    ASSERT_EQ(run.err.substr(0, begun.size()), begun);
    EXPECT_TRUE(is_wait_end(run.err.substr(begun.size()), 2, path)) << run.err;
    EXPECT_NE(run.out.find("       2  Beta "), std::string::npos) << run.out;
    EXPECT_EQ(board.users(), users);
}

// The dry run's locks are read locks, as a read-only stream takes them:
// a node's read lock on the same record does not hold it up.
TEST(DryRun, SharesARecordWithANodesReadLock) {
    Board board;
    companions(board);
    board.write_users({patterned_user("Alpha", 10), patterned_user("Beta", 10)});
    board.write_config_10_to_20();
    Peer node = node_holding(board.users_path(), 2, F_RDLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    const ToolRun run = run_tool(board.root(), dry());
    node.go();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "") << "the dry run waited for a read lock";
    EXPECT_NE(run.out.find("2 of 2 users would change"), std::string::npos) << run.out;
    EXPECT_EQ(node.join(), 0);
}

}  // namespace
}  // namespace tool_test
