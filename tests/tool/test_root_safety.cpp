// What a run as root will not do: act for a board that others can change,
// keep a privileged group, open a run file that has another name, or be
// led out of the board by a link swapped in above it while it runs; and a
// run stopped at start-up leaves the run directory as it found it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"

namespace tool_test {
namespace {

using test_support::exists;
using test_support::make_dir;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

bool is_root() { return ::geteuid() == 0; }

RunOptions with_args(std::vector<std::string> args) {
    RunOptions options;
    options.args = std::move(args);
    return options;
}

RunOptions kx_board(const std::string& command, const std::string& system_dir) {
    RunOptions options;
    options.program = KX_BOARD_PATH;
    options.args = {command, system_dir};
    return options;
}

std::string last_line(const std::string& out) {
    if (out.empty()) return "";
    const std::size_t cut = out.rfind('\n', out.size() - 2);
    return cut == std::string::npos ? out : out.substr(cut + 1);
}

// A file only root may read or write, outside every board, holding one
// user record: what a run led astray would print or change.
struct Secret {
    TempDir dir;  // 0700, root's
    std::string path = dir.file("SECRET.DAT");
    std::string bytes = patterned_user("Secret Name", 10);
    Secret() {
        write_file(path, bytes);
        ::chmod(path.c_str(), 0600);
    }
    bool untouched() const { return read_file(path) == bytes; }
};

// ---------------------------------------------------------------- a stop at start-up

struct StartupStop {
    const char* title;
    std::vector<std::string> args;
    void (*arrange)(Board& board);
};

const StartupStop kStops[] = {
    {"NoSystemDirectory", {}, [](Board& board) { board.write_config("C:\\NOPE\r\n10\r\n20\r\n"); }},
    {"NoSystemRecord", {},
     [](Board& board) {
         board.write_users({patterned_user("Alpha", 10)});
         board.write_config_10_to_20();
         ASSERT_EQ(::unlink(board.file("bbs/SYSDAT1.DAT").c_str()), 0);
     }},
    {"UndoOfABoardGone", {"--undo"},
     [](Board& board) {
         board.write_users({patterned_user("Alpha", 10)});
         board.write_config_10_to_20();
         ASSERT_EQ(run_tool(board.root()).status, 0);
         std::filesystem::remove_all(board.file("bbs"));
     }},
    {"CheckLocksOfNoBoard", {"--check-locks"}, [](Board& board) { board.write_config("C:\\NOPE\r\n10\r\n20\r\n"); }},
};

class StoppedAtStartUp : public ::testing::TestWithParam<StartupStop> {};

// A run that opens nothing of the board writes no log and no journal, and
// leaves every file of the run directory as it was.
TEST_P(StoppedAtStartUp, LeavesTheRunDirectoryAsItFoundIt) {
    const StartupStop& c = GetParam();
    Board board;
    c.arrange(board);
    const std::vector<std::string> before = tree(board.root());
    const std::string log = exists(board.file("KX_GRD10.LOG")) ? read_file(board.file("KX_GRD10.LOG")) : "";
    const ToolRun run = run_tool(board.root(), with_args(c.args));
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(tree(board.root()), before) << run.out;
    EXPECT_EQ(exists(board.file("KX_GRD10.LOG")) ? read_file(board.file("KX_GRD10.LOG")) : "", log);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedAtStartUp, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.title); });

// A run as root that takes the owner's rights opens the log before the
// switch, and cannot remove it afterwards: the log says why it stopped.
TEST(RootRun, StoppedAtStartUpAfterTheSwitchSaysWhyInTheLog) {
    if (!is_root()) GTEST_SKIP() << "needs root to hand the board to another account";
    Board board;
    board.write_users({patterned_user("Alpha", 10)});
    board.write_config_10_to_20();
    ASSERT_EQ(::unlink(board.file("bbs/SYSDAT1.DAT").c_str()), 0);
    ASSERT_TRUE(give_to_unprivileged(board.file("bbs")));
    ASSERT_EQ(::chmod(board.root().c_str(), 0755), 0);
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 1);
    const std::string stop = last_line(run.out);
    ASSERT_NE(stop.find(board.dos_upper() + "\\SYSDAT1.DAT"), std::string::npos) << run.out;
    EXPECT_EQ(board.log(), "Stopped before the board was opened: " + stop.substr(0, stop.size() - 1) + "\r\n");
}

// ---------------------------------------------------------------- run files with another name

