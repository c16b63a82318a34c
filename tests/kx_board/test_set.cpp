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

}  // namespace
}  // namespace tool_test
