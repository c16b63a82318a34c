// kx_grd10 --undo end to end: the journal a run writes beside the log, the
// undo of the last run not undone, left alone where a record moved since,
// safe to stop and to repeat, and its dry run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"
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
    board.write_config_10_to_20();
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
    board.write_config_10_to_20();
    const std::string users = board.users();
    test_support::make_dir(board.file("KX_GRD10.UND"));
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Can't open KX_GRD10.UND!\n");
    EXPECT_EQ(board.users(), users);
}

// A record whose journal line cannot be written is not changed: the run
// stops there, with the records before it changed and reported. The lines
// of a plan of changes go out together: 700 users to change make a first
// plan of 512 (four blocks), which fits, and a second that does not.
TEST(Journal, ARecordNotJournalledIsNotChanged) {
    std::vector<std::string> users;
    for (int n = 1; n <= 700; ++n) users.push_back(patterned_user("At Ten " + std::to_string(n), 10, n));
    std::string earlier;
    while (earlier.size() < 100000) earlier += "an earlier note\r\n";
    // The first plan's write, as a run with room makes it: the run's line
    // and 512 record lines.
    std::size_t first_plan = 0;
    {
        Board twin;
        twin.write_users(users);
        twin.write_config_10_to_20();
        ASSERT_EQ(run_tool(twin.root()).status, 0);
        const std::string text = journal(twin);
        for (int line = 0; line < 513; ++line) first_plan = text.find('\n', first_plan) + 1;
    }
    Board board;
    board.write_users(users);
    board.write_config_10_to_20();
    test_support::write_file(board.file("KX_GRD10.UND"), earlier);
    // Room for the first plan and part of one more line.
    const rlim_t limit = earlier.size() + first_plan + 100;
    RunOptions options;
    options.in_child = [limit] { limit_file_size(limit); };
    const std::string before = date_today();
    const ToolRun run = run_tool(board.root(), options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Can't write KX_GRD10.UND!\n");
    EXPECT_NE(run.err.find("KX_GRD10.UND: File too large"), std::string::npos) << run.err;
    const std::string after = board.users();
    std::vector<std::string> rows;
    for (std::size_t n = 1; n <= users.size(); ++n) {
        if (n <= 512) {
            EXPECT_EQ(record_at(after, n), changed_record(users[n - 1], 20)) << n;
            rows.push_back(report_row("At Ten " + std::to_string(n), 10, 20));
        } else {
            EXPECT_EQ(record_at(after, n), users[n - 1]) << n;
        }
    }
    rows.push_back("Stopped: Can't write KX_GRD10.UND!\r\n");
    EXPECT_EQ(mask_dates(board.log(), {before, date_today()}), report("Test Board", "<DATE>", rows));
}

// ---------------------------------------------------------------- the journal's lines

// The journal's lines, each with its line end.
std::vector<std::string> journal_lines(const Board& board) {
    std::vector<std::string> lines;
    const std::string text = journal(board);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        const std::size_t next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(at, next - at));
        at = next;
    }
    return lines;
}

