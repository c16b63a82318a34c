// kx_board set, undo and restore run as a sysop runs them, over boards
// made byte by byte; a node is a second process with its own open of the
// user base.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/kx_board/fixture.h"

namespace tool_test {
namespace {

// The board's users and its index and who's-on file, as a node leaves them.
void write_board(Board& board, const std::vector<std::string>& records) {
    board.write_users(records);
    write_file(mwork(board, "USERS.IDX"), std::string(kTableBytes, '\0'));
    write_file(mwork(board, "WHOSON.DAT"), std::string(2 * kNodeSize, '\0'));
}

// A record with flags K (0..9) set and cleared: flag K is bit K % 8 of
// byte 458 + K / 8.
std::string with_flags(std::string record, std::initializer_list<int> set, std::initializer_list<int> clear) {
    for (const int k : set) record[458 + k / 8] = static_cast<char>(record[458 + k / 8] | (1 << (k % 8)));
    for (const int k : clear) record[458 + k / 8] = static_cast<char>(record[458 + k / 8] & ~(1 << (k % 8)));
    return record;
}

// A record as a set leaves it: the level, flags set and cleared, then the
// write preparation (flag bits 10..79 and the reserved tail cleared).
std::string set_record(std::string record, std::int16_t level, std::initializer_list<int> set,
                       std::initializer_list<int> clear) {
    return changed_record(with_flags(record, set, clear), level);
}

// The numbers of the records that differ between two user bases: "1,4,5".
std::string differing(const std::string& a, const std::string& b) {
    std::string numbers;
    for (std::size_t n = 1; n * kUserSize <= std::max(a.size(), b.size()); ++n)
        if (a.substr((n - 1) * kUserSize, kUserSize) != b.substr((n - 1) * kUserSize, kUserSize))
            numbers += (numbers.empty() ? "" : ",") + std::to_string(n);
    return numbers;
}

// The record numbers of the journal's record lines: "1,4,5".
std::string journalled(const Board& board) {
    const std::string journal = exists(board.file("bbs/KX_BOARD.UND")) ? read_file(board.file("bbs/KX_BOARD.UND")) : "";
    std::string numbers;
    for (std::size_t at = journal.find("record "); at != std::string::npos; at = journal.find("\nrecord ", at + 1)) {
        const std::size_t from = journal.find("record ", at) + 7;
        numbers += (numbers.empty() ? "" : ",") + journal.substr(from, journal.find(' ', from) - from);
    }
    return numbers;
}

// A board of 40 users: levels 5 to 24 in turn, flag 3 on every third,
// flag 9 on every fourth, each record's other bytes a pattern of its own.
std::vector<std::string> mixed_users() {
    std::vector<std::string> records;
    for (int i = 1; i <= 40; ++i) {
        std::string record = patterned_user("User " + std::to_string(i), static_cast<std::int16_t>(5 + i % 20),
                                            static_cast<unsigned>(i));
        record = with_flags(record, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
        if (i % 3 == 0) record = with_flags(record, {3}, {});
        if (i % 4 == 0) record = with_flags(record, {9}, {});
        records.push_back(record);
    }
    return records;
}

// The record numbers of a listing's rows: "1,4,5".
std::string listed_numbers(const std::string& out) {
    std::string numbers;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.size() < 10 || line.compare(0, 2, "  ") != 0 || line.find_first_not_of(' ') >= 8) continue;
        const std::size_t first = line.find_first_not_of(' ');
        if (line[first] < '0' || line[first] > '9') continue;
        numbers += (numbers.empty() ? "" : ",") + line.substr(first, line.find(' ', first) - first);
    }
    return numbers;
}

TEST(Set, RefusesWhatItCannotDoSayingWhy) {
    Board board;
    write_board(board, {patterned_user("User 1", 10, 1)});
    const std::string before = board.users();
    struct Wrong {
        std::vector<std::string> args;
        std::string said;
    };
    const std::vector<Wrong> wrong = {
        {{"set", "--to-level", "30"}, "set takes at least one selection (--level, --flag, --no-flag, --name, "
                                      "--counter-below, --counter-above, --users); for every user give --level -32768-32767"},
        {{"set", "--level", "10"}, "set takes at least one edit (--to-level, --add-level, --set-flag, --clear-flag)"},
        {{"set", "--level", "20-10", "--to-level", "1"},
         "--level 20-10 runs from a higher level to a lower one; give the lower first (10-20)"},
        {{"set", "--level", "10", "--level=11", "--to-level", "1"}, "--level is given once"},
        {{"set", "--level", "32768", "--to-level", "1"}, "--level takes a level N or a range N-M"},
        {{"set", "--flag", "10", "--to-level", "1"}, "--flag takes a flag K, from 0 to 9"},
        {{"set", "--to-level", "1", "--no-flag"}, "--no-flag takes a flag K, from 0 to 9"},
        {{"set", "--level", "1", "--set-flag", "-1"}, "--set-flag takes a flag K, from 0 to 9"},
        {{"set", "--flag", "3", "--no-flag=3", "--to-level", "1"}, "--flag 3 and --no-flag 3 together take no user"},
        {{"set", "--level", "1", "--set-flag", "2", "--clear-flag", "2"},
         "--set-flag 2 and --clear-flag 2 together; give one of them"},
        {{"set", "--level", "1", "--to-level", "2", "--add-level", "3"}, "--to-level or --add-level, not both"},
        {{"set", "--level", "1", "--to-level", "32768"}, "--to-level takes a level N from -32768 to 32767"},
        {{"set", "--level", "1", "--to-level", "30", "--to-level", "31"}, "--to-level is given once"},
        {{"set", "--level", "1", "--add-level", "65536"}, "--add-level takes a number N from -65535 to 65535"},
        {{"set", "--counter-below", "2147483648", "--to-level", "1"},
         "--counter-below takes a number N from -2147483648 to 2147483647"},
        {{"set", "--counter-above", "x", "--to-level", "1"},
         "--counter-above takes a number N from -2147483648 to 2147483647"},
        {{"set", "--counter-above", "5", "--counter-below", "6", "--to-level", "1"},
         "--counter-above 5 and --counter-below 6 together take no user"},
        {{"set", "--name", "[ab", "--to-level", "1"},
         "--name: a [ in the GLOB has no ] to close it; give \\[ for a bracket itself"},
        {{"set", "--name", "a", "--name", "b", "--to-level", "1"}, "--name is given once"},
        {{"set", "--users", "3-1", "--to-level", "1"},
         "--users: 3-1 runs from a higher number to a lower one; give the lower first (1-3)"},
        {{"set", "--users", "1", "--users", "2", "--to-level", "1"}, "--users is given once"},
        {{"set", "--level", "1", "--to-level", "1", "--json"}, "no option --json for set"},
        {{"set", "--level", "1", "--to-level", "1", "extra"}, "set takes no operand after SYSTEM_DIR"},
        {{"undo", "--run", "0"}, "--run takes N, the number of a run in the journal, from 1"},
        {{"undo", "--level", "1"}, "no option --level for undo"},
        {{"undo", "extra"}, "undo takes no operand after SYSTEM_DIR"},
        {{"restore"}, "restore takes FILE, an export of the board"},
        {{"restore", "a", "b"}, "restore takes FILE, an export of the board"},
        {{"restore", "a", "--users", "0"}, "--users takes user numbers and ranges of them"},
        {{"restore", "a", "--to-level", "1"}, "restore takes FILE, an export of the board"},
        {{"export", "--to-level", "1"}, "no option --to-level for export"},
        {{"users", "--flag", "1"}, "no option --flag for users"},
    };
    for (const Wrong& w : wrong) {
        std::string trace;
        for (const std::string& a : w.args) trace += a + " ";
        SCOPED_TRACE(trace);
        const ToolRun run = kx_board(board, w.args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("kx_board: " + w.said), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("usage: kx_board COMMAND SYSTEM_DIR"), std::string::npos) << run.err;
    }
    EXPECT_EQ(board.users(), before);
    EXPECT_FALSE(exists(board.file("bbs/KX_BOARD.UND")));
    EXPECT_FALSE(exists(board.file("bbs/KX_BOARD.LOG")));
}

// A dry run lists exactly the users every criterion takes, each with its
// level and flags before and after, and writes, creates and locks for
// writing nothing: a node that holds a read lock on a record is never
// kept waiting, and the files are as they were.
TEST(Set, DryRunListsTheUsersTakenAndChangesNothing) {
    Board board;
    std::vector<std::string> records;
    const std::int16_t levels[] = {10, 15, 19, 20, 9, 10, 12, -5};
    for (int i = 0; i < 8; ++i) {
        std::string record = patterned_user("User " + std::to_string(i + 1), levels[i], static_cast<unsigned>(i + 1));
        records.push_back(i % 2 == 0 ? with_flags(record, {3}, {}) : with_flags(record, {}, {3}));
    }
    write_board(board, records);
    const std::string before = board.users();
    struct Listing {
        std::vector<std::string> args;
        std::string numbers;
    };
    const std::vector<Listing> listings = {
        {{"--level", "10-19", "--flag", "3", "--to-level", "30"}, "1,3,7"},
        {{"--level", "10-19", "--no-flag", "3", "--set-flag", "4"}, "2,6"},
        {{"--level", "-32768-32767", "--add-level", "1"}, "1,2,3,4,5,6,7,8"},
        {{"--name", "user [2-4]", "--clear-flag", "3"}, "2,3,4"},
        {{"--users", "6-8,1", "--level", "10", "--to-level", "1"}, "1,6"},
        {{"--level", "100", "--to-level", "1"}, ""},
    };
    for (const Listing& l : listings) {
        std::vector<std::string> args = {"set", "-n"};
        args.insert(args.end(), l.args.begin(), l.args.end());
        std::string trace;
        for (const std::string& a : args) trace += a + " ";
        SCOPED_TRACE(trace);
        Peer node = node_holding(board.users_path(), 3, F_RDLCK);
        ASSERT_EQ(node.wait_signal(), 'L');
        const ToolRun run = kx_board(board, args);
        node.go();
        EXPECT_EQ(node.join(), 0);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(listed_numbers(run.out), l.numbers) << run.out;
        const std::size_t taken = l.numbers.empty() ? 0 : std::count(l.numbers.begin(), l.numbers.end(), ',') + 1;
        EXPECT_NE(run.out.find("\n" + std::to_string(taken) + " of 8 users would change.\n"), std::string::npos)
            << run.out;
        EXPECT_EQ(board.users(), before);
        EXPECT_FALSE(exists(board.file("bbs/KX_BOARD.UND")));
        EXPECT_FALSE(exists(board.file("bbs/KX_BOARD.LOG")));
    }
    // A row says the level and the flags before and after.
    const ToolRun run = kx_board(board, {"set", "-n", "--users", "1", "--add-level", "40000", "--set-flag", "4",
                                         "--clear-flag", "3"});
    EXPECT_NE(run.out.find("       1  User 1                        level 10 -> 32767 (held at 32767), flags "),
              std::string::npos)
        << run.out;
}

// ---------------------------------------------------------------- runs beside a node

// A set changes exactly the users its dry run listed, each byte for byte
// as the edit and the write preparation leave it and no other record,
// with a node beside it reading a record the set does not take.
TEST(Set, ChangesExactlyTheUsersTheDryRunListedByteForByte) {
    Board board;
    const std::vector<std::string> records = mixed_users();
    write_board(board, records);
    const std::string before = board.users();
    const std::vector<std::string> args = {"--level", "10-19", "--flag", "3", "--to-level", "30",
                                           "--set-flag", "4", "--clear-flag", "9"};
    std::string expected;
    std::string taken;
    for (int i = 1; i <= 40; ++i) {
        const std::string& record = records[static_cast<std::size_t>(i - 1)];
        const int level = level_of(record);
        const bool take = level >= 10 && level <= 19 && i % 3 == 0;
        if (take) taken += (taken.empty() ? "" : ",") + std::to_string(i);
        expected += take ? set_record(record, 30, {4}, {9}) : record;
    }
    ASSERT_FALSE(taken.empty());
    std::vector<std::string> dry = {"set", "-n"};
    dry.insert(dry.end(), args.begin(), args.end());
    const ToolRun listing = kx_board(board, dry);
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listed_numbers(listing.out), taken) << listing.out;