struct RunFile {
    const char* name;
    const char* stop;
};
const RunFile kRunFiles[] = {
    {"KX_GRD10.LOG", "Can't open KX_GRD10.LOG!\n"},
    {"KX_GRD10.UND", "Can't open KX_GRD10.UND!\n"},
    {"KX_GRD10.CFG", "Can't open KX_GRD10.CFG!\n"},
};

// The configuration, the log and the journal are opened without following
// a link, and a file that has a second name (a hard link to a file of
// root's elsewhere) is refused: nothing of it is read, echoed or appended to.
TEST(RunFiles, ALinkedOrHardLinkedRunFileIsRefusedByEveryAction) {
    const std::vector<std::vector<std::string>> actions = {{}, {"--dry-run"}, {"--undo"}, {"--undo", "--dry-run"},
                                                           {"--check-locks"}};
    for (const RunFile& f : kRunFiles) {
        for (const bool hard : {true, false}) {
            for (const auto& args : actions) {
                const bool undo = !args.empty() && args[0] == "--undo";
                const bool check = !args.empty() && args[0] == "--check-locks";
                // The check opens no log or journal; the undo reads no configuration.
                if (std::string(f.name) != "KX_GRD10.CFG" && check) continue;
                if (std::string(f.name) == "KX_GRD10.CFG" && undo) continue;
                Board board;
                board.write_users({patterned_user("Alpha", 10), patterned_user("Beta", 11)});
                board.write_config_10_to_20();
                ASSERT_EQ(run_tool(board.root()).status, 0);
                Secret secret;
                // Line 2 of the configuration a wrong one, so that a read of it would be echoed.
                if (std::string(f.name) == "KX_GRD10.CFG") {
                    write_file(secret.path, board.dos() + "\r\nSECRET-LINE\r\n20\r\n");
                    secret.bytes = read_file(secret.path);
                }
                const std::string link = board.file(f.name);
                ASSERT_EQ(::unlink(link.c_str()), 0);
                if (hard) ASSERT_EQ(::link(secret.path.c_str(), link.c_str()), 0);
                else ASSERT_EQ(::symlink(secret.path.c_str(), link.c_str()), 0);
                const std::string users = board.users();
                const ToolRun run = run_tool(board.root(), with_args(args));
                std::string what = std::string(f.name) + (hard ? " hard" : " soft");
                for (const auto& a : args) what += " " + a;
                EXPECT_EQ(run.status, 1) << what << ": " << run.out;
                EXPECT_EQ(last_line(run.out), f.stop) << what;
                EXPECT_NE(run.err.find(link + ": " +
                                       (hard ? "a file with more than one name (a hard link), which is not opened here"
                                             : "a symbolic link, which is not followed here")),
                          std::string::npos)
                    << what << ": " << run.err;
                EXPECT_EQ(run.out.find("SECRET"), std::string::npos) << what;
                EXPECT_TRUE(secret.untouched()) << what;
                EXPECT_EQ(board.users(), users) << what;
            }
        }
    }
}

// ---------------------------------------------------------------- boards others can change

struct Changeable {
    const char* title;
    void (*arrange)(Board& board);
    std::string (*words)(const Board& board);  // what standard error names
};

const Changeable kChangeable[] = {
    {"WorkDirectoryGroupWritable",
     [](Board& board) {
         ASSERT_EQ(::chown(board.file("bbs/MWORK").c_str(), 0, 65534), 0);
         ASSERT_EQ(::chmod(board.file("bbs/MWORK").c_str(), 02775), 0);
     },
     [](const Board& board) {
         return board.file("bbs/MWORK") + " (owner root (uid 0), group nogroup, mode 2775) is writable by group nogroup";
     }},
    {"WorkDirectoryWritableByAll", [](Board& board) { ASSERT_EQ(::chmod(board.file("bbs/MWORK").c_str(), 0777), 0); },
     [](const Board& board) {
         return board.file("bbs/MWORK") + " (owner root (uid 0), group root, mode 0777) is writable by every account";
     }},
    {"SystemDirectoryGroupWritable",
     [](Board& board) {
         ASSERT_EQ(::chown(board.file("bbs").c_str(), 0, 65534), 0);
         ASSERT_EQ(::chmod(board.file("bbs").c_str(), 0775), 0);
     },
     [](const Board& board) {
         return board.file("bbs") + " (owner root (uid 0), group nogroup, mode 0775) is writable by group nogroup";
     }},
    // Sticky lets only root's own directories above the board pass: not
    // the board's own directory, nor one above it of the board's account.
    {"WorkDirectoryStickyAndWritableByAll",
     [](Board& board) { ASSERT_EQ(::chmod(board.file("bbs/MWORK").c_str(), 01777), 0); },
     [](const Board& board) {
         return board.file("bbs/MWORK") + " (owner root (uid 0), group root, mode 1777) is writable by every account";
     }},
    {"StickyDirectoryAboveOfTheBoardsAccount",
     [](Board& board) {
         for (const std::string& dir : {board.file("bbs"), board.file("bbs/MWORK"), board.root()})
             ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(board.root().c_str(), 01777), 0);
     },
     [](const Board& board) {
         return board.root() + " (owner nobody (uid 65534), group nogroup, mode 1777) is writable by every account";
     }},
    {"DirectoryAboveOfAnotherAccount",
     [](Board& board) {
         ASSERT_EQ(::chown(board.root().c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(board.root().c_str(), 0755), 0);
     },
     [](const Board& board) {
         return board.root() +
                " (owner nobody (uid 65534), group nogroup, mode 0755) belongs to nobody (uid 65534), neither root nor "
                "the board's account";
     }},
};