void write_journal_lines(const Board& board, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line;
    test_support::write_file(board.file("KX_GRD10.UND"), text);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

RunOptions undo_dry() { return with_args({"--undo", "-n"}); }

// A name whose bytes all need escapes makes a line four times as long as
// its field; with a reserved tail that is not zero it is still written
// whole, and both records come back.
TEST(Journal, ALineOfALongEscapedNameIsWholeAndBothRecordsComeBack) {
    Board board;
    const std::vector<std::string> users = {patterned_user(std::string(200, '\\'), 10, 7),
                                            patterned_user("Next User", 10, 8)};
    ASSERT_NE(users[0].substr(468), std::string(kUserSize - 468, '\0'));
    const FirstRun first = first_run(board, users);
    ASSERT_EQ(first.status, 0);
    const std::vector<std::string> lines = journal_lines(board);
    ASSERT_EQ(lines.size(), 4u) << journal(board);
    for (const std::string& line : lines) EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    EXPECT_EQ(lines[1].compare(0, 9, "record 1 "), 0);
    EXPECT_EQ(occurrences(lines[1], "\\x5c"), 200u);
    EXPECT_EQ(lines[2].compare(0, 9, "record 2 "), 0);
    EXPECT_EQ(lines[3].compare(0, 8, "ended 1 "), 0);

    const ToolRun run = undo(board);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(board.users(), first.before);
}

// The run's last record line cut short (a full disk, a kill): the record
// in hand is judged by its bytes. Its write not made, it is passed over;
// made, it is restored when the line still holds its kept bytes, and else
// named, the run left to be undone. Cut before its number, the line is
// passed over only while no record after the last whole line's is as the
// run leaves one. Every append starts a line of its own.
struct CutCase {
    const char* title;
    std::function<std::string(const std::string& line)> cut;  // what is left of record 5's line
    bool written;         // the run wrote record 5 back
    bool restored;        // the undo gives back record 5
    int status;
    const char* named = "";  // what the undo says of the line
};

std::string keep_of(const std::string& line) { return line.substr(0, line.find(" keep ") + 6); }

TEST(Journal, ACutLastLineIsJudgedByTheRecordsBytes) {
    const CutCase cases[] = {
        {"in the name, not written", [](const std::string& l) { return l.substr(0, l.find(" name ") + 9); }, false,
         true, 0},
        {"in the kept bytes, not written", [](const std::string& l) { return keep_of(l) + l.substr(keep_of(l).size(), 9); },
         false, true, 0},
        {"after the record number, not written", [](const std::string&) { return std::string("record 5 w"); }, false,
         true, 0},
        {"in the name, written", [](const std::string& l) { return l.substr(0, l.find(" name ") + 9); }, true, true,
         0},
        {"before the line feed, written", [](const std::string& l) { return l.substr(0, l.size() - 1); }, true, true,
         0},
        {"in the kept bytes, written", [](const std::string& l) { return keep_of(l) + l.substr(keep_of(l).size(), 9); },
         true, false, 1,
         "Line 5 of KX_GRD10.UND was cut short: record 5 (Epsilon), level 20, cannot be restored from it: "
         "the run is not marked undone\n"},
        {"before the record number, written", [](const std::string&) { return std::string("record "); }, true, false,
         1, "Line 5 of KX_GRD10.UND was cut short before its record number: the run is not marked undone\n"},
        // A kill in a journal write of many pages: no record after the last
        // whole line is as the run leaves one, so the cut line's was not written.
        {"before the record number, not written", [](const std::string&) { return std::string("record "); }, false,
         true, 0},
        {"in the word record, not written", [](const std::string&) { return std::string("rec"); }, false, true, 0},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.title);
        Board board;
        const std::vector<std::string> users = sample_users();
        const FirstRun first = first_run(board, users);
        ASSERT_EQ(first.status, 0);
        std::vector<std::string> lines = journal_lines(board);
        // Cut by a crash: the run's end was never marked.
        ASSERT_EQ(lines.size(), 6u);
        ASSERT_EQ(lines[5].compare(0, 8, "ended 1 "), 0);
        lines.pop_back();
        ASSERT_EQ(lines[4].compare(0, 9, "record 5 "), 0);
        lines[4] = c.cut(lines[4]);
        write_journal_lines(board, lines);
        std::vector<std::string> now;
        for (std::size_t n = 1; n <= users.size(); ++n) now.push_back(record_at(board.users(), n));
        if (!c.written) now[4] = users[4];
        board.write_users(now);
        const std::string cut_text = journal(board);
        RunOptions dry;
        dry.args = {"--undo", "--dry-run"};
        const ToolRun dry_run = run_tool(board.root(), dry);
        EXPECT_EQ(dry_run.status, c.status) << "the dry run: " << dry_run.out;

        for (int round = 0; round < 2; ++round) {
            const ToolRun run = undo(board);
            EXPECT_EQ(run.status, c.status) << run.out;
            const std::string after = board.users();
            for (const std::size_t n : {1u, 2u, 3u, 4u}) EXPECT_EQ(record_at(after, n), users[n - 1]) << n;
            EXPECT_EQ(record_at(after, 5), c.restored ? users[4] : now[4]);
            if (c.status == 0) {
                EXPECT_EQ(run.out, "");
                // The mark on a line of its own, after the cut line ended.
                const std::string text = journal(board);
                EXPECT_EQ(text.compare(0, cut_text.size(), cut_text), 0);
                const std::string added = text.substr(cut_text.size());
                const std::string ending = cut_text.back() == '\r' ? "\n" : "\r\n";
                EXPECT_EQ(added.compare(0, ending.size() + 9, ending + "undone 1 "), 0) << added;
                EXPECT_EQ(undo(board).out, "No run to undo in KX_GRD10.UND.\n");
                break;
            }
            EXPECT_EQ(run.out, c.named) << run.out;
            EXPECT_EQ(journal(board), cut_text) << "the run was marked undone";
        }
    }
}