    Peer node = node_holding(board.users_path(), 2, F_RDLCK);  // user 2: level 7, not taken
    ASSERT_EQ(node.wait_signal(), 'L');
    std::vector<std::string> set = {"set", "--quiet"};
    set.insert(set.end(), args.begin(), args.end());
    const ToolRun run = kx_board(board, set);
    node.go();
    EXPECT_EQ(node.join(), 0);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out + run.err, "");  // --quiet: nothing failed, nothing said
    EXPECT_EQ(differing(before, board.users()), taken);
    EXPECT_EQ(board.users(), expected);
    EXPECT_EQ(journalled(board), taken);
    const std::string log = read_file(board.file("bbs/KX_BOARD.LOG"));
    // A row for each user changed, in record order, and for no other.
    std::string rows;
    for (std::size_t at = log.find("\nUser "); at != std::string::npos; at = log.find("\nUser ", at + 1)) {
        if (log.compare(at + 6, 5, "Name ") == 0) continue;
        rows += (rows.empty() ? "" : ",") + log.substr(at + 6, log.find(' ', at + 6) - at - 6);
    }
    EXPECT_EQ(rows, taken) << log;
}

// A node that changes a record between the set's read of its block and the
// record's write is judged again: the set waits for the node's lock, and
// what the node wrote decides: a user the node moved out of the selection
// keeps the node's bytes, and one it moved into it is changed.
TEST(Set, ANodesChangeMadeBeforeTheWriteIsJudgedAgainAndKept) {
    // The change kx_grd10 makes, and the same as a general selection.
    for (const std::string& level : {std::string("10"), std::string("10-10")}) {
        SCOPED_TRACE(level);
        Board board;
        std::vector<std::string> records;
        for (int i = 1; i <= 6; ++i) records.push_back(patterned_user("User " + std::to_string(i), 10, static_cast<unsigned>(i)));
        records[4] = patterned_user("User 5", 20, 5);  // not taken as read
        write_board(board, records);
        // The node holds users 3 and 5, then writes 3 at level 50 and 5 at
        // level 10, each under its lock, and lets go.
        Peer node([&board](Peer& self) {
            const int fd = ::open(board.users_path().c_str(), O_RDWR);
            if (fd < 0 || !lock_user_record(fd, 3, F_WRLCK) || !lock_user_record(fd, 5, F_WRLCK)) return 10;
            self.signal('L');
            self.wait_go();
            const char up[2] = {50, 0}, down[2] = {10, 0};
            if (::pwrite(fd, up, 2, 2 * 1024 + 408) != 2 || ::pwrite(fd, down, 2, 4 * 1024 + 408) != 2) return 11;
            lock_user_record(fd, 3, F_UNLCK);
            lock_user_record(fd, 5, F_UNLCK);
            ::close(fd);
            return 0;
        });
        ASSERT_EQ(node.wait_signal(), 'L');
        RunOptions options;
        options.args = {"set", board.file("bbs"), "--level", level, "--to-level", "30"};
        ToolProcess setting(board.root(), options);
        const bool waited = setting.wait_until(
            [](const ToolRun& so_far) { return so_far.err.find("Waiting: record 3 of ") != std::string::npos; });
        node.go();
        const ToolRun run = setting.finish();
        EXPECT_EQ(node.join(), 0);
        ASSERT_TRUE(waited) << run.err;
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const std::string after = board.users();
        std::string user3 = records[2];
        test_support::put_le16(user3, 408, 50);
        EXPECT_EQ(record_at(after, 3), user3);  // the node's write, whole
        EXPECT_EQ(record_at(after, 5), changed_record(records[4], 30));
        for (const int n : {1, 2, 4, 6}) EXPECT_EQ(record_at(after, n), changed_record(records[n - 1], 30)) << n;
        EXPECT_EQ(journalled(board), "1,2,4,5,6");
    }
}

