// kx_board export run as a sysop runs it, over boards made byte by byte;
// a node is a second process with its own open of the user base.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/kx_board/fixture.h"

namespace tool_test {
namespace {

// For in_child: standard output on /dev/full, where every write fails
// with ENOSPC.
void stdout_to_dev_full() {
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd >= 0) ::dup2(fd, 1);
}

// The board's users and its index and who's-on file, as a node leaves them.
void write_board(Board& board, const std::vector<std::string>& records) {
    board.write_users(records);
    write_file(mwork(board, "USERS.IDX"), std::string(kTableBytes, '\0'));
    write_file(mwork(board, "WHOSON.DAT"), std::string(2 * kNodeSize, '\0'));
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// A field's text in a line: what follows `"key": ` up to the next `, "`
// or the closing brace (a string keeps its quotes).
std::string field(const std::string& line, const std::string& key) {
    const std::string head = "\"" + key + "\": ";
    const std::size_t at = line.find(head);
    if (at == std::string::npos) return "<no " + key + ">";
    const std::size_t start = at + head.size();
    std::size_t end = start;
    if (line[start] == '"') {
        for (end = start + 1; end < line.size() && line[end] != '"'; ++end)
            if (line[end] == '\\') ++end;
        ++end;
    } else {
        end = line.find_first_of(line[start] == '[' ? "]" : ",}", start) + (line[start] == '[' ? 1 : 0);
    }
    return line.substr(start, end - start);
}

// Base64 (RFC 4648, padded) decoded; "<bad base64>" for text that is not.
std::string from_base64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return "<bad base64>";
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        int pads = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const std::size_t digit = alphabet.find(c);
            if (c == '=' && i + 4 == text.size() && k >= 2) {
                ++pads;
                v <<= 6;
            } else if (digit == std::string::npos || pads != 0) {
                return "<bad base64>";
            } else {
                v = (v << 6) | static_cast<unsigned>(digit);
            }
        }
        bytes += static_cast<char>((v >> 16) & 0xFF);
        if (pads < 2) bytes += static_cast<char>((v >> 8) & 0xFF);
        if (pads < 1) bytes += static_cast<char>(v & 0xFF);
    }
    return bytes;
}

// The records of an export's user lines, decoded and joined in order.
std::string records_of(const std::vector<std::string>& lines) {
    std::string bytes;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string quoted = field(lines[i], "record");
        bytes += from_base64(quoted.substr(1, quoted.size() - 2));
    }
    return bytes;
}

// The numbers of an export's user lines, "1,4,5".
std::string numbers_of(const std::string& out) {
    std::string numbers;
    const std::vector<std::string> lines = lines_of(out);
    for (std::size_t i = 1; i < lines.size(); ++i) numbers += (i > 1 ? "," : "") + field(lines[i], "number");
    return numbers;
}

std::string header_of(const Board& board, const std::string& name) {
    return "{\"format\": \"kx_board export\", \"version\": 1, \"board\": {\"path\": \"" + board.file("bbs") +
           "\", \"name\": " + name + "}, \"record_size\": 1024}";
}

// ---------------------------------------------------------------- what a line holds