// After a cut last line, the next run's line starts a line of its own and
// takes the number after the cut run's; both runs are undone in turn.
TEST(Journal, ARunAfterACutLastLineNumbersOnFromAFreshLine) {
    Board board;
    const std::vector<std::string> users = sample_users();
    const FirstRun first = first_run(board, users);
    ASSERT_EQ(first.status, 0);
    std::vector<std::string> lines = journal_lines(board);
    ASSERT_EQ(lines.size(), 6u);
    lines.pop_back();  // the run's end, never marked
    lines[4] = keep_of(lines[4]) + "0c";  // record 5's line, cut before its write-back
    write_journal_lines(board, lines);
    std::vector<std::string> now;
    for (std::size_t n = 1; n <= 4; ++n) now.push_back(record_at(board.users(), n));
    now.push_back(users[4]);
    board.write_users(now);
    const std::string after_first = board.users();

    board.write_config(board.dos(), "20", "30");
    ASSERT_EQ(run_tool(board.root()).status, 0);
    // The cut line ended, the first run (its report whole in the log)
    // marked ended, then the second run's line.
    const std::string text = journal(board);
    const std::size_t ended = text.find(lines[4] + "\r\nended 1 ");
    EXPECT_NE(ended, std::string::npos) << text;
    EXPECT_EQ(text.find("\r\nrun 2 "), text.find("\r\n", ended + lines[4].size() + 2)) << text;
    EXPECT_EQ(occurrences(text, "run "), 2u) << text;

    ToolRun run = undo(board);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(board.users(), after_first);
    run = undo(board);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(board.users(), first.before);
}

// A Ctrl-Z at the end of the journal (as some editors save one) is a byte
// like any other: the runs after it are read, numbered on and undone.
TEST(Journal, ACtrlZHidesNoLaterRun) {
    Board board;
    const FirstRun first = first_run(board, sample_users());
    ASSERT_EQ(first.status, 0);
    const std::string after_first = board.users();
    test_support::write_file(board.file("KX_GRD10.UND"), journal(board) + "\x1A");
    board.write_config(board.dos(), "20", "30");
    ASSERT_EQ(run_tool(board.root()).status, 0);
    const std::string text = journal(board);
    EXPECT_NE(text.find("\x1A\r\nrun 2 "), std::string::npos) << text;
    board.write_config(board.dos(), "30", "40");
    ASSERT_EQ(run_tool(board.root()).status, 0);
    EXPECT_NE(journal(board).find("\r\nrun 3 "), std::string::npos) << journal(board);

    ToolRun run = undo(board);
    EXPECT_EQ(run.status, 0) << run.out;
    run = undo(board);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(board.users(), after_first);
}