// Ctrl-C or SIGTERM while a set waits for a record a node holds: the set
// stops with 128 + the signal, every record is whole (as it was, or as the
// set leaves it) and every one it changed is in the journal.
TEST(Set, AStopLeavesEveryRecordWholeAndJournalled) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        Board board;
        const std::vector<std::string> records = mixed_users();
        write_board(board, records);
        Peer node = node_holding(board.users_path(), 30, F_WRLCK);
        ASSERT_EQ(node.wait_signal(), 'L');
        RunOptions options;
        options.args = {"set", board.file("bbs"), "--level", "-32768-32767", "--add-level", "1"};
        ToolProcess setting(board.root(), options);
        const bool waited = setting.wait_until(
            [](const ToolRun& so_far) { return so_far.err.find("Waiting: record 30 of ") != std::string::npos; });
        setting.signal(signal_number);
        const ToolRun run = setting.finish();
        node.go();
        EXPECT_EQ(node.join(), 0);
        ASSERT_TRUE(waited) << run.err;
        EXPECT_EQ(run.status, 128 + signal_number) << run.out << run.err;
        const std::string after = board.users();
        std::string changed;
        for (int n = 1; n <= 40; ++n) {
            const std::string& was = records[static_cast<std::size_t>(n - 1)];
            const std::string now = record_at(after, static_cast<std::size_t>(n));
            if (now == was) continue;
            EXPECT_EQ(now, changed_record(was, static_cast<std::int16_t>(level_of(was) + 1))) << n;
            changed += (changed.empty() ? "" : ",") + std::to_string(n);
        }
        // Every user before the held one, and none from it on.
        std::string before_held;
        for (int n = 1; n < 30; ++n) before_held += (n > 1 ? "," : "") + std::to_string(n);
        EXPECT_EQ(changed, before_held);
        // The journal names every record changed (and may name the held
        // one, planned before the stop).
        EXPECT_EQ(journalled(board).substr(0, changed.size()), changed);
        EXPECT_TRUE(journalled(board) == changed || journalled(board) == changed + ",30") << journalled(board);
        EXPECT_NE(read_file(board.file("bbs/KX_BOARD.LOG")).find("Stopped by signal " + std::to_string(signal_number)),
                  std::string::npos);
    }
}