class OthersCanChange : public ::testing::TestWithParam<Changeable> {};

// A board of root's that another account or a group can change counts as
// theirs: a run as root refuses it, naming the directory, its owner and its
// mode, before it opens or makes anything; the links planted there lead
// nowhere it reaches.
TEST_P(OthersCanChange, ARunAsRootRefusesIt) {
    if (!is_root()) GTEST_SKIP() << "needs root to run as root over a board others can change";
    const Changeable& c = GetParam();
    const std::vector<RunOptions> runs = {RunOptions{}, with_args({"--dry-run"}), with_args({"--check-locks"})};
    std::vector<RunOptions> all = runs;
    for (const char* command : {"users", "rebuild-index", "check"}) all.push_back(kx_board(command, ""));
    for (RunOptions options : all) {
        Board board;
        board.write_users({patterned_user("Alpha", 10)});
        board.write_config_10_to_20();
        Secret secret;
        ASSERT_EQ(::symlink(secret.path.c_str(), board.file("bbs/MWORK/USERSIDX.BAK").c_str()), 0);
        c.arrange(board);
        if (options.program != nullptr) options.args[1] = board.file("bbs");
        const std::vector<std::string> before = tree(board.root());
        const std::string users = board.users();
        const ToolRun run = run_tool(board.root(), options);
        const std::string what = options.args.empty() ? "(run)" : options.args[0];
        EXPECT_EQ(run.status, 1) << what << ": " << run.out;
        EXPECT_NE(run.out.find("The board's directories can be changed by others than its owner; nothing was done.\n"),
                  std::string::npos)
            << what << ": " << run.out;
        EXPECT_NE(run.err.find(c.words(board) + ": a run as root will not act for a board that others can change\n"),
                  std::string::npos)
            << what << ": " << run.err;
        EXPECT_EQ(tree(board.root()), before) << what;
        EXPECT_EQ(board.users(), users) << what;
        EXPECT_TRUE(secret.untouched()) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OthersCanChange, ::testing::ValuesIn(kChangeable),
                         [](const auto& info) { return std::string(info.param.title); });

// A board whose owner is a user id with no account, group root: no switch
// that would keep group root, and no run as root either.
TEST(RootRun, RefusesAnOwnerWithNoAccount) {
    if (!is_root()) GTEST_SKIP() << "needs root to hand the board to a user id";
    for (const RunOptions& options : {RunOptions{}, kx_board("users", "")}) {
        Board board;
        board.write_users({patterned_user("Alpha", 10)});
        board.write_config_10_to_20();
        for (const char* dir : {"bbs", "bbs/MWORK"}) ASSERT_EQ(::chown(board.file(dir).c_str(), 12345, 0), 0);
        RunOptions run_options = options;
        if (run_options.program != nullptr) run_options.args[1] = board.file("bbs");
        const std::vector<std::string> before = tree(board.root());
        const ToolRun run = run_tool(board.root(), run_options);
        EXPECT_EQ(run.status, 1) << run.out;
        EXPECT_NE(run.out.find("The board's directories belong to a user id with no account; nothing was done.\n"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.err.find(board.file("bbs") + " belongs to uid 12345, which has no account"), std::string::npos)
            << run.err;
        EXPECT_EQ(tree(board.root()), before);
    }
}

// ---------------------------------------------------------------- the ancestor swap

// A directory above the board is another account's, which keeps swapping
// the board's link there between root's own board and one of its own
// whose user base is a second name of a file of root's. Each run, as
// root, either works on root's board as root or on the other as its
// owner: in no round does it print, change or log that file.
TEST(RootRun, ALinkSwappedAboveTheBoardNeverLeadsOutsideIt) {
    if (!is_root()) GTEST_SKIP() << "needs root to race another account's link";
    TempDir top;
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    const std::string anc = top.file("anc");
    make_dir(anc);
    // Root's board, beside anc.
    const std::string mine = top.file("mine");
    make_dir(mine + "/MWORK");
    // The other account's board, inside anc.
    const std::string theirs = anc + "/theirs";
    make_dir(theirs + "/MWORK");
    Secret secret;
    for (const std::string& b : {mine, theirs}) {
        Board model;
        model.write_users({patterned_user("Alpha", 10)});
        for (const char* f : {"SYSDAT1.DAT"}) write_file(b + "/" + f, read_file(model.file(std::string("bbs/") + f)));
    }
    write_file(mine + "/MWORK/USERS.DAT", patterned_user("Alpha", 10));
    // Every file the runs would make, there already, so that what a run
    // does as root or as nobody differs only in what it may open.
    for (const std::string& b : {mine, theirs})
        for (const char* f : {"MCONF.DAT", "FAREA.DAT", "USERS.SPM", "USERS.SPF", "USERS.IDX", "ALIAS.IDX"})
            write_file(b + "/MWORK/" + f, "");
    ASSERT_TRUE(give_to_unprivileged(anc));
    // After the hand-over, which would give the file itself away too.
    ASSERT_EQ(::link(secret.path.c_str(), (theirs + "/MWORK/USERS.DAT").c_str()), 0);
    const std::string board = anc + "/board";
    ASSERT_EQ(::symlink(mine.c_str(), board.c_str()), 0);
    write_file(top.file("KX_GRD10.CFG"), test_support::dos_of(board) + "\r\n10\r\n20\r\n");

    // The other account swaps the link, for as long as the runs go on.
    const pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        const std::string next = anc + "/next";
        for (unsigned i = 0;; ++i) {
            ::unlink(next.c_str());
            if (::symlink((i % 2 != 0 ? mine : theirs).c_str(), next.c_str()) != 0) ::_exit(2);
            if (::rename(next.c_str(), board.c_str()) != 0) ::_exit(3);
        }
    }
    int as_root = 0, as_owner = 0, rounds = 0;
    for (; rounds < 5000 && (rounds < 1000 || as_root == 0 || as_owner == 0); ++rounds) {
        const bool listing = rounds % 2 == 0;
        const ToolRun run = run_tool(top.path(), listing ? kx_board("users", board) : RunOptions{});
        ASSERT_EQ(run.out.find("Secret"), std::string::npos) << "round " << rounds << ": " << run.out;
        if (run.err.find("working as user nobody") != std::string::npos) ++as_owner;
        else if (run.status == 0) ++as_root;
        if (!secret.untouched()) break;
    }
    ::kill(swapper, SIGKILL);
    int status = 0;
    ::waitpid(swapper, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper stopped on its own: " << status;
    EXPECT_TRUE(secret.untouched()) << "after " << rounds << " rounds";
    const std::string log = read_file(top.file("KX_GRD10.LOG"));
    EXPECT_EQ(log.find("Secret"), std::string::npos);
    EXPECT_GT(as_root, 0) << "no round saw root's board";
    EXPECT_GT(as_owner, 0) << "no round saw the other account's board";
    EXPECT_GE(rounds, 1000);
    std::printf("%d rounds: %d on root's board as root, %d on the other board as its owner\n", rounds, as_root,
                as_owner);
}

// ---------------------------------------------------------------- --check-locks and a FIFO

// While --check-locks waits for a node's lock on record 1, the user base
// is swapped for a FIFO that the check may only read: its second open
// refuses it at once, never waiting for a writer that never comes.
TEST(CheckLocks, AUserBaseSwappedForAFifoEndsTheCheckAtOnce) {
    Board board;
    board.write_users({patterned_user("Alpha", 10), patterned_user("Beta", 20)});
    board.write_config_10_to_20();
    if (is_root()) {
        ASSERT_TRUE(give_to_unprivileged(board.file("bbs")));
        ASSERT_EQ(::chmod(board.root().c_str(), 0755), 0);
    }
    test_support::Peer node = node_holding(board.users_path(), 1, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    RunOptions options = with_args({"--check-locks"});
    // A check that hangs is ended, and so fails, rather than hanging the suite.
    options.in_child = [] { ::alarm(120); };
    ToolProcess tool(board.root(), options);
    ASSERT_TRUE(tool.wait_until([](const ToolRun& r) { return r.err.find("is locked by another process") != std::string::npos; }));
    const std::string fifo = board.file("bbs/MWORK/FIFO");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0444), 0);  // root's: nobody may only read it
    ASSERT_EQ(::rename(fifo.c_str(), board.users_path().c_str()), 0);
    node.go();
    const ToolRun run = tool.finish();
    EXPECT_EQ(node.join(), 0);
    EXPECT_EQ(run.signal, 0) << "the check did not end by itself";
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("Record 1 could not be tested from a second process (DOS error 5)"), std::string::npos)
        << run.out;
}