// A line of the run that cannot be read, numbers out of range included,
// stops the undo before any change, naming the line; the dry run says the
// same.
TEST(Journal, ALineThatCannotBeReadStopsTheUndoFirst) {
    struct Damage {
        const char* title;
        std::function<std::string(const std::string& line)> damage;  // of record 2's line
        const char* why = nullptr;  // the reason given, where the case pins it
    };
    const auto hex_at = [](const std::string& l) { return l.find(" keep ") + 6; };
    const Damage cases[] = {
        {"kept bytes not hex", [&](const std::string& l) { return l.substr(0, hex_at(l)) + "zz" + l.substr(hex_at(l) + 2); }},
        {"kept bytes of odd length", [&](const std::string& l) { return replaced(l, " name ", "0 name "); }},
        {"a sign before the level", [](const std::string& l) { return replaced(l, " was 10 ", " was +10 "); }},
        {"a level in hex", [](const std::string& l) { return replaced(l, " now 20 ", " now 0x14 "); }},
        {"a record beyond 32 bits", [](const std::string& l) { return replaced(l, "record 2 ", "record 4294967298 "); }},
        {"a level beyond 16 bits", [](const std::string& l) { return replaced(l, " was 10 ", " was 65546 "); }},
        {"a record 0", [](const std::string& l) { return replaced(l, "record 2 ", "record 0 "); }},
        {"a backslash that is no escape", [](const std::string& l) { return replaced(l, "\\x5c", "\\q5c"); }},
        {"no name", [](const std::string& l) { return l.substr(0, l.find(" name ")) + "\r\n"; }},
        {"another line", [](const std::string&) { return std::string("a note\r\n"); }},
        {"a line of 5000 bytes",
         [](const std::string& l) { return l.substr(0, l.size() - 2) + std::string(5000 - l.size(), 'n') + "\r\n"; },
         "it is longer than any line the tool writes"},
    };
    for (const Damage& c : cases) {
        SCOPED_TRACE(c.title);
        Board board;
        ASSERT_EQ(first_run(board, sample_users()).status, 0);
        std::vector<std::string> lines = journal_lines(board);
        ASSERT_EQ(lines[2].compare(0, 9, "record 2 "), 0);
        lines[2] = c.damage(lines[2]);
        write_journal_lines(board, lines);
        const std::string users = board.users(), log = board.log(), text = journal(board);
        for (const RunOptions& options : {with_args({"--undo"}), undo_dry()}) {
            const ToolRun run = run_tool(board.root(), options);
            EXPECT_EQ(run.status, 1) << run.out;
            EXPECT_EQ(run.out.compare(0, 39, "Line 3 of KX_GRD10.UND cannot be read: "), 0) << run.out;
            if (c.why != nullptr) {
                EXPECT_EQ(run.out, std::string("Line 3 of KX_GRD10.UND cannot be read: ") + c.why + "\n");
            }
            EXPECT_EQ(occurrences(run.out, "\n"), 1u) << run.out;
            EXPECT_EQ(board.users(), users);
            EXPECT_EQ(board.log(), log);
            EXPECT_EQ(journal(board), text);
        }
    }
}

// The next run takes one more than the highest number, even in a journal
// whose first runs were cut away; an undo takes only the lines of its run.
// A number's leading zeros count for nothing, however many run past the
// start of the line the reader looks at first.
TEST(Journal, RunNumbersFollowTheHighestAndAnUndoTakesOnlyItsRun) {
    for (const std::string& zeros : {std::string(), std::string(1, '0'), std::string(100, '0')}) {
        SCOPED_TRACE(zeros.size());
        Board board;
        const FirstRun first = first_run(board, sample_users());
        ASSERT_EQ(first.status, 0);
        const std::string after_first = board.users();
        // As though runs 1 and 2 had been cut from the journal's start.
        test_support::write_file(board.file("KX_GRD10.UND"), replaced(journal(board), "run 1 ", "run " + zeros + "3 "));
        board.write_config(board.dos(), "20", "30");
        ASSERT_EQ(run_tool(board.root()).status, 0);
        EXPECT_EQ(occurrences(journal(board), "\r\nrun 4 "), 1u) << journal(board);

        const std::string log_before = board.log();
        ToolRun run = undo(board);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(board.users(), after_first);
        EXPECT_NE(board.log().find("Undo of run 4 of ", log_before.size()), std::string::npos);
        run = undo(board);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(board.users(), first.before);
        // Both marked undone: a third finds nothing to undo.
        run = undo(board);
        EXPECT_NE(run.status, 0) << run.out;
        EXPECT_EQ(board.users(), first.before);
    }
}