// An undo puts back byte for byte what a set changed, with a node beside
// it reading another record; -n first lists the same records and writes
// nothing. A node's later change to a record the set changed is kept: a
// flag bit of the same byte, and the counter, the node's; and the
// record's level, which the node set again, leaves that record alone and
// named.
TEST(Undo, PutsBackWhatASetChangedAndKeepsANodesLaterChange) {
    Board board;
    const std::vector<std::string> records = mixed_users();
    write_board(board, records);
    std::string before = board.users();
    // The board as a node leaves it (prepared), so that an undo of every
    // change gives back every byte.
    std::string prepared;
    for (const std::string& record : records) prepared += changed_record(record, level_of(record));
    board.write_users(prepared);
    before = board.users();
    const ToolRun set = kx_board(board, {"set", "--level", "10-19", "--to-level", "30", "--set-flag", "4", "--clear-flag", "9"});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    // The run says which journal run it is, for an undo of that run alone.
    EXPECT_NE(set.out.find(" as run 1 and reported in KX_BOARD.LOG; kx_board undo --run 1 puts it back.\n"),
              std::string::npos)
        << set.out;
    const std::string after_set = board.users();
    const std::string changed = differing(before, after_set);
    ASSERT_FALSE(changed.empty());

    const ToolRun dry = kx_board(board, {"undo", "-n"});
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    EXPECT_EQ(board.users(), after_set);
    std::string would;
    for (std::size_t at = dry.out.find("Would restore: record "); at != std::string::npos;
         at = dry.out.find("Would restore: record ", at + 1)) {
        const std::size_t from = at + 22;
        would += (would.empty() ? "" : ",") + dry.out.substr(from, dry.out.find(' ', from) - from);
    }
    EXPECT_EQ(would, changed) << dry.out;

    // A node's later changes: user 6 (taken by the set) gets flag 5 in the
    // byte the set changed and a new counter; user 9 is set to level 31.
    std::string base = after_set;
    base[5 * kUserSize + 458] = static_cast<char>(base[5 * kUserSize + 458] | (1 << 5));
    base[5 * kUserSize + 448] = 77;
    test_support::put_le16(base, 8 * kUserSize + 408, 31);
    board.write_users(base);
    Peer node = node_holding(board.users_path(), 2, F_RDLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    const ToolRun undo = kx_board(board, {"undo"});
    node.go();
    EXPECT_EQ(node.join(), 0);
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    std::string expected = before;
    expected[5 * kUserSize + 458] = static_cast<char>(expected[5 * kUserSize + 458] | (1 << 5));
    expected[5 * kUserSize + 448] = 77;
    expected.replace(8 * kUserSize, kUserSize, record_at(base, 9));  // left as the node made it
    EXPECT_EQ(differing(expected, board.users()), "");
    EXPECT_EQ(board.users(), expected);
    EXPECT_NE(undo.out.find("record 9"), std::string::npos) << undo.out;
    // Its last line counts what it did: every record the set changed but
    // user 9 restored, user 9 left alone.
    const std::size_t restored = std::count(changed.begin(), changed.end(), ',');  // one fewer than changed
    EXPECT_NE(undo.out.find("Undid run 1 of KX_BOARD.UND: " + std::to_string(restored) +
                            " users restored, 1 left alone (changed since, named above).\n"),
              std::string::npos)
        << undo.out;
    // A second undo finds no run to undo, and changes nothing.
    const std::string undone = board.users();
    EXPECT_NE(kx_board(board, {"undo"}).status, 0);
    EXPECT_EQ(board.users(), undone);
}

// A journal of another board (copied with the board's files, say) is
// refused: its run names the other board's system directory, and nothing
// is undone.
TEST(Undo, RefusesAJournalOfAnotherBoard) {
    Board board, other;
    write_board(board, mixed_users());
    write_board(other, mixed_users());
    ASSERT_EQ(kx_board(other, {"set", "--level", "10-19", "--to-level", "30"}).status, 0);
    const std::string journal = read_file(other.file("bbs/KX_BOARD.UND"));
    ASSERT_EQ(kx_board(board, {"set", "--level", "10-19", "--to-level", "30"}).status, 0);
    write_file(board.file("bbs/KX_BOARD.UND"), journal);
    const std::string before = board.users();
    for (const bool dry : {true, false}) {
        std::vector<std::string> args = {"undo"};
        if (dry) args.push_back("-n");
        const ToolRun run = kx_board(board, args);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(other.file("bbs")), std::string::npos) << run.out << run.err;
        EXPECT_EQ(board.users(), before);
    }
}