// Every byte of every record comes back from the lines' base64, whatever
// the name holds: every byte from 01h to FFh, a name filling the whole
// 408-byte field with no NUL, an empty one, and bytes set all through the
// host's areas, the flags and the reserved tail.
TEST(Export, EveryByteOfTheUserBaseComesBackFromTheLines) {
    std::string every_byte;
    for (int c = 1; c < 256; ++c) every_byte += static_cast<char>(c);
    std::string full_name(408, '\0');
    for (std::size_t i = 0; i < full_name.size(); ++i) full_name[i] = static_cast<char>(i % 255 + 1);
    struct Case {
        std::string record, name, level, counter, flags;
    };
    std::vector<Case> cases = {
        {patterned_user("Jos\x82 \x9A", 10, 1), "\"Jos\xC3\xA9 \xC3\x9C\"", "10", "", ""},
        {patterned_user(every_byte, -32768, 2), "", "-32768", "", ""},
        {patterned_user("", 32767, 3), "\"\"", "32767", "", ""},
        {std::string(1024, '\xFF'), "", "-1", "-1", "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]"},
        {std::string(1024, '\0'), "\"\"", "0", "0", "[]"},
    };
    cases[3].record.replace(0, 408, full_name);
    // The flags: bits 0, 3 and 9 of the board's ten, and bits beyond them,
    // which the line's list leaves out and its base64 keeps.
    cases[4].record[458] = 0x09;
    cases[4].record[459] = static_cast<char>(0xFE);
    cases[4].record[467] = 0x01;
    cases[4].flags = "[0, 3, 9]";
    cases[4].record[448] = static_cast<char>(0x70);  // the counter, 70000
    cases[4].record[449] = static_cast<char>(0x11);
    cases[4].record[450] = 0x01;
    cases[4].counter = "70000";
    Board board;
    board.write_sysdat1("Caf\x82 \"Board\"");
    std::vector<std::string> records;
    for (const Case& c : cases) records.push_back(c.record);
    write_board(board, records);

    const ToolRun run = kx_board(board, {"export"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> lines = lines_of(run.out);
    ASSERT_EQ(lines.size(), cases.size() + 1) << run.out;
    EXPECT_EQ(lines[0], header_of(board, "\"Caf\xC3\xA9 \\\"Board\\\"\""));
    EXPECT_EQ(records_of(lines), board.users());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i + 1);
        const std::string& line = lines[i + 1];
        EXPECT_EQ(field(line, "number"), std::to_string(i + 1));
        EXPECT_EQ(field(line, "level"), cases[i].level);
        if (!cases[i].name.empty()) {
            EXPECT_EQ(field(line, "name"), cases[i].name);
        }
        if (!cases[i].counter.empty()) {
            EXPECT_EQ(field(line, "counter"), cases[i].counter);
        }
        if (!cases[i].flags.empty()) {
            EXPECT_EQ(field(line, "flags"), cases[i].flags);
        }
    }
    // The names that hold controls: each control as its \u escape, the
    // whole field when no NUL ends it.
    const std::string every = field(lines[2], "name");
    EXPECT_EQ(every.substr(0, 13), "\"\\u0001\\u0002");
    EXPECT_NE(every.find("\\u001B\\u001C\\u001D\\u001E\\u001F !\\\"#"), std::string::npos) << every;
    EXPECT_NE(every.find("xyz{|}~\\u007F\xC3\x87\xC3\xBC"), std::string::npos) << every;
    EXPECT_EQ(every.substr(every.size() - 3), "\xC2\xA0\"");  // FFh: U+00A0
    const std::string whole = field(lines[4], "name");
    std::size_t escapes = 0;
    for (std::size_t at = whole.find("\\u0001"); at != std::string::npos; at = whole.find("\\u0001", at + 1)) ++escapes;
    EXPECT_EQ(escapes, 2u) << "bytes 1 and 256 of the 408 are 01h";
    EXPECT_EQ(whole.substr(whole.size() - 3), "\xC3\x96\"") << "the 408th byte, 99h";
    // The same lines into a file.
    const ToolRun to_file = kx_board(board, {"export", "--output", board.file("users.jsonl")});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(read_file(board.file("users.jsonl")), run.out);
}

// ---------------------------------------------------------------- --users