// ---------------------------------------------------------------- the journal's limits

// A journal whose last run has the highest number, or that holds 2 GiB,
// takes no further run: the message names the limit and what to do, and
// nothing changes.
TEST(JournalLimits, AreNamedWhenMet) {
    struct Limit {
        const char* title;
        void (*make)(const std::string& journal, const Board& board);
        const char* words;
    };
    const Limit limits[] = {
        {"last run number",
         [](const std::string& journal, const Board& board) {
             write_file(journal, "run 2147483647 2026-01-01 00:00:00 from 10 to 20 in " + board.dos() + "\\\r\n");
         },
         "Its last run is number 2147483647, the highest a journal may number: move it aside and run again."},
        {"size",
         [](const std::string& journal, const Board&) {
             write_file(journal, "");
             ASSERT_EQ(::truncate(journal.c_str(), off_t{1} << 31), 0);  // sparse: no disk taken
         },
         "It holds 2 GiB or more, the most a journal may hold: move it aside and run again."},
    };
    for (const Limit& limit : limits) {
        Board board;
        board.write_users({patterned_user("Alpha", 10)});
        board.write_config_10_to_20();
        limit.make(board.file("KX_GRD10.UND"), board);
        const std::string users = board.users();
        const ToolRun run = run_tool(board.root());
        EXPECT_EQ(run.status, 1) << limit.title;
        EXPECT_EQ(run.out, std::string("Can't open KX_GRD10.UND! ") + limit.words + "\n") << limit.title;
        EXPECT_EQ(board.users(), users) << limit.title;
        EXPECT_FALSE(exists(board.file("KX_GRD10.LOG"))) << limit.title << ": no log of a run that went no further";
    }
}