// A set stopped partway is undone whole: every record it changed gets
// its bytes back.
TEST(Undo, PutsBackASetThatWasStopped) {
    Board board;
    std::vector<std::string> records;
    for (const std::string& record : mixed_users()) records.push_back(changed_record(record, level_of(record)));
    write_board(board, records);
    const std::string before = board.users();
    Peer node = node_holding(board.users_path(), 20, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    RunOptions options;
    options.args = {"set", board.file("bbs"), "--level", "-32768-32767", "--set-flag", "1"};
    ToolProcess setting(board.root(), options);
    const bool waited = setting.wait_until(
        [](const ToolRun& so_far) { return so_far.err.find("Waiting: record 20 of ") != std::string::npos; });
    setting.signal(SIGTERM);
    const ToolRun run = setting.finish();
    node.go();
    EXPECT_EQ(node.join(), 0);
    ASSERT_TRUE(waited) << run.err;
    ASSERT_EQ(run.status, 128 + SIGTERM) << run.out << run.err;
    ASSERT_NE(board.users(), before);
    const ToolRun undo = kx_board(board, {"undo"});
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_EQ(differing(before, board.users()), "");
}

// ---------------------------------------------------------------- restore

// A board of prepared records (as a writer leaves them: flag bits 10..79
// and the reserved tail clear), so that a record written back through the
// write preparation comes back byte for byte.
std::vector<std::string> prepared_users(int count) {
    std::vector<std::string> records;
    for (int i = 1; i <= count; ++i)
        records.push_back(changed_record(patterned_user("User " + std::to_string(i), static_cast<std::int16_t>(10 + i % 3),
                                                        static_cast<unsigned>(i)),
                                         static_cast<std::int16_t>(10 + i % 3)));
    return records;
}

std::string export_of(Board& board, const std::string& name) {
    const ToolRun run = kx_board(board, {"export", "--output", board.file(name)});
    EXPECT_EQ(run.status, 0) << run.err;
    return board.file(name);
}

// A restore reads the export's first line: an export of another board (by
// its path or by its name) is refused, and so is a file that is no export
// or one with a user twice; nothing is written either way.
TEST(Restore, RefusesAnotherBoardsExportAndWhatIsNoExport) {
    Board board, other;
    write_board(board, prepared_users(4));
    write_board(other, prepared_users(4));
    const std::string before = board.users();
    const std::string from_other = export_of(other, "other.jsonl");
    const std::string ours = export_of(board, "ours.jsonl");
    // The same board by another name.
    board.write_sysdat1("Renamed Board");
    const ToolRun renamed = kx_board(board, {"restore", ours, "-n"});
    EXPECT_EQ(renamed.status, 1) << renamed.err;
    EXPECT_NE(renamed.err.find("is an export of the board \"Test Board\" at \"" + board.file("bbs") +
                               "\", not of this one (\"Renamed Board\" at \"" + board.file("bbs") +
                               "\"): nothing was restored; --other-board restores it here all the same"),
              std::string::npos)
        << renamed.err;
    board.write_sysdat1("Test Board");
    struct Refused {
        std::string file;
        std::string contents;  // written to file first unless empty
        std::string said;
    };
    const std::string header = read_file(ours).substr(0, read_file(ours).find('\n') + 1);
    const std::string first_user = read_file(ours).substr(header.size(), read_file(ours).find('\n', header.size()) + 1 - header.size());
    const std::vector<Refused> refused = {
        {from_other, "", "is an export of the board \"Test Board\" at \"" + other.file("bbs") + "\", not of this one"},
        {board.file("none.jsonl"), "", "could not open the export " + board.file("none.jsonl") + ": "},
        {board.file("empty.jsonl"), "\n", "line 1, is not a JSON object"},
        {board.file("csv.jsonl"), "1,User 1,10\n", "line 1, is not a JSON object"},
        {board.file("other.json"), "{\"format\": \"something\"}\n", "is not an export of kx_board"},
        {board.file("v2.jsonl"), "{\"format\": \"kx_board export\", \"version\": 2, \"board\": {}, \"record_size\": 1024}\n",
         "is of a version of the export (2) this kx_board does not read"},
        {board.file("twice.jsonl"), header + first_user + first_user, "line 3, has user 1 again (line 2 has it)"},
        {board.file("cut.jsonl"), header + first_user.substr(0, first_user.size() - 10) + "\"}\n",
         "line 2, has no user number or no whole record"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.file);
        if (!r.contents.empty()) write_file(r.file, r.contents);
        for (const bool dry : {true, false}) {
            std::vector<std::string> args = {"restore", r.file};
            if (dry) args.push_back("-n");
            const ToolRun run = kx_board(board, args);
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(run.err.find(r.said), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("nothing was restored"), std::string::npos) << run.err;
            EXPECT_EQ(board.users(), before);
        }
    }
    EXPECT_FALSE(exists(board.file("bbs/KX_BOARD.UND")));
    // --other-board takes it.
    const ToolRun taken = kx_board(board, {"restore", from_other, "-n", "--other-board"});
    EXPECT_EQ(taken.status, 0) << taken.err;
    EXPECT_NE(taken.out.find("\n0 of 4 users would be restored.\n"), std::string::npos) << taken.out;
}

// A dry restore lists the users whose records differ from the export's,
// and leaves one renamed since alone, naming it, unless --force; an export
// of the board as it is lists no one.
TEST(Restore, DryRunListsWhatWouldComeBackAndNamesARenamedUser) {
    Board board;
    const std::vector<std::string> records = prepared_users(5);
    write_board(board, records);
    const std::string saved = export_of(board, "saved.jsonl");
    const ToolRun unchanged = kx_board(board, {"restore", saved, "-n"});
    EXPECT_EQ(unchanged.status, 0) << unchanged.err;
    EXPECT_EQ(listed_numbers(unchanged.out), "");
    EXPECT_NE(unchanged.out.find("\n0 of 5 users would be restored.\n"), std::string::npos) << unchanged.out;

    std::vector<std::string> now = records;
    test_support::put_le16(now[1], 408, 99);  // user 2 at another level
    now[3].replace(0, 6, "Nobody");             // user 4 renamed
    now[4][500] = 'x';                          // user 5: a byte of its tail
    write_board(board, now);
    const std::string before = board.users();
    const ToolRun run = kx_board(board, {"restore", saved, "-n"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(listed_numbers(run.out), "2,5") << run.out;
    EXPECT_NE(run.out.find("       2  User 2                        level 99 -> 12, flags "), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("kx_board: user 4 is named otherwise than in the export (User 4): left as it is; "
                           "--force restores it all the same\n"),
              std::string::npos)
        << run.err;
    const ToolRun forced = kx_board(board, {"restore", saved, "-n", "--force", "--users", "3-4,9"});
    EXPECT_EQ(forced.status, 1) << forced.err;
    EXPECT_EQ(listed_numbers(forced.out), "4") << forced.out;
    EXPECT_NE(forced.out.find("       4  Nobody                        level 11, flags "), std::string::npos) << forced.out;
    EXPECT_NE(forced.out.find(", name User 4, 6 other bytes\n"), std::string::npos) << forced.out;
    EXPECT_NE(forced.err.find("kx_board: the export has no user 9\n"), std::string::npos) << forced.err;
    EXPECT_EQ(board.users(), before);
}

// An export of the board restored as it is changes nothing and starts no
// run; a user changed since (by a set, and by a node that wrote other
// bytes of it) gets the export's bytes back, with a node beside reading
// another user.
TEST(Restore, BringsBackAChangedUsersBytesAndLeavesTheRestAlone) {
    Board board;
    const std::vector<std::string> records = prepared_users(6);
    write_board(board, records);
    const std::string before = board.users();
    const std::string saved = export_of(board, "saved.jsonl");
    const ToolRun same = kx_board(board, {"restore", saved});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_NE(same.out.find("\n0 of 6 users restored.\n"), std::string::npos) << same.out;
    EXPECT_EQ(board.users(), before);
    EXPECT_FALSE(exists(board.file("bbs/KX_BOARD.UND")));

    ASSERT_EQ(kx_board(board, {"set", "--users", "2", "--to-level", "90", "--set-flag", "7"}).status, 0);
    std::string base = board.users();
    base[3 * kUserSize + 420] = 'N';  // user 4: a byte the host keeps, as a node would write it
    base[3 * kUserSize + 448] = 9;    // and its counter
    board.write_users(base);
    const std::string changed = board.users();
    EXPECT_EQ(differing(before, changed), "2,4");

    Peer node = node_holding(board.users_path(), 1, F_RDLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    const ToolRun run = kx_board(board, {"restore", saved});
    node.go();
    EXPECT_EQ(node.join(), 0);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("\n2 of 6 users restored.\n"), std::string::npos) << run.out;
    EXPECT_EQ(board.users(), before);
    // The restore is undone as a set is: the two users as they were before it.
    const ToolRun undo = kx_board(board, {"undo"});
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_EQ(differing(changed, board.users()), "");
}

}  // namespace
}  // namespace tool_test