TEST(Export, UsersChoosesNumbersAndRangesAndRefusesWhatIsNone) {
    Board board;
    std::vector<std::string> records;
    for (int i = 1; i <= 6; ++i) records.push_back(patterned_user("User " + std::to_string(i), 10, static_cast<unsigned>(i)));
    write_board(board, records);
    struct Choice {
        std::vector<std::string> args;
        std::string numbers;
    };
    const std::vector<Choice> choices = {
        {{"--users", "1"}, "1"},
        {{"--users", "2,4"}, "2,4"},
        {{"--users", "5-6,1"}, "1,5,6"},
        {{"--users", "2-3,3-4,4"}, "2,3,4"},
        {{"--users=6"}, "6"},
        {{"--users", "1-6"}, "1,2,3,4,5,6"},
    };
    for (const Choice& c : choices) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"export"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun run = kx_board(board, args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(numbers_of(run.out), c.numbers) << run.out;
        // Each line's record is that user's.
        const std::vector<std::string> lines = lines_of(run.out);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::string quoted = field(lines[i], "record");
            EXPECT_EQ(from_base64(quoted.substr(1, quoted.size() - 2)),
                      record_at(board.users(), std::stoul(field(lines[i], "number"))));
        }
    }
    // Users past the end are named, with what the base holds; the rest
    // is exported.
    const ToolRun past = kx_board(board, {"export", "--users", "5-9,12"});
    EXPECT_EQ(past.status, 1) << past.err;
    EXPECT_EQ(numbers_of(past.out), "5,6");
    EXPECT_NE(past.err.find("kx_board: no user 7 to 9, 12: " + board.users_path()), std::string::npos) << past.err;
    EXPECT_NE(past.err.find(" holds 6 users\n"), std::string::npos) << past.err;

    struct Wrong {
        std::vector<std::string> args;
        std::string said;
    };
    const std::string form = "--users takes user numbers and ranges of them";
    const std::vector<Wrong> wrong = {
        {{"--users"}, form},           {{"--users", ""}, form},         {{"--users", "0"}, form},
        {{"--users", "1,,2"}, form},   {{"--users", "1,"}, form},       {{"--users", "a"}, form},
        {{"--users", "1-"}, form},     {{"--users", "-2"}, form},       {{"--users", "1-2-3"}, form},
        {{"--users", "2097152"}, form}, {{"--users", " 1"}, form},      {{"--users", "+1"}, form},
        {{"--users", "3-1"}, "--users: 3-1 runs from a higher number to a lower one; give the lower first (1-3)"},
        {{"--users", "1", "--users", "2"}, "--users is given once"},
        {{"--output"}, "--output takes FILE"},
        {{"--output="}, "--output takes FILE"},
        {{"--output", "a", "--output", "b"}, "--output is given once"},
        {{"--json"}, "no option --json for export"},
        {{"extra"}, "export takes no operand after SYSTEM_DIR"},
    };
    for (const Wrong& w : wrong) {
        std::vector<std::string> args = {"export"};
        args.insert(args.end(), w.args.begin(), w.args.end());
        SCOPED_TRACE(args.size() > 2 ? args[2] : args[1]);
        const ToolRun run = kx_board(board, args);
        EXPECT_EQ(run.status, 2) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("kx_board: " + w.said), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("usage: kx_board COMMAND SYSTEM_DIR"), std::string::npos) << run.err;
    }
    EXPECT_FALSE(exists(board.file("a")));
    // --users belongs to export alone.
    EXPECT_EQ(kx_board(board, {"users", "--users", "1"}).status, 2);
    RunOptions help;
    help.args = {"--help"};
    EXPECT_NE(run_tool(board.root(), help).out.find("  export SYSTEM_DIR [--users LIST] [--output FILE]\n"),
              std::string::npos);
}

// ---------------------------------------------------------------- a node holding a record

// An export of five users while a node holds record 3: options after the
// board's directory; stopped (SIGTERM) once it says it waits for the
// record, then the node let go.
struct HeldExport {
    bool waited = false;   // the export was seen waiting for record 3
    int node_status = -1;  // the node's exit status
    ToolRun run;
};
HeldExport export_past_held_record(Board& board, const std::vector<std::string>& options) {
    std::vector<std::string> records;
    for (int i = 1; i <= 5; ++i) records.push_back(patterned_user("User " + std::to_string(i), 10, static_cast<unsigned>(i)));
    write_board(board, records);
    HeldExport held;
    Peer node = node_holding(board.users_path(), 3, F_WRLCK);
    if (node.wait_signal() != 'L') return held;
    RunOptions run;
    run.args = {"export", board.file("bbs")};
    run.args.insert(run.args.end(), options.begin(), options.end());
    ToolProcess exporting(board.root(), run);
    held.waited = exporting.wait_until(
        [](const ToolRun& so_far) { return so_far.err.find("Waiting: record 3 of ") != std::string::npos; });
    exporting.signal(SIGTERM);
    held.run = exporting.finish();
    node.go();
    held.node_status = node.join();
    return held;
}

