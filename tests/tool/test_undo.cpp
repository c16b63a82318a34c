// kx_grd10 --undo end to end: the journal a run writes beside the log, the
// undo of the last run not undone, left alone where a record moved since,
// safe to stop and to repeat, and its dry run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/run.h"
#include "tests/tool/terminal.h"

namespace tool_test {
namespace {

using test_support::Peer;

RunOptions with_args(std::vector<std::string> args, bool on_terminal = false) {
    RunOptions options;
    options.args = std::move(args);
    options.on_terminal = on_terminal;
    return options;
}

ToolRun undo(const Board& board) { return run_tool(board.root(), with_args({"--undo"})); }

std::string journal(const Board& board) {
    const std::string path = board.file("KX_GRD10.UND");
    return test_support::exists(path) ? test_support::read_file(path) : "";
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// Users at 10, one at 11; every byte a pattern, so that the flag bits and
// the reserved tail the run clears are not zero. Names that a line of DOS
// text could not hold as they are: a backslash, a tab, a Ctrl-Z.
std::vector<std::string> sample_users() {
    return {patterned_user("Alpha", 10, 1), patterned_user("Back\\Slash", 10, 2), patterned_user("At Eleven", 11, 3),
            patterned_user("Tab\tCtrl\x1AZ", 10, 4), patterned_user("Epsilon", 10, 5)};
}

// users written on board and a first run over them, 10 to 20: the user
// base as it was before that run, and the run's status.
struct FirstRun {
    std::string before;
    int status = -1;
};
FirstRun first_run(Board& board, const std::vector<std::string>& users) {
    board.write_users(users);
    board.write_config(board.dos(), "10", "20");
    FirstRun first;
    first.before = board.users();
    first.status = run_tool(board.root()).status;
    return first;
}

// Two runs, 10 to 20 and then 20 to 30; the first undo gives back the
// board as the second run found it, the second the board as it was before
// either, byte for byte; a third finds nothing left to undo.
TEST(Undo, RevertsTheLastRunsInTurnByteForByte) {
    Board board;
    const std::vector<std::string> users = sample_users();
    const FirstRun first = first_run(board, users);
    const std::string& original = first.before;
    ASSERT_EQ(first.status, 0);
    const std::string after_first = board.users();
    ASSERT_NE(after_first, original);
    board.write_config(board.dos(), "20", "30");
    ASSERT_EQ(run_tool(board.root()).status, 0);
    ASSERT_EQ(level_of(record_at(board.users(), 1)), 30);

    const std::string log_before = board.log();
    ToolRun run = undo(board);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(board.users(), after_first);
    const std::string undo_report = board.log().substr(log_before.size());
    EXPECT_NE(undo_report.find("Undo of run 2 of "), std::string::npos) << undo_report;
    EXPECT_NE(undo_report.find(report_row("Alpha", 30, 20)), std::string::npos) << undo_report;
    EXPECT_NE(undo_report.find(report_row("Back\\Slash", 30, 20)), std::string::npos) << undo_report;
    EXPECT_EQ(occurrences(undo_report, "\r\n"), 9u + 4u) << undo_report;  // the heading, its note and four rows

    run = undo(board);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(board.users(), original);

    const std::string text = journal(board);
    EXPECT_EQ(occurrences(text, "\r\n"), occurrences(text, "\n")) << "not DOS text";
    EXPECT_EQ(text.compare(0, 8, "run 1 20"), 0) << text;
    EXPECT_NE(text.find(" from 10 to 20 in " + board.dos() + "\\\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("record 2 was 10 now 20 keep "), std::string::npos) << text;
    EXPECT_NE(text.find(" name Back\\x5cSlash\r\n"), std::string::npos) << text;
    EXPECT_EQ(occurrences(text, "\r\nundone 2 "), 1u) << text;
    EXPECT_EQ(occurrences(text, "\r\nundone 1 "), 1u) << text;

    const std::string users_now = board.users(), journal_now = text;
    run = undo(board);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "No run to undo in KX_GRD10.UND.\n");
    EXPECT_EQ(board.users(), users_now);
    EXPECT_EQ(journal(board), journal_now);
}

// A record whose level, name or cleared bytes moved since the run is left
// as it is and listed; the rest are restored.
TEST(Undo, LeavesARecordChangedSinceAloneAndListsIt) {
    Board board;
    const std::vector<std::string> users = sample_users();
    ASSERT_EQ(first_run(board, users).status, 0);
    std::vector<std::string> now;
    for (std::size_t n = 1; n <= users.size(); ++n) now.push_back(record_at(board.users(), n));
    now[0][408] = 40;                  // Alpha: another level since
    now[1].replace(0, 5, "Other");     // record 2: another user
    now[4][500] = 'x';                 // Epsilon: the reserved tail written since
    board.write_users(now);

    const std::string log_before = board.log();
    const ToolRun run = undo(board);
    EXPECT_EQ(run.status, 0);
    const std::string listed = "Left alone, changed since the run: record 1 (Alpha), level 40\n"
                               "Left alone, changed since the run: record 2 (Back\\Slash), level 20\n"
                               "Left alone, changed since the run: record 5 (Epsilon), level 20\n";
    EXPECT_EQ(run.out, listed);
    const std::string after = board.users();
    for (const std::size_t n : {1u, 2u, 3u, 5u}) EXPECT_EQ(record_at(after, n), now[n - 1]) << n;
    EXPECT_EQ(record_at(after, 4), users[3]);
    const std::string undo_report = board.log().substr(log_before.size());
    EXPECT_NE(undo_report.find(report_row("Tab\\x09Ctrl\\x1AZ", 20, 10)), std::string::npos) << undo_report;
    EXPECT_NE(undo_report.find("record 5 (Epsilon), level 20\r\n*****"), std::string::npos) << undo_report;
    EXPECT_EQ(occurrences(journal(board), "undone 1 "), 1u);
}

// An undo stopped while it waits for a record has restored the records
// before it, reported them and not marked the run undone; run again, it
// restores the rest, passing over those already restored.
TEST(Undo, StoppedAndRepeatedRestoresEveryRecordOnce) {
    Board board;
    const std::vector<std::string> users = sample_users();
    const FirstRun first = first_run(board, users);
    const std::string& original = first.before;
    ASSERT_EQ(first.status, 0);

    Peer node = node_holding(board.users_path(), 4, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    ToolProcess tool(board.root(), with_args({"--undo"}, true));
    ASSERT_TRUE(tool.wait_for_lock_wait());
    tool.signal(SIGTERM);
    ToolRun run = tool.finish();
    node.go();
    EXPECT_EQ(node.join(), 0);
    EXPECT_EQ(run.status, 128 + SIGTERM);
    EXPECT_EQ(run.out, "Stopped by signal 15: 2 of 4 user records visited\n");
    const std::string stopped = board.users();
    EXPECT_EQ(record_at(stopped, 1), users[0]);
    EXPECT_EQ(record_at(stopped, 2), users[1]);
    EXPECT_EQ(record_at(stopped, 4), changed_record(users[3], 20));
    EXPECT_EQ(journal(board).find("undone"), std::string::npos);

    const std::string log_before = board.log();
    run = undo(board);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(board.users(), original);
    const std::string second = board.log().substr(log_before.size());
    EXPECT_EQ(second.find("Alpha"), std::string::npos) << "restored twice: " << second;
    EXPECT_NE(second.find(report_row("Epsilon", 20, 10)), std::string::npos) << second;
    EXPECT_EQ(occurrences(journal(board), "undone 1 "), 1u);
}

// The dry run lists what the undo would do and changes no byte anywhere.
TEST(Undo, DryRunListsAndWritesNothing) {
    Board board;
    ASSERT_EQ(first_run(board, sample_users()).status, 0);
    std::string changed_since = record_at(board.users(), 5);
    changed_since[408] = 40;
    board.write_users(board.users().substr(0, 4 * kUserSize) + changed_since);
    const std::vector<std::string> files = tree(board.root());
    const std::string users = board.users(), log = board.log(), text = journal(board);

    for (const auto& args : {std::vector<std::string>{"--undo", "--dry-run"}, std::vector<std::string>{"-n", "--undo"}}) {
        const ToolRun run = run_tool(board.root(), with_args(args));
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_NE(run.out.find("Undo of run 1 of "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Would restore: record 1 (Alpha) from level 20 to level 10\n"), std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("Would restore: record 4 (Tab\\x09Ctrl\\x1AZ) from level 20 to level 10\n"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("Left alone, changed since the run: record 5 (Epsilon), level 40\n"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find("3 of 4 records of run 1 would be restored.\n"), std::string::npos) << run.out;
        EXPECT_EQ(board.users(), users);
        EXPECT_EQ(board.log(), log);
        EXPECT_EQ(journal(board), text);
        EXPECT_EQ(tree(board.root()), files);
    }
}

// A journal that cannot be opened stops the run before any user changes.
TEST(Journal, ThatCannotBeOpenedStopsTheRunFirst) {
    Board board;
    board.write_users(sample_users());
    board.write_config(board.dos(), "10", "20");
    const std::string users = board.users();
    test_support::make_dir(board.file("KX_GRD10.UND"));
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Can't open KX_GRD10.UND!\n");
    EXPECT_EQ(board.users(), users);
}

// A record whose journal line cannot be written is not changed: the run
// stops there, with the records before it changed and reported.
TEST(Journal, ARecordNotJournalledIsNotChanged) {
    Board board;
    const std::vector<std::string> users = sample_users();
    board.write_users(users);
    board.write_config(board.dos(), "10", "20");
    std::string earlier;
    while (earlier.size() < 100000) earlier += "an earlier note\r\n";
    test_support::write_file(board.file("KX_GRD10.UND"), earlier);
    // Room for the run's line and one record line, not two.
    const rlim_t limit = earlier.size() + 1700;
    RunOptions options;
    options.in_child = [limit] { limit_file_size(limit); };
    const std::string before = date_today();
    const ToolRun run = run_tool(board.root(), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Can't write KX_GRD10.UND!\n");
    const std::string after = board.users();
    EXPECT_EQ(record_at(after, 1), changed_record(users[0], 20));
    for (std::size_t n = 2; n <= users.size(); ++n) EXPECT_EQ(record_at(after, n), users[n - 1]) << n;
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}),
              report("Test Board", "<DATE>", {report_row("Alpha", 10, 20)}));
}

}  // namespace
}  // namespace tool_test
