// kx_board rebuild-index beside nodes, over boards of any size, on a disk
// that fills, and stopped at any moment: the index is always the old table
// or the new one, nothing a node wrote is lost, no message says what is not
// so.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <kxboard/board/hostfiles.h>
#include <kxboard/board/index_roll.h>
#include <kxboard/board/name_index.h>
#include "tests/kx_board/fixture.h"
#include "tests/tool/terminal.h"

using namespace kxboard;

namespace tool_test {
namespace {

// A board of the given users, with a WHOSON.DAT, and an index of bytes
// (none when empty).
void write_board(Board& board, const std::vector<std::string>& names, const std::string& index) {
    std::string base;
    for (const std::string& name : names) base += user_record(name);
    write_file(board.users_path(), base);
    if (!index.empty()) write_file(mwork(board, "USERS.IDX"), index);
    write_file(mwork(board, "WHOSON.DAT"), std::string(2 * 4096, '\0'));
}

// The table a rebuild makes of names, and the one add() makes of them
// taken last to first: both find every name, with slots in other places.
std::string table_of(const std::vector<std::string>& names, bool reversed, std::size_t number_offset = 1) {
    std::vector<index_name> entries;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::size_t at = reversed ? names.size() - 1 - i : i;
        if (!names[at].empty())
            entries.push_back({names[at].c_str(), static_cast<std::uint16_t>((at + number_offset) & 0xFFFF)});
    }
    std::vector<USERSINDEX> table(kSlots);
    build_index_table(entries.data(), static_cast<std::int32_t>(entries.size()), table.data());
    return std::string(reinterpret_cast<const char*>(table.data()), kTableBytes);
}

// Names of four bytes that share one home slot, so that they make one run
// (65536 is 15 mod 65521).
std::vector<std::string> one_run_names(char first, std::size_t count) {
    std::vector<std::string> names;
    for (int c2 = 0x21; c2 <= 0xFF && names.size() < count; ++c2) {
        const int rest = 0xB000 - 15 * c2;
        const int c3 = rest / 256, c4 = rest % 256;
        if (c4 == 0 || (c4 >= 'a' && c4 <= 'z') || (c2 >= 'a' && c2 <= 'z')) continue;
        names.push_back(std::string(1, first) + static_cast<char>(c2) + static_cast<char>(c3) + static_cast<char>(c4));
    }
    return names;
}

std::vector<std::string> plain_names(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 1; i <= count; ++i) names.push_back("User " + std::to_string(i));
    return names;
}

// ---------------------------------------------------------------- beside nodes

