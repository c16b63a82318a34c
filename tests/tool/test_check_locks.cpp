// kx_grd10 --check-locks: end to end on a board on the local disk, and in
// this process with a real node holding the record or with the file
// system's lock calls replaced through the system-call table.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include <kxboard/platform/dos.h>
#include "platform/syscalls.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"
#include "tool/check_locks.h"
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace tool_test {
namespace {

RunOptions check() {
    RunOptions options;
    options.args = {"--check-locks"};
    return options;
}

std::string heading(const Board& board) { return "Checking record locks on " + board.dos() + "\\MWORK\\USERS.DAT\n"; }

const std::string kWorks =
    "Record 1 is locked by this process.\n"
    "A second process with its own open is refused record 1: locks work on this file system.\n";
// The holders' report where no other process has the board's files open,
// as a run with root's rights gives it: without them, the processes of
// other accounts cannot be seen, and the line says so.
const std::string kNoHolder = "No other process has the board's files open.\n";
std::string as_root_sees(const std::string& out) {
    static const std::regex unseen(
        "No other process seen has the board's files open; the open files of [0-9]+ other process(es)? could not be "
        "seen: that needs their accounts' rights or root's\\.\n");
    return std::regex_replace(out, unseen, kNoHolder);
}

TEST(CheckLocks, LocksWorkOnTheLocalDiskAndNothingChanges) {
    Board board;
    board.write_users({patterned_user("Alpha", 10), patterned_user("Beta", 20)});
    board.write_config_10_to_20();
    const std::vector<std::string> before = tree(board.root());
    const std::string users = board.users();
    const ToolRun run = run_tool(board.root(), check());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(as_root_sees(run.out), heading(board) + "Lock kind: open-file-description locks (F_OFD_SETLK)\n" + kWorks + kNoHolder);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(tree(board.root()), before);  // no log, no default file
    EXPECT_EQ(board.users(), users);
}

TEST(CheckLocks, AMissingUserBaseIsNamedAndNotCreated) {
    Board board;
    board.write_config_10_to_20();
    const std::vector<std::string> before = tree(board.root());
    const ToolRun run = run_tool(board.root(), check());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(as_root_sees(run.out), heading(board) + board.dos() + "\\MWORK\\USERS.DAT is missing; the check needs the board's user base\n");
    EXPECT_EQ(tree(board.root()), before);
}

// This configuration gives a directory and one level but lacks the second level, so the run must
// fail before the heading is printed.
TEST(CheckLocks, ReadsTheConfigurationAsARunDoes) {
    Board board;
    board.write_config("C:\\BBS\r\n10\r\n");
    const ToolRun run = run_tool(board.root(), check());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("Checking"), std::string::npos);
}

// ---------------------------------------------------------------- in this process

int g_pauses = 0;
// Installed as the delay hook. It ignores the length asked for and returns at once; the count
// tells a test whether the check waited, and how often.
void count_pause(unsigned) { ++g_pauses; }

// Calls check_locks() inside the test process, where the delay hook and the system-call table can
// be replaced. That state is global, so each test sets up its own board, path and counter.
class CheckLocksHere : public ::testing::Test {
protected:
    void SetUp() override {
        board.write_users({patterned_user("Alpha", 10), patterned_user("Beta", 20)});
        // SYSPATH needs the closing backslash. It is set directly because these tests write no
        // configuration file.
        std::strcpy(SYSPATH, (board.dos() + "\\").c_str());
        g_pauses = 0;
        dos::set_delay_hook(count_pause);
    }
    // The hook belongs to the whole process and would otherwise stay in place for later tests.
    void TearDown() override { dos::set_delay_hook(nullptr); }

    // check_locks() with its standard output.
    std::int16_t run(std::string* out) {
        ::testing::internal::CaptureStdout();
        // Nothing may leave the function between the start of the capture and its collection:
        // googletest allows one capture of standard output at a time.
        const std::int16_t status = check_locks();
        *out = ::testing::internal::GetCapturedStdout();
        return status;
    }

    Board board;
};

// The node lets go only after run() has returned, so every attempt meets the lock. The pause count
// equals kAttempts, which shows that the check gives up after a bounded wait instead of hanging.
TEST_F(CheckLocksHere, ARecordANodeHoldsThroughoutIsWaitedForAndNamed) {
    auto peer = node_holding(board.users_path(), 1, F_WRLCK);
    ASSERT_EQ(peer.wait_signal(), 'L');
    std::string out;
    EXPECT_EQ(run(&out), 1);
    EXPECT_NE(out.find("Record 1 stayed locked by another process; run the check again later.\n"), std::string::npos)
        << out;
    EXPECT_EQ(g_pauses, kAttempts);
    peer.go();
    EXPECT_EQ(peer.join(), 0);
}

// The check is concerned with record 1 alone, so a lock on record 2 must cause neither a pause nor
// a failure.
TEST_F(CheckLocksHere, ANodeOnAnotherRecordLeavesTheCheckAlone) {
    auto peer = node_holding(board.users_path(), 2, F_WRLCK);
    ASSERT_EQ(peer.wait_signal(), 'L');
    std::string out;
    EXPECT_EQ(run(&out), 0);
    EXPECT_NE(out.find(kWorks), std::string::npos) << out;
    EXPECT_EQ(g_pauses, 0);
    peer.go();
    EXPECT_EQ(peer.join(), 0);
}

bool is_ofd(int command) { return command == F_OFD_SETLK || command == F_OFD_GETLK || command == F_OFD_SETLKW; }

// A file system that refuses every lock call.
int refusing(int, int, struct flock*) {
    // A lock held by someone else would be reported as EAGAIN or EACCES; ENOLCK says that locking
    // itself failed, so waiting would not help.
    errno = ENOLCK;
    return -1;
}
// One that says yes to every lock and tests free, holding nothing.
int not_enforcing(int, int command, struct flock* lock) {
    // A test call answers through the structure: F_UNLCK in l_type means that no conflicting lock
    // was found.
    if (command == F_GETLK || command == F_OFD_GETLK) lock->l_type = F_UNLCK;
    return 0;
}
// One without open-file-description locks (as some network mounts are).
int classic_only(int fd, int command, struct flock* lock) {
    if (is_ofd(command)) {
        errno = EINVAL;
        return -1;
    }
    // Goes to the real call, not through the table, whose entry is this very function during the
    // test.
    return dos::sys::real.fcntl_lock(fd, command, lock);
}

// One simulated file system with what the check must say about it: kind follows "Lock kind: " and
// finding is the rest of the output. title becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct FileSystemCase {
    const char* title;
    int (*fcntl_lock)(int, int, struct flock*);
    int status;
    const char* kind;
    const char* finding;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CheckLocksOn : public CheckLocksHere, public ::testing::WithParamInterface<FileSystemCase> {};

TEST_P(CheckLocksOn, NamesWhatTheFileSystemDoes) {
    const FileSystemCase& c = GetParam();
    const std::string users = board.users();
    std::string out;
    std::int16_t status;
    {
        dos::sys::Restore restore;
        dos::sys::table.fcntl_lock = c.fcntl_lock;
        status = run(&out);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(as_root_sees(out), heading(board) + "Lock kind: " + c.kind + "\n" + c.finding + kNoHolder);
    EXPECT_EQ(g_pauses, 0);  // a refusal is no lock held by another process: nothing is waited for
    EXPECT_EQ(board.users(), users);
}

// Status 0 needs a lock that is both granted and enforced. In the NotEnforced case the first lock
// call returns 0, so the open-file-description kind is named, but the second process is granted
// record 1 too and the status is 1. ClassicLocksOnly refuses the newer commands, falls back to
// F_SETLK and still ends with 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckLocksOn,
    ::testing::Values(
        FileSystemCase{"Refused", refusing, 1, "none; the file system answers no lock call",
                       "Locks are refused by this file system (DOS error 31): the tool and the board's nodes\n"
                       "cannot exclude each other on it.\n"},
        FileSystemCase{"NotEnforced", not_enforcing, 1, "open-file-description locks (F_OFD_SETLK)",
                       "Record 1 is locked by this process.\n"
                       "A second process with its own open was granted record 1 as well: this file system accepts\n"
                       "locks but does not enforce them between processes. Nodes and the tool would overwrite each\n"
                       "other's changes here.\n"},
        FileSystemCase{"ClassicLocksOnly", classic_only, 0, "classic POSIX record locks (F_SETLK)", kWorks.c_str()}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace tool_test