// A record a node holds past the wait is never made up: the export names
// the records it lacks, as the check names them, and ends with status 3;
// the lines it wrote are the users it read, into a file it keeps.
TEST(Export, ARecordANodeHoldsIsNamedAndNoLineIsMadeUp) {
    for (const bool to_file : {false, true}) {
        SCOPED_TRACE(to_file);
        Board board;
        const HeldExport held = export_past_held_record(
            board, to_file ? std::vector<std::string>{"--output", board.file("out.jsonl")} : std::vector<std::string>{});
        const ToolRun& run = held.run;
        EXPECT_EQ(held.node_status, 0);
        ASSERT_TRUE(held.waited) << run.err;
        EXPECT_EQ(run.status, 3) << run.err;
        EXPECT_NE(run.err.find("kx_board: could not read records 3 to 5 of " + board.users_path() + " (" +
                               board.dos_upper() + "\\MWORK\\USERS.DAT): the scan was stopped\n"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("kx_board: the export lacks the users it could not read\n"), std::string::npos);
        const std::string out = to_file ? read_file(board.file("out.jsonl")) : run.out;
        if (to_file) {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_EQ(numbers_of(out), "1,2") << out;
        EXPECT_EQ(records_of(lines_of(out)), board.users().substr(0, 2 * kUserSize));
    }
}

// Records the export was not asked for may stay held: what it lacks is
// only what was chosen, and the export of users 1 and 2 is whole.
TEST(Export, OnlyTheChosenRecordsItCouldNotReadAreNamed) {
    struct Case {
        std::string users;
        int status;
        std::string lacking;  // the part named; none when empty
    };
    const std::vector<Case> cases = {{"1-2", 0, ""}, {"1-2,4", 3, "record 4"}, {"2,4-9", 3, "records 4 to 5"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.users);
        Board board;
        const HeldExport held = export_past_held_record(board, {"--users", c.users});
        const ToolRun& run = held.run;
        EXPECT_EQ(held.node_status, 0);
        ASSERT_TRUE(held.waited) << run.err;
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.lacking.empty()) {
            EXPECT_EQ(run.err.find("could not read"), std::string::npos) << run.err;
        } else {
            EXPECT_NE(run.err.find("kx_board: could not read " + c.lacking + " of " + board.users_path() +
                                   " (" + board.dos_upper() + "\\MWORK\\USERS.DAT): the scan was stopped\n"),
                      std::string::npos)
                << run.err;
        }
        const std::string read = c.users.substr(0, c.users.find(','));  // the users before record 3
        EXPECT_EQ(numbers_of(run.out), read == "1-2" ? "1,2" : "2");
    }
}

// ---------------------------------------------------------------- --output

// The output file is made new: a file there, a link to one or a link that
// leads nowhere is refused, and nothing is written through it.
TEST(Export, OutputRefusesAFileThereAndEveryLink) {
    struct Case {
        const char* what;
        void (*make)(const Board&);
        std::string said;
    };
    const std::vector<Case> cases = {
        {"a file", [](const Board& b) { write_file(b.file("out"), "keep"); }, "exists"},
        {"a link to a file",
         [](const Board& b) {
             write_file(b.file("target"), "keep");
             ASSERT_EQ(::symlink(b.file("target").c_str(), b.file("out").c_str()), 0);
         },
         "exists"},
        {"a link that leads nowhere",
         [](const Board& b) { ASSERT_EQ(::symlink(b.file("target").c_str(), b.file("out").c_str()), 0); }, "exists"},
        {"a hard link to a file",
         [](const Board& b) {
             write_file(b.file("target"), "keep");
             ASSERT_EQ(::link(b.file("target").c_str(), b.file("out").c_str()), 0);
         },
         "exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        write_board(board, {patterned_user("Ann", 10)});
        c.make(board);
        const bool had_target = exists(board.file("target"));
        const ToolRun run = kx_board(board, {"export", "--output", board.file("out")});
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("kx_board: the output file " + board.file("out") + " " + c.said +
                               ": nothing was exported"),
                  std::string::npos)
            << run.err;
        if (had_target) {
            EXPECT_EQ(read_file(board.file("target")), "keep");
        }
        else EXPECT_FALSE(exists(board.file("target")));
        struct stat st = {};
        ASSERT_EQ(::lstat(board.file("out").c_str(), &st), 0);
        if (S_ISREG(st.st_mode)) {
            EXPECT_EQ(read_file(board.file("out")), "keep");
        }
    }
}

// A write that fails is said, ends with status 1, and leaves no part of an
// export behind: to standard output on a full disk, to a file past the
// size the system lets it grow to.
TEST(Export, AFailedWriteIsSaidAndThePartialFileRemoved) {
    Board board;
    std::vector<std::string> records;
    for (int i = 1; i <= 8; ++i) records.push_back(patterned_user("User " + std::to_string(i), 10, static_cast<unsigned>(i)));
    write_board(board, records);
    ASSERT_TRUE(exists("/dev/full"));
    const ToolRun full = kx_board(board, {"export"}, with_in_child(stdout_to_dev_full));
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find("kx_board: could not write the export to standard output: No space left on device\n"),
              std::string::npos)
        << full.err;

    const std::string out = board.file("out.jsonl");
    const ToolRun limited = kx_board(board, {"export", "--output", out}, with_in_child([] {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {4000, 4000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }));
    EXPECT_EQ(limited.status, 1) << limited.err;
    EXPECT_NE(limited.err.find("kx_board: could not write the export to " + out + ": File too large\n"),
              std::string::npos)
        << limited.err;
    EXPECT_NE(limited.err.find("kx_board: the partial output file " + out + " was removed\n"), std::string::npos)
        << limited.err;
    EXPECT_FALSE(exists(out));
    // Room enough, and the same command makes the whole file.
    const ToolRun whole = kx_board(board, {"export", "--output", out});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(records_of(lines_of(read_file(out))), board.users());
}

// From root over a board another account owns, the export works as that
// account: its file is the account's, and where the account may not
// write, nothing is made.
TEST(Export, RootMakesTheFileAsTheBoardsOwner) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    Board board;
    write_board(board, {patterned_user("Ann", 10)});
    ASSERT_TRUE(give_to_unprivileged(board.file("bbs")));
    ASSERT_EQ(::chmod(board.root().c_str(), 0755), 0);
    const std::string owned = board.file("bbs/users.jsonl"), roots = board.file("users.jsonl");
    const ToolRun run = kx_board(board, {"export", "--output", owned});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("kx_board: working as user nobody (uid 65534), the owner of "), std::string::npos) << run.err;
    struct stat st = {};
    ASSERT_EQ(::stat(owned.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(records_of(lines_of(read_file(owned))), board.users());
    const ToolRun refused = kx_board(board, {"export", "--output", roots});
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(refused.err.find("kx_board: could not create the output file " + roots +
                               ": Permission denied; nothing was exported\n"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(exists(roots));
}

}  // namespace
// Output that cannot reach standard output (a full disk behind it) is never
// a success: a listing ends with status 1, a check, whose findings were not
// told, with the status of a check that could not check, and each says so.
TEST(Output, AFailedWriteToStandardOutputIsAFailure) {
    Board board;
    std::vector<std::string> records;
    for (int i = 1; i <= 8; ++i) records.push_back(patterned_user("User " + std::to_string(i), 10, static_cast<unsigned>(i)));
    write_board(board, records);
    ASSERT_TRUE(exists("/dev/full"));
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"users"}, 1},
        {{"users", "--csv"}, 1},
        {{"users", "--json"}, 1},
        {{"check"}, 3},
        {{"check", "--json"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ToolRun full = kx_board(board, c.args, with_in_child(stdout_to_dev_full));
        EXPECT_EQ(full.status, c.status) << full.err;
        EXPECT_NE(full.err.find("kx_board: could not write to standard output: No space left on device; the output is"
                                " incomplete\n"),
                  std::string::npos)
            << full.err;
        // With room, the same command is well.
        EXPECT_EQ(kx_board(board, c.args).status, c.args.front() == "check" ? 1 : 0);
    }
}

}  // namespace tool_test