// A node adds user 33 while the rebuild waits for the index (another node
// holds one slot of it): the rebuild reads USERS.DAT only once it holds
// the whole index, so the new user is in the table it writes.
TEST(RebuildBesideNodes, ANodesAddMadeWhileTheRebuildWaitsIsKept) {
    Board board;
    std::vector<std::string> names = plain_names(32);
    write_board(board, names, table_of(names, true));
    const std::string index_path = mwork(board, "USERS.IDX");
    const std::string index_dos = board.dos() + "\\MWORK\\USERS.IDX";
    const std::string newcomer = "Newcomer";
    const std::size_t held_slot = 40000;  // no name here hashes near it
    Peer holder([&](Peer& self) {
        const int fd = ::open(index_path.c_str(), O_RDWR);
        struct flock slot = test_support::lock_region(F_WRLCK, static_cast<off_t>((held_slot - 1) * kSlotSize), kSlotSize);
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &slot) != 0) return 1;
        self.signal('L');
        self.wait_go();
        return 0;
    });
    ASSERT_EQ(holder.wait_signal(), 'L');
    RunOptions options;
    options.args = {"rebuild-index", board.file("bbs")};
    ToolProcess rebuild(board.root(), options);
    ASSERT_TRUE(rebuild.wait_until([](const ToolRun& so_far) {
        return so_far.err.find(" locked by another process") != std::string::npos;
    }));
    // The node's add: its user record first, then its entry.
    Peer node([&](Peer&) {
        const int fd = ::open(board.users_path().c_str(), O_RDWR);
        const std::string record = user_record(newcomer);
        if (fd < 0 || ::pwrite(fd, record.data(), record.size(), 32 * kUserSize) != static_cast<ssize_t>(record.size()))
            return 1;
        ::close(fd);
        USERS_IDX index;
        index.open(index_dos.c_str());
        return index.add(newcomer.c_str(), 33) != 0 ? 0 : 2;
    });
    ASSERT_EQ(node.join(), 0);
    holder.go();
    ASSERT_EQ(holder.join(), 0);
    const ToolRun run = rebuild.finish();
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    USERS_IDX index;
    index.open(index_dos.c_str());
    ASSERT_NE(index.find(newcomer.c_str()), 0) << run.out;
    EXPECT_EQ(index.record.number.get(), 33);
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_NE(index.find(names[i].c_str()), 0) << names[i];
        EXPECT_EQ(index.record.number.get(), i + 1);
    }
    const ToolRun check = kx_board(board, {"check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// ---------------------------------------------------------------- any size

// Users above 65,535 are entered with the low 16 bits of their number and
// their own names; a dry run lists the same table. Every other user is
// unnamed (gone), so that all named ones fit.
TEST(RebuildOfAnySize, SeventyThousandUsersKeepTheirNames) {
    Board board;
    std::vector<std::string> names(70000);
    for (std::size_t n = 2; n <= names.size(); n += 2) names[n - 1] = "User " + std::to_string(n);
    write_board(board, names, "");
    const ToolRun dry = kx_board(board, {"rebuild-index", "--dry-run"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(dry.out.ends_with("Would write 35000 names into USERS.IDX: 35000 slots change; nothing was written.\n"));
    const ToolRun run = kx_board(board, {"rebuild-index"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.ends_with("\nWrote 35000 names into USERS.IDX: 35000 slots changed; there was no old index.\n"));
    EXPECT_TRUE(read_file(mwork(board, "USERS.IDX")) == table_of(names, false));
    USERS_IDX index;
    index.open((board.dos() + "\\MWORK\\USERS.IDX").c_str());
    for (const std::size_t n : {65534u, 65536u, 65538u, 70000u}) {
        ASSERT_NE(index.find(names[n - 1].c_str()), 0) << n;
        EXPECT_EQ(index.record.number.get(), n & 0xFFFF);
    }
}

// A user base of 2 GiB or more cannot be read whole: the rebuild ends
// before it writes anything, the index and its backup as they were.
TEST(RebuildOfAnySize, AUserBaseOfTwoGibibytesLeavesIndexAndBackupAlone) {
    Board board;
    const std::vector<std::string> names = plain_names(5);
    const std::string index = table_of(names, true);
    write_board(board, names, index);
    write_file(mwork(board, "USERSIDX.BAK"), "the last good backup");
    ASSERT_EQ(::truncate(board.users_path().c_str(), off_t{1} << 31), 0);
    const ToolRun run = kx_board(board, {"rebuild-index"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("Wrote"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("2 GiB or more"), std::string::npos) << run.err;
    EXPECT_TRUE(read_file(mwork(board, "USERS.IDX")) == index);
    EXPECT_EQ(read_file(mwork(board, "USERSIDX.BAK")), "the last good backup");
    EXPECT_FALSE(exists(mwork(board, "USERSIDX.NEW")));
}

// ---------------------------------------------------------------- backups

TEST(RebuildBackups, EachChangeKeepsTheLastThreeIndexesAndNoChangeMovesNone) {
    Board board;
    const std::vector<std::string> names = one_run_names('R', 40);
    const std::string reversed = table_of(names, true), rebuilt = table_of(names, false);
    write_board(board, names, reversed);
    std::vector<std::string> earlier;  // the indexes the rebuilds found, oldest first
    for (int round = 0; round < 4; ++round) {
        std::string found = reversed;
        found[kTableBytes - 1] = static_cast<char>(round + 1);  // a stale tail in the last free slot
        write_file(mwork(board, "USERS.IDX"), found);
        const ToolRun run = kx_board(board, {"rebuild-index"});
        ASSERT_EQ(run.status, 0) << run.err;
        earlier.push_back(found);
    }
    EXPECT_TRUE(read_file(mwork(board, "USERS.IDX")) == rebuilt);
    EXPECT_TRUE(read_file(mwork(board, "USERSIDX.BAK")) == earlier[3]);
    EXPECT_TRUE(read_file(mwork(board, "USERSIDX.BK1")) == earlier[2]);
    EXPECT_TRUE(read_file(mwork(board, "USERSIDX.BK2")) == earlier[1]);
    // Nothing to change: nothing written, no backup moved.
    const ToolRun same = kx_board(board, {"rebuild-index"});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, "USERS.IDX holds the 40 names already: 0 slots changed; nothing was written, and the "
                        "backups were left as they were.\n");
    EXPECT_TRUE(read_file(mwork(board, "USERSIDX.BAK")) == earlier[3]);
    EXPECT_TRUE(read_file(mwork(board, "USERSIDX.BK2")) == earlier[1]);
}

// What a rebuild says of an index that differs from the table in a few
// slots, and what it leaves where a backup cannot be kept.
struct DifferenceCase {
    const char* title;
    std::function<void(std::string& index)> damage;
    std::function<void(const Board&)> prepare;
    std::string dry_out;  // the dry run's last line
    int status;
    std::string out;  // in the run's output; empty: no line says it wrote
    bool index_written;
};

class RebuildDifference : public ::testing::TestWithParam<DifferenceCase> {};

const std::vector<std::string> kFive = {"Ann", "Bob", "Carol", "Dave", "Eve"};

std::size_t slot_of(const std::string& table, const std::string& name) {
    for (std::size_t s = 0; s < kSlots; ++s)
        if (table.compare(s * kSlotSize, name.size() + 1, name.c_str(), name.size() + 1) == 0) return s + 1;
    return 0;
}

void wrong_number_for_dave(std::string& index) { index[(slot_of(index, "Dave") - 1) * kSlotSize + 61] = 9; }

TEST_P(RebuildDifference, IsCountedAndTold) {
    const DifferenceCase& c = GetParam();
    Board board;
    std::string index = table_of(kFive, false);
    c.damage(index);
    write_board(board, kFive, index);
    if (c.prepare) c.prepare(board);
    const ToolRun dry = kx_board(board, {"rebuild-index", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(dry.out.ends_with(c.dry_out)) << dry.out;
    EXPECT_TRUE(read_file(mwork(board, "USERS.IDX")) == index);
    const ToolRun run = kx_board(board, {"rebuild-index"});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.out.empty()) {
        EXPECT_EQ(run.out.find("Wrote"), std::string::npos) << run.out;
    } else {
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
    }
    EXPECT_EQ(read_file(mwork(board, "USERS.IDX")) == table_of(kFive, false), c.index_written);
    if (!c.index_written) {
        EXPECT_TRUE(read_file(mwork(board, "USERS.IDX")) == index);
    }
    EXPECT_FALSE(exists(mwork(board, "USERSIDX.NEW")));
    EXPECT_FALSE(exists(mwork(board, "USERSIDX.BKN")));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildDifference,
    ::testing::Values(
        // Stale bytes in a free slot are no change to list, but the table
        // is written clean.
        DifferenceCase{"StaleFreeSlotTail", [](std::string& index) { index[10 * kSlotSize + 62] = 7; }, nullptr,
                       "Would write 5 names into USERS.IDX: 0 slots change; nothing was written.\n", 0,
                       "Wrote 5 names into USERS.IDX: 0 slots changed; the old index is kept as ", true},
        DifferenceCase{"OneNumberWrong", wrong_number_for_dave, nullptr,
                       "Would write 5 names into USERS.IDX: 1 slot changes; nothing was written.\n", 0,
                       "Wrote 5 names into USERS.IDX: 1 slot changed; the old index is kept as ", true},
        // A directory where the backup goes: no rewrite without a backup.
        DifferenceCase{"BackupIsADirectory", wrong_number_for_dave,
                       [](const Board& b) { test_support::make_dir(mwork(b, "USERSIDX.BAK")); },
                       "Would write 5 names into USERS.IDX: 1 slot changes; nothing was written.\n", 1, "", false}),
    [](const auto& info) { return std::string(info.param.title); });

// A dry run over a board without the index and its companions makes none
// of them.
TEST(RebuildDryRun, OnABoardWithoutCompanionsCreatesNothing) {
    Board board;
    write_board(board, kFive, "");
    const auto before = std::filesystem::directory_iterator(board.file("bbs/MWORK"));
    std::vector<std::string> listed_before;
    for (const auto& entry : before) listed_before.push_back(entry.path().filename());
    const ToolRun dry = kx_board(board, {"rebuild-index", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    std::vector<std::string> listed_after;
    for (const auto& entry : std::filesystem::directory_iterator(board.file("bbs/MWORK")))
        listed_after.push_back(entry.path().filename());
    std::sort(listed_before.begin(), listed_before.end());
    std::sort(listed_after.begin(), listed_after.end());
    EXPECT_EQ(listed_after, listed_before);
}


// ---------------------------------------------------------------- a full disk

std::vector<std::string> listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// No room for what protects the write (files may grow to 1 MB, the table
// takes 4.26): nothing is written, no partial file stays, and the message
// says what is on the disk.
struct FullDiskCase {
    const char* title;
    bool old_index;
    std::string said;  // on standard error
};

void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.title; }
void PrintTo(const DifferenceCase& c, std::ostream* out) { *out << c.title; }

class RebuildOnAFullDisk : public ::testing::TestWithParam<FullDiskCase> {};

TEST_P(RebuildOnAFullDisk, LeavesNoPartialFileAndSaysWhatIsThere) {
    const FullDiskCase& c = GetParam();
    Board board;
    const std::vector<std::string> names = one_run_names('F', 20);
    const std::string index = c.old_index ? table_of(names, true) : "";
    write_board(board, names, index);
    const std::vector<std::string> before = listing(board.file("bbs/MWORK"));
    RunOptions options;
    options.in_child = [] { limit_file_size(1 << 20); };
    const ToolRun run = kx_board(board, {"rebuild-index"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.find("Wrote"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_EQ(listing(board.file("bbs/MWORK")), before);
    if (c.old_index) {
        EXPECT_TRUE(read_file(mwork(board, "USERS.IDX")) == index);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RebuildOnAFullDisk,
    ::testing::Values(FullDiskCase{"NoRoomForTheBackup", true, "(File too large); nothing was written\n"},
                      FullDiskCase{"NoOldIndexAndNoRoom", false,
                                   "the new table could not be put on the disk; nothing was written to USERS.IDX; "
                                   "there was no old index\n"}),
    [](const auto& info) { return std::string(info.param.title); });


// ---------------------------------------------------------------- stopped at any moment

// A roll-forward that a stopped rebuild left is finished by the next start
// of either program, before anything else; one cut short is only removed.
struct RollForwardCase {
    const char* title;
    const char* program;  // kx_board check, or kx_grd10's run
    bool whole;
    // How a file that is not whole differs: cut to half (0), its sum's
    // last byte wrong (1), one byte past its sum (2).
    int spoilt = 0;
};

class LeftRollForward : public ::testing::TestWithParam<RollForwardCase> {};

void PrintTo(const RollForwardCase& c, std::ostream* out) { *out << c.title; }

TEST_P(LeftRollForward, IsFinishedOrRemovedByTheNextStart) {
    const RollForwardCase& c = GetParam();
    Board board;
    const std::vector<std::string> names = one_run_names('W', 30);
    const std::string old_table = table_of(names, true), new_table = table_of(names, false);
    write_board(board, names, old_table);
    board.write_config_10_to_20();
    std::string image = "KXIDXNEW" + new_table;
    std::uint32_t sum = 2166136261u;
    for (const char b : image) sum = (sum ^ static_cast<unsigned char>(b)) * 16777619u;
    for (int i = 0; i < 4; ++i) image += static_cast<char>(sum >> (8 * i));
    if (!c.whole && c.spoilt == 0) image.resize(image.size() / 2);
    if (!c.whole && c.spoilt == 1) image.back() = static_cast<char>(image.back() ^ 1);
    if (!c.whole && c.spoilt == 2) image += '\0';
    write_file(mwork(board, "USERSIDX.NEW"), image);
    RunOptions options;
    if (std::string(c.program) == "kx_board") options.args = {"check", board.file("bbs")};
    else options.program = KX_GRD10_TOOL_PATH;
    const ToolRun run = run_tool(board.root(), options);
    EXPECT_FALSE(exists(mwork(board, "USERSIDX.NEW")));
    EXPECT_TRUE(read_file(mwork(board, "USERS.IDX")) == (c.whole ? new_table : old_table));
    if (c.whole) {
        EXPECT_NE(run.err.find("USERSIDX.NEW"), std::string::npos) << run.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LeftRollForward,
                         ::testing::Values(RollForwardCase{"WholeByCheck", "kx_board", true},
                                           RollForwardCase{"WholeByTheLevelChange", "kx_grd10", true},
                                           RollForwardCase{"CutShortByCheck", "kx_board", false},
                                           RollForwardCase{"WrongSumByCheck", "kx_board", false, 1},
                                           RollForwardCase{"OneByteLongByCheck", "kx_board", false, 2}),
                         [](const auto& info) { return std::string(info.param.title); });

// While the program that finished a roll-forward at its start goes on (it
// waits for a node's lock on user 1), it holds no byte of USERS.IDX, and
// no process keeps the roll-forward file open: a node may take the whole
// index at once.
struct StartCase {
    const char* title;
    bool level_change;  // kx_grd10's run; else kx_board users
};

void PrintTo(const StartCase& c, std::ostream* out) { *out << c.title; }

class RollForwardThenOn : public ::testing::TestWithParam<StartCase> {};

// The descriptors of path that any process this test may look at holds.
int open_anywhere(const std::string& path) {
    // Processes come and go meanwhile, and those of other users cannot be
    // looked into: an error ends the look at one process, never the test.
    int found = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator process("/proc", error), end; !error && process != end;
         process.increment(error)) {
        std::error_code in_process;
        for (std::filesystem::directory_iterator fd(process->path() / "fd", in_process); !in_process && fd != end;
             fd.increment(in_process)) {
            std::error_code link_error;
            const std::string target = std::filesystem::read_symlink(fd->path(), link_error).string();
            if (!link_error && target.starts_with(path)) ++found;  // " (deleted)" after it once removed
        }
    }
    return found;
}

TEST_P(RollForwardThenOn, HoldsNothingOfTheIndexOnceFinished) {
    const StartCase& c = GetParam();
    Board board;
    const std::vector<std::string> names = one_run_names('G', 30);
    const std::string old_table = table_of(names, true), new_table = table_of(names, false);
    write_board(board, names, old_table);
    board.write_config_10_to_20();
    std::string image = "KXIDXNEW" + new_table;
    std::uint32_t sum = 2166136261u;
    for (const char b : image) sum = (sum ^ static_cast<unsigned char>(b)) * 16777619u;
    for (int i = 0; i < 4; ++i) image += static_cast<char>(sum >> (8 * i));
    const std::string roll = mwork(board, "USERSIDX.NEW");
    write_file(roll, image);
    Peer node = node_holding(board.users_path(), 1, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    RunOptions options;
    options.on_terminal = true;
    if (c.level_change) options.program = KX_GRD10_TOOL_PATH;
    else options.args = {"users", board.file("bbs")};
    ToolProcess run(board.root(), options);
    ASSERT_TRUE(run.wait_until([](const ToolRun& so_far) {
        return shows_lock_wait(so_far.screen) || so_far.err.find(" locked by another process") != std::string::npos;
    })) << "the run never waited for user 1";
    EXPECT_FALSE(exists(roll));
    EXPECT_TRUE(read_file(mwork(board, "USERS.IDX")) == new_table);
    EXPECT_EQ(open_anywhere(roll), 0) << "the roll-forward is still open";
    const int fd = ::open(mwork(board, "USERS.IDX").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock asked = test_support::lock_region(F_WRLCK, 0, 0);
    ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &asked), 0);
    EXPECT_EQ(asked.l_type, F_UNLCK) << "a lock at " << asked.l_start;
    struct flock whole = test_support::lock_region(F_WRLCK, 0, 0);
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &whole), 0) << "the whole index taken at once";
    ::close(fd);  // and let go
    node.go();
    const ToolRun ran = run.finish();
    EXPECT_EQ(node.join(), 0);
    EXPECT_NE(ran.err.find("USERSIDX.NEW"), std::string::npos) << ran.err;
}

INSTANTIATE_TEST_SUITE_P(Programs, RollForwardThenOn,
                         ::testing::Values(StartCase{"LevelChange", true}, StartCase{"BoardUsers", false}),
                         [](const auto& info) { return std::string(info.param.title); });

// Starts kx_board rebuild-index over the board, watches its MWORK
// directory and sends the signal at the chosen event there (a file made,
// written, closed, renamed or removed); then waits for it. Whether the
// signal was sent before the rebuild ended.
bool rebuild_signalled_at(const Board& board, int event, int jitter_us, int signal_number) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0) return false;
    ::inotify_add_watch(watch, board.file("bbs/MWORK").c_str(),
                        IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
    const pid_t child = ::fork();
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        const std::string dir = board.file("bbs");
        ::execl(KX_GRD10_PATH, "kx_board", "rebuild-index", dir.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const int ended = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int seen = 0;
    bool sent = false;
    while (!sent) {
        struct pollfd fds[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) break;
        if (fds[0].revents & POLLIN) {
            alignas(struct inotify_event) char buffer[4096];
            const ssize_t n = ::read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < n && !sent;) {
                const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
                if (++seen == event) {
                    // Then a moment more, drawn at random, so that the
                    // signal lands anywhere in what the rebuild does next
                    // (the write it began, or the next). Not a wait for
                    // anything: the verdict does not depend on it.
                    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(jitter_us);
                    while (std::chrono::steady_clock::now() < until) {
                    }
                    sent = ::kill(child, signal_number) == 0;
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
            }
            continue;
        }
        if (fds[1].revents & POLLIN) break;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ended);
    ::close(watch);
    return sent && WIFSIGNALED(status);
}

// A hundred rebuilds stopped at random moments by each signal: after the
// next start, the index is the old table or the new one, never a mix, and
// no roll-forward is left.
class StoppedRebuild : public ::testing::TestWithParam<int> {};

TEST_P(StoppedRebuild, LeavesTheOldTableOrTheNewAfterTheNextStart) {
    const int signal_number = GetParam();
    Board board;
    // Names all over the table, each at another number in the old one:
    // an index cut anywhere would be a mix.
    const std::vector<std::string> names = plain_names(5000);
    const std::string old_table = table_of(names, false, 2), new_table = table_of(names, false);
    write_board(board, names, old_table);
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    int stopped = 0, old_kept = 0, new_written = 0;
    for (int round = 0; round < 100; ++round) {
        write_file(mwork(board, "USERS.IDX"), old_table);
        const int event = std::uniform_int_distribution<int>(1, 16)(random);
        const int jitter_us = std::uniform_int_distribution<int>(0, 3000)(random);
        if (rebuild_signalled_at(board, event, jitter_us, signal_number)) ++stopped;
        const ToolRun check = kx_board(board, {"check"});
        ASSERT_FALSE(exists(mwork(board, "USERSIDX.NEW"))) << "round " << round << ": " << check.err;
        const std::string index = read_file(mwork(board, "USERS.IDX"));
        ASSERT_TRUE(index == old_table || index == new_table) << "round " << round << ", event " << event;
        ++(index == old_table ? old_kept : new_written);
    }
    std::printf("signal %d: %d of 100 rebuilds stopped; %d left the old table, %d the new\n", signal_number, stopped,
                old_kept, new_written);
}

INSTANTIATE_TEST_SUITE_P(Signals, StoppedRebuild, ::testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) { return info.param == SIGKILL ? std::string("Kill") : std::string("Term"); });

}  // namespace
}  // namespace tool_test
