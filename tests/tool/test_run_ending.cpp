// What the sysop is told while and after the tool waits or stops: every
// wait on standard error, lines that say how a wait ended, the log's line on
// how a run ended, the lock check of a user who may only read, the limit of
// the user base's size, and the note for equal levels.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <kxboard/platform/dos.h>
#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"
#include <kxboard/board/hostfiles.h>
#include "tool/screen.h"
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace tool_test {
namespace {

using test_support::Peer;

RunOptions with_args(std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    return options;
}

std::string users_dos(const Board& board) { return board.dos_upper() + "\\MWORK\\USERS.DAT"; }

// ---------------------------------------------------------------- every wait speaks

// A node holds a record the option reads until the tool says on standard
// error that it waits for it; then the wait ends, and a line says so.
struct SpeakingCase {
    const char* title;
    std::vector<std::string> args;
    int record;  // the record the node holds
    std::function<void(Board&)> setup;
    bool upper_cased;  // the path named as the record files name it
};

class WaitSpeaks : public ::testing::TestWithParam<SpeakingCase> {};

TEST_P(WaitSpeaks, OnStandardErrorWhenItBeginsAndEnds) {
    const SpeakingCase& c = GetParam();
    Board board;
    board.write_users({patterned_user("Alpha", 10, 1), patterned_user("Beta", 10, 2), patterned_user("Gamma", 11, 3)});
    board.write_config_10_to_20();
    c.setup(board);
    Peer node = node_holding(board.users_path(), c.record, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    const std::string path = c.upper_cased ? users_dos(board) : board.dos() + "\\MWORK\\USERS.DAT";
    const std::string begun = "kx_grd10: Waiting: record " + std::to_string(c.record) + " of " + path +
                              " is locked by another process\n";
    ToolProcess tool(board.root(), with_args(c.args));
    const bool told = tool.wait_until([&begun](const ToolRun& run) { return run.err.find(begun) != std::string::npos; });
    node.go();
    const ToolRun run = tool.finish();
    EXPECT_EQ(node.join(), 0);
    ASSERT_TRUE(told) << "the wait was not told: " << run.out << run.err;
    EXPECT_EQ(run.status, 0) << run.out;
    ASSERT_EQ(run.err.substr(0, begun.size()), begun);
    EXPECT_TRUE(is_wait_end(run.err.substr(begun.size()), static_cast<std::size_t>(c.record), path))
        << run.err;
}

INSTANTIATE_TEST_SUITE_P(Options, WaitSpeaks,
                         ::testing::Values(SpeakingCase{"CheckLocks", {"--check-locks"}, 1, [](Board&) {}, false},
                                           SpeakingCase{"UndoDryRun", {"--undo", "-n"}, 2,
                                                        [](Board& board) {
                                                            ASSERT_EQ(run_tool(board.root()).status, 0);
                                                        },
                                                        true}),
                         [](const auto& info) { return std::string(info.param.title); });

// ---------------------------------------------------------------- a stop while waiting

// Stopped while it waits for a node's lock: standard error says so, and
// the log says how the run ended before its footer.
TEST(RunEnding, AStopWhileWaitingIsToldAndLogged) {
    Board board;
    std::vector<std::string> records;
    for (int n = 1; n <= 4; ++n) records.push_back(patterned_user("User " + std::to_string(n), 10, n));
    board.write_users(records);
    board.write_config_10_to_20();
    Peer node = node_holding(board.users_path(), 3, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    const std::string before = date_today();
    const std::string begun = "kx_grd10: Waiting: record 3 of " + users_dos(board) + " is locked by another process\n";
    ToolProcess tool(board.root(), RunOptions{});
    const bool told = tool.wait_until([&begun](const ToolRun& run) { return run.err.find(begun) != std::string::npos; });
    if (told) tool.signal(SIGTERM);
    const ToolRun run = tool.finish();
    node.go();
    EXPECT_EQ(node.join(), 0);
    ASSERT_TRUE(told) << run.out << run.err;
    EXPECT_EQ(run.status, 128 + SIGTERM);
    EXPECT_EQ(run.err, begun + "kx_grd10: Stopped while waiting for record 3 of " + users_dos(board) + "\n");
    EXPECT_EQ(run.out, "Stopped by signal 15: 2 of 4 user records visited\n");
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}),
              report("Test Board", "<DATE>",
                     {report_row("User 1", 10, 20), report_row("User 2", 10, 20),
                      "Stopped by signal 15 after 2 of 4 user records\r\n"}));
}

// ---------------------------------------------------------------- rounds of a wait, in this process

int g_pauses = 0;
void no_pause(unsigned) { ++g_pauses; }
std::vector<std::string> g_reported;
void keep_report(const char* format, ...) { g_reported.push_back(format); }

// A record a node holds through every round: each round's end says that
// the record is still locked and whether a fresh open follows.
TEST(RunEnding, EachRoundOfAWaitSaysWhatComesNext) {
    Board board;
    board.write_users({patterned_user("Alpha", 10, 1), patterned_user("Beta", 10, 2)});
    Peer node = node_holding(board.users_path(), 2, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    std::strcpy(SYSPATH, (board.dos() + "\\").c_str());
    dos::set_delay_hook(no_pause);
    const datafile_error_handler handler = datafile_error;
    datafile_error = keep_report;
    tell_lock_waits_on_stderr();
    ::testing::internal::CaptureStderr();
    users.open_standard();
    users.read(2);
    users.close();
    const std::string err = ::testing::internal::GetCapturedStderr();
    datafile_error = handler;
    dos::set_delay_hook(nullptr);
    node.go();
    EXPECT_EQ(node.join(), 0);
    EXPECT_EQ(g_reported, std::vector<std::string>{"Unable to read: %s (record 2 stayed locked by another process)"});

    const std::string path = users_dos(board);
    const std::string me = dos::program_name();
    const std::string begun = me + ": Waiting: record 2 of " + path + " is locked by another process\n";
    const std::vector<std::string> ends = {"; trying a fresh open (2 of 3)\n", "; trying a fresh open (3 of 3)\n",
                                           "; no fresh open is left (3 of 3 tried)\n"};
    std::size_t at = 0;
    for (const std::string& end : ends) {
        ASSERT_EQ(err.compare(at, begun.size(), begun), 0) << err;
        at += begun.size();
        const std::string head = me + ": Record 2 of " + path + " still locked after ";
        ASSERT_EQ(err.compare(at, head.size(), head), 0) << err;
        at += head.size();
        const std::size_t digits = err.find_first_not_of("0123456789", at);
        ASSERT_NE(digits, at) << err;
        ASSERT_EQ(err.compare(digits, 2 + end.size(), " s" + end), 0) << err;
        at = digits + 2 + end.size();
    }
    EXPECT_EQ(at, err.size()) << err;
}

// ---------------------------------------------------------------- the lock check, read-only

// A user who may only read USERS.DAT: the check holds a read lock and tries
// an exclusive one from the second process, which is refused on the local
// disk: locks work, status 0, and the check says what it tested.
TEST(RunEnding, TheLockCheckOfAUserWhoMayOnlyReadFindsLocksWork) {
    Board board;
    board.write_users({patterned_user("Alpha", 10, 1)});
    board.write_config_10_to_20();
    if (!give_to_unprivileged(board.root())) GTEST_SKIP() << "needs root to hand the board to another user";
    std::filesystem::permissions(board.users_path(), std::filesystem::perms::owner_read);
    RunOptions options = with_args({"--check-locks"});
    options.unprivileged = true;
    const ToolRun run = run_tool(board.root(), options);
    EXPECT_EQ(run.status, 0) << run.out;
    // Last, who else holds the board's files: none, where this user, not
    // root, cannot see the processes of other accounts, which are counted.
    const std::size_t last = run.out.rfind('\n', run.out.size() - 2) + 1;
    EXPECT_TRUE(std::regex_match(run.out.substr(last),
                                 std::regex("No other process has the board's files open\\.\n|"
                                            "No other process seen has the board's files open; the open files of "
                                            "[0-9]+ other process(es)? could not be seen: that needs their "
                                            "accounts' rights or root's\\.\n")))
        << run.out;
    EXPECT_EQ(run.out.substr(0, last),
              "Checking record locks on " + board.dos() + "\\MWORK\\USERS.DAT\n"
              "Lock kind: open-file-description locks (F_OFD_SETLK)\n"
              "This user may only read the file: the check holds a read lock, as a dry run takes it, and tries an\n"
              "exclusive lock, as a writing node takes it, from the second process.\n"
              "Record 1 is read-locked by this process.\n"
              "A second process with its own open is refused an exclusive lock on record 1: locks work on this file"
              " system.\n");
    EXPECT_EQ(run.err, "");
}

// ---------------------------------------------------------------- 2 GiB

// A user base of 2 GiB (2,097,152 records): the run, the dry run and the
// undo's dry run name the limit, and nothing is changed.
TEST(RunEnding, AUserBaseOfTwoGibibytesIsNamedWithTheLimit) {
    Board board;
    board.write_users({patterned_user("Alpha", 10, 1), patterned_user("Beta", 11, 2)});
    board.write_config_10_to_20();
    ASSERT_EQ(run_tool(board.root()).status, 0);  // a journal for the undo's dry run
    std::filesystem::resize_file(board.users_path(), std::uintmax_t{2097152} * 1024);
    const std::string limit = "Unable to read: " + users_dos(board) +
                              " (the file is 2 GiB or more; at most 2097151 records of 1024 bytes can be read)\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{}, {"--dry-run"}, {"--undo", "--dry-run"}}) {
        const std::string name = args.empty() ? "run" : args[0] + (args.size() > 1 ? " " + args[1] : "");
        const ToolRun run = run_tool(board.root(), with_args(args));
        EXPECT_EQ(run.status, 1) << name;
        ASSERT_GE(run.out.size(), limit.size()) << name << ": " << run.out;
        EXPECT_EQ(run.out.substr(run.out.size() - limit.size()), limit) << name;
    }
    std::ifstream file(board.users_path(), std::ios::binary);
    std::string first(2048, '\0');
    file.read(first.data(), static_cast<std::streamsize>(first.size()));
    EXPECT_EQ(level_of(record_at(first, 1)), 20);  // from the run before it grew
    EXPECT_EQ(level_of(record_at(first, 2)), 11);
}

// ---------------------------------------------------------------- equal levels

// Old level equal to the new: the dry run and the run say that such a run
// only prepares the records; the run still does so.
TEST(RunEnding, EqualLevelsAreSaidToOnlyPrepareTheRecords) {
    Board board;
    const std::vector<std::string> records = {patterned_user("Alpha", 10, 1), patterned_user("Beta", 11, 2)};
    board.write_users(records);
    board.write_config(board.dos(), "10", "10");
    const std::string note =
        "Old and new level are both 10: no level changes; the users at it only have their records prepared"
        " (flag bits 10 to 79 and the reserved tail cleared).\n";
    const ToolRun dry = run_tool(board.root(), with_args({"--dry-run"}));
    EXPECT_EQ(dry.status, 0);
    EXPECT_NE(dry.out.find(note), std::string::npos) << dry.out;
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, note);
    EXPECT_EQ(record_at(board.users(), 1), changed_record(records[0], 10));
    EXPECT_EQ(record_at(board.users(), 2), records[1]);
}

}  // namespace
}  // namespace tool_test