// A run line starting exactly 64 KiB before the journal's end, where the
// reader loads the bytes before it a chunk at a time, its number's zeros
// running on past the part of the line the reader looks at first: its
// number is still read, both for the next run's number and for an undone
// line that marks it.
TEST(Journal, ARunLineAtAChunkBoundaryKeepsItsNumber) {
    for (const bool marked_undone : {false, true}) {
        SCOPED_TRACE(marked_undone ? "an undone line marks it" : "a run after it");
        Board board;
        const FirstRun first = first_run(board, sample_users());
        ASSERT_EQ(first.status, 0);
        const std::string after_first = board.users();
        const std::string undone = marked_undone ? "undone 3 2026-12-24 06:50:00\r\n" : "";
        const std::string lines = replaced(journal(board), "run 1 ", "run 3 ") + undone;
        ASSERT_LT(lines.size(), 65536u);
        // The zeros make the run line and every line after it 64 KiB.
        const std::string run = replaced(lines, "run 3 ", "run " + std::string(65536 - lines.size(), '0') + "3 ");
        ASSERT_EQ(run.size(), 65536u);
        test_support::write_file(board.file("KX_GRD10.UND"), "a note before the first run\r\n" + run);
        if (marked_undone) {
            const ToolRun undo_run = undo(board);
            EXPECT_EQ(undo_run.status, 1) << undo_run.out;
            EXPECT_EQ(undo_run.out, "No run to undo in KX_GRD10.UND.\n");
            EXPECT_EQ(board.users(), after_first);
        } else {
            board.write_config(board.dos(), "20", "30");
            ASSERT_EQ(run_tool(board.root()).status, 0);
            EXPECT_EQ(occurrences(journal(board), "\r\nrun 4 "), 1u) << journal(board).substr(65500);
        }
    }
}

// A journal whose last run has the highest number a run line may hold
// takes no further run: the run stops before any change, the journal as
// it was, and the message names the limit and what to do.
TEST(Journal, AfterTheHighestRunNumberNoRunIsMade) {
    Board board;
    const FirstRun first = first_run(board, sample_users());
    ASSERT_EQ(first.status, 0);
    test_support::write_file(board.file("KX_GRD10.UND"), replaced(journal(board), "run 1 ", "run 2147483647 "));
    board.write_config(board.dos(), "20", "30");
    const std::string users = board.users(), text = journal(board);
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.out, "Can't open KX_GRD10.UND! Its last run is number 2147483647, the highest a journal may number:"
                       " move it aside and run again.\n");
    EXPECT_EQ(board.users(), users);
    EXPECT_EQ(journal(board), text);
}

// A run line alone (its run changed nothing: a write after the line failed,
// or nothing was at the old level) is passed over: the undo takes the run
// before it.
TEST(Journal, ARunLineAloneIsPassedOverByTheUndo) {
    Board board;
    const FirstRun first = first_run(board, sample_users());
    ASSERT_EQ(first.status, 0);
    test_support::write_file(board.file("KX_GRD10.UND"),
                             journal(board) + "run 2 2026-12-24 06:40:12 from 20 to 30 in " + board.dos() + "\\\r\n");
    const std::string log_before = board.log();
    const ToolRun run = undo(board);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(board.users(), first.before);
    EXPECT_NE(board.log().find("Undo of run 1 of ", log_before.size()), std::string::npos) << board.log();
}

// Levels at both ends of 16 bits, and a name holding DEL (0x7F), which a
// line of DOS text must hold escaped: each run is undone byte for byte.
TEST(Journal, RunsToTheEndsOfTheLevelsAndANameWithDelAreUndone) {
    struct Case {
        const char* from;
        const char* to;
    };
    for (const Case c : {Case{"10", "32767"}, Case{"-32768", "5"}}) {
        SCOPED_TRACE(std::string(c.from) + " to " + c.to);
        Board board;
        const auto from = static_cast<std::int16_t>(std::stoi(c.from));
        const std::vector<std::string> users = {patterned_user("Del\x7F" "Name", from, 1),
                                                patterned_user("Plain", from, 2)};
        board.write_users(users);
        board.write_config(board.dos(), c.from, c.to);
        const std::string before = board.users();
        const ToolRun run = run_tool(board.root());
        ASSERT_EQ(run.status, 0) << run.out;
        ASSERT_EQ(level_of(record_at(board.users(), 1)), std::stoi(c.to));
        const ToolRun undo_run = undo(board);
        EXPECT_EQ(undo_run.status, 0) << undo_run.out;
        EXPECT_EQ(undo_run.out, "");
        EXPECT_EQ(board.users(), before);
    }
}