// ---------------------------------------------------------------- the dry undo

// The dry run of an undo stops where the undo would: a SYSDAT1.DAT that is
// a link, a FIFO or empty ends both with status 1 and the same message.
TEST(UndoDryRun, StopsWhereTheUndoWould) {
    const std::vector<std::pair<const char*, void (*)(const std::string&)>> plants = {
        {"link", [](const std::string& p) { ASSERT_EQ(::symlink("MWORK/USERS.DAT", p.c_str()), 0); }},
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"empty", [](const std::string& p) { write_file(p, ""); }},
    };
    for (const auto& [title, plant] : plants) {
        Board board;
        board.write_users({patterned_user("Alpha", 10)});
        board.write_config_10_to_20();
        ASSERT_EQ(run_tool(board.root()).status, 0);
        const std::string sysdat1 = board.file("bbs/SYSDAT1.DAT");
        ASSERT_EQ(::unlink(sysdat1.c_str()), 0);
        plant(sysdat1);
        const ToolRun dry = run_tool(board.root(), with_args({"--undo", "--dry-run"}));
        const ToolRun undo = run_tool(board.root(), with_args({"--undo"}));
        EXPECT_EQ(undo.status, 1) << title << ": " << undo.out;
        EXPECT_EQ(dry.status, undo.status) << title << ": " << dry.out;
        EXPECT_EQ(last_line(dry.out), last_line(undo.out)) << title;
    }
}

// ---------------------------------------------------------------- paths in messages

// A path from the configuration may hold any byte: every message that
// names it shows its controls as \xNN, on standard output and error.
TEST(Messages, APathFromTheConfigurationIsShownEscaped) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--dry-run"}, {"--check-locks"}}) {
        Board board;
        board.write_config("C:\\\x1B]0;pwned\x07NOPE\\BBS\r\n10\r\n20\r\n");
        const ToolRun run = run_tool(board.root(), with_args(args));
        const std::string what = args.empty() ? "(run)" : args[0];
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_EQ((run.out + run.err).find('\x1B'), std::string::npos) << what << ": " << run.out << run.err;
        EXPECT_EQ((run.out + run.err).find('\x07'), std::string::npos) << what;
        EXPECT_NE((run.out + run.err).find("\\x1B]0;pwned\\x07NOPE"), std::string::npos) << what << ": " << run.out;
    }
}

}  // namespace
}  // namespace tool_test