// The run's system directory is read back as written, leading blank
// included; an undo on another board than KX_GRD10.CFG names is refused.
TEST(Journal, TheUndoIsOnTheRunsOwnBoardAndOnlyTheConfiguredOne) {
    Board board;
    const std::vector<std::string> users = sample_users();
    board.write_users(users);
    const std::string original = board.users();
    namespace fs = std::filesystem;
    fs::copy(board.file("bbs"), board.file(" bbs"), fs::copy_options::recursive);
    board.write_config(" bbs", "10", "20");
    ASSERT_EQ(run_tool(board.root()).status, 0);
    const std::string blank_users = board.file(" bbs/MWORK/USERS.DAT");
    const std::string changed = test_support::read_file(blank_users);
    ASSERT_NE(changed, original);
    ASSERT_EQ(board.users(), original);

    board.write_config("bbs", "10", "20");
    for (const RunOptions& options : {with_args({"--undo"}), undo_dry()}) {
        const ToolRun run = run_tool(board.root(), options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "KX_GRD10.UND's run 1 was on \" bbs\\\", KX_GRD10.CFG names \"bbs\\\": nothing was undone.\n");
        EXPECT_EQ(test_support::read_file(blank_users), changed);
        EXPECT_EQ(board.users(), original);
        EXPECT_EQ(journal(board).find("undone"), std::string::npos);
    }
    board.write_config(" bbs", "10", "20");
    const ToolRun run = undo(board);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(test_support::read_file(blank_users), original);
    EXPECT_EQ(board.users(), original);
}

// A node's change since the run to bits the run never touched (flag bits
// 0 to 9) stays; the rest is restored.
TEST(Undo, KeepsWhatANodeChangedSinceOutsideTheRunsBits) {
    Board board;
    const std::vector<std::string> users = sample_users();
    ASSERT_EQ(first_run(board, users).status, 0);
    std::vector<std::string> now;
    for (std::size_t n = 1; n <= users.size(); ++n) now.push_back(record_at(board.users(), n));
    now[0][458] = static_cast<char>(now[0][458] ^ 0x08);  // bit 3
    now[1][459] = static_cast<char>(now[1][459] ^ 0x02);  // bit 9
    board.write_users(now);
    const ToolRun run = undo(board);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    std::vector<std::string> expected = users;
    expected[0][458] = static_cast<char>(expected[0][458] ^ 0x08);
    expected[1][459] = static_cast<char>(expected[1][459] ^ 0x02);
    const std::string after = board.users();
    for (std::size_t n = 1; n <= users.size(); ++n) EXPECT_EQ(record_at(after, n), expected[n - 1]) << n;
}

// While a run holds the journal (here waiting for a node's lock), a second
// run or undo in the same directory ends at once, changing nothing.
TEST(Journal, ASecondRunOrUndoMeanwhileIsRefused) {
    const std::vector<std::vector<std::string>> seconds = {{"--undo"}, {}};
    for (const auto& args : seconds) {
        SCOPED_TRACE(args.empty() ? "a run" : "an undo");
        Board board;
        const std::vector<std::string> users = sample_users();
        board.write_users(users);
        board.write_config_10_to_20();
        Peer node = node_holding(board.users_path(), 4, F_WRLCK);
        ASSERT_EQ(node.wait_signal(), 'L');
        ToolProcess first(board.root(), with_args({}, true));
        ASSERT_TRUE(first.wait_for_lock_wait());
        const std::string users_meanwhile = board.users(), text = journal(board);
        const ToolRun second = run_tool(board.root(), with_args(args));
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.out, "KX_GRD10.UND is in use by another kx_grd10 in this directory: nothing was changed.\n");
        EXPECT_EQ(board.users(), users_meanwhile);
        EXPECT_EQ(journal(board), text);
        node.go();
        const ToolRun run = first.finish();
        EXPECT_EQ(node.join(), 0);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(occurrences(journal(board), "run "), 1u);
        EXPECT_EQ(record_at(board.users(), 5), changed_record(users[4], 20));
    }
}

// A journal the undo may not append to stops it before any change, as it
// stops a run; the dry run says the same.
TEST(Journal, AReadOnlyJournalStopsTheUndoFirst) {
    Board board;
    ASSERT_EQ(first_run(board, sample_users()).status, 0);
    if (!give_to_unprivileged(board.root())) GTEST_SKIP() << "needs root to hand the board to another user";
    ASSERT_EQ(::chmod(board.file("KX_GRD10.UND").c_str(), 0444), 0);
    const std::string users = board.users(), text = journal(board);
    for (std::vector<std::string> args : {std::vector<std::string>{"--undo"}, std::vector<std::string>{"--undo", "-n"}}) {
        RunOptions options = with_args(args);
        options.unprivileged = true;
        const ToolRun run = run_tool(board.root(), options);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "Can't open KX_GRD10.UND!\n");
        EXPECT_NE(run.err.find("KX_GRD10.UND: Permission denied"), std::string::npos) << run.err;
        EXPECT_EQ(board.users(), users);
        EXPECT_EQ(journal(board), text);
    }
}


// A record with two lines in one run (a node changed it between its
// block's line and its own lock, so the run wrote a second line): the undo
// takes the last, which holds the record as the run's write found it.
TEST(Undo, ARecordWithTwoLinesInARunComesBackFromTheLast) {
    Board board;
    const std::vector<std::string> users = sample_users();
    const FirstRun first = first_run(board, users);
    ASSERT_EQ(first.status, 0);
    std::vector<std::string> lines = journal_lines(board);
    ASSERT_GE(lines.size(), 3u);
    ASSERT_EQ(lines[1].rfind("record 1 was 10 now 20 keep ", 0), 0u) << lines[1];
    // The stale line: byte 460 of the record as the block's read saw it.
    std::string stale = lines[1];
    const std::size_t hex = stale.find(" keep ") + 6 + 4;
    stale.replace(hex, 2, stale.substr(hex, 2) == "ee" ? "dd" : "ee");
    lines.insert(lines.begin() + 1, stale);
    write_journal_lines(board, lines);

    const ToolRun run = undo(board);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(board.users(), first.before);
}

// A reader shares the block with record 4, so the run's block lock cannot
// be turned exclusive; record 4 is read again under its own lock, which the
// run waits for, and a node changes it meanwhile. The record gets a line of
// its own beside its block's line, and the undo gives it back as the run's
// write found it, the node's change kept.
TEST(Journal, ARecordChangedAfterItsBlocksLineGetsALineOfItsOwn) {
    Board board;
    const std::vector<std::string> users = sample_users();
    board.write_users(users);
    board.write_config_10_to_20();
    Peer reader = node_holding(board.users_path(), 4, F_RDLCK);
    ASSERT_EQ(reader.wait_signal(), 'L');
    ToolProcess run(board.root(), with_args({}, true));
    ASSERT_TRUE(run.wait_for_lock_wait());
    std::string by_node = users[3];
    by_node[460] = static_cast<char>(by_node[460] ^ 0x5A);  // flag bits 16 to 23, which the run clears
    {
        const int fd = ::open(board.users_path().c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, by_node.data(), by_node.size(), 3 * 1024), static_cast<ssize_t>(by_node.size()));
        ::close(fd);
    }
    reader.go();
    const ToolRun ended = run.finish();
    EXPECT_EQ(reader.join(), 0);
    ASSERT_EQ(ended.status, 0) << ended.out;
    EXPECT_EQ(record_at(board.users(), 4), changed_record(by_node, 20));
    EXPECT_EQ(occurrences(journal(board), "\nrecord 4 was 10 now 20 "), 2u) << journal(board);

    const ToolRun undone = undo(board);
    EXPECT_EQ(undone.status, 0) << undone.out;
    EXPECT_EQ(undone.out, "");
    const std::string after = board.users();
    EXPECT_EQ(record_at(after, 4), by_node) << "record 4 as the run's write found it";
    for (std::size_t n : {1u, 2u, 3u, 5u}) EXPECT_EQ(record_at(after, n), users[n - 1]) << n;
}

}  // namespace
}  // namespace tool_test
