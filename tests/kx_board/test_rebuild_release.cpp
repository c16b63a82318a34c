// However a rebuild of the name index ends (written, nothing to change, a
// dry run, a wait for a node, a full disk, a user base it cannot read, a
// write that fails, a stop and the next start's roll-forward), it holds
// nothing once it returns: another process, with its own opens, finds no
// lock on any byte of USERS.IDX, USERS.DAT or what lies beside them, and
// takes each whole without waiting; and the program has no descriptor of
// them but the board's own streams, and none once those are closed, as at
// its end.
//
// The command's code runs in a forked child of the test, as kx_board runs
// it: a roll-forward left is finished first, then the rebuild.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <kxboard/board/hostfiles.h>
#include <kxboard/board/index_roll.h>
#include <kxboard/board/name_index.h>
#include <kxboard/toolkit/datafile.h>
#include "kx_board/commands.h"
#include "platform/syscalls.h"
#include "tests/support/support.h"
#include "tests/tool/board.h"

using namespace kxboard;

namespace {

using test_support::exists;
using test_support::Peer;
using test_support::read_file;
using test_support::write_file;

constexpr std::size_t kTableBytes = 65521 * 65;

// The files a rebuild reads, writes or keeps beside the index.
const char* const kWatched[] = {"USERS.IDX", "USERS.DAT", "USERSIDX.NEW", "USERSIDX.BKN",
                                "USERSIDX.BAK", "USERSIDX.BK1", "USERSIDX.BK2"};

std::string table_of(int users, int number_offset) {
    std::vector<std::string> names;
    for (int n = 1; n <= users; ++n) names.push_back("User " + std::to_string(n));
    std::vector<index_name> entries;
    for (std::size_t i = 0; i < names.size(); ++i)
        entries.push_back({names[i].c_str(), static_cast<std::uint16_t>(i + number_offset)});
    std::vector<USERSINDEX> slots(65521);
    build_index_table(entries.data(), static_cast<std::int32_t>(entries.size()), slots.data());
    return std::string(reinterpret_cast<const char*>(slots.data()), kTableBytes);
}

std::string base_of(int users) {
    std::string base;
    for (int n = 1; n <= users; ++n) {
        std::string record(tool_test::kUserSize, '\0');
        const std::string name = "User " + std::to_string(n);
        record.replace(0, name.size(), name);
        base += record;
    }
    return base;
}

// A roll-forward file of the table, whole or cut to half.
std::string roll_forward_of(const std::string& table, bool whole) {
    std::string image = "KXIDXNEW" + table;
    std::uint32_t sum = 2166136261u;
    for (const char b : image) sum = (sum ^ static_cast<unsigned char>(b)) * 16777619u;
    for (int i = 0; i < 4; ++i) image += static_cast<char>(sum >> (8 * i));
    if (!whole) image.resize(image.size() / 2);
    return image;
}

// ---------------------------------------------------------------- in the rebuild's process

int g_failures_seen = 0;
void counted(const toolkit_error&) {
    ++g_failures_seen;
    ++g_failures;
}

bool is_table_write_to_index(int fd, size_t n) {
    if (n < kTableBytes / 2) return false;
    char link[PATH_MAX] = "";
    const ssize_t got = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    return got > 0 && std::string(link, static_cast<std::size_t>(got)).ends_with("/MWORK/USERS.IDX");
}
// The table's write over the index fails, as a disk that gives out would.
ssize_t failing_pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    if (is_table_write_to_index(fd, n)) {
        errno = EIO;
        return -1;
    }
    return dos::sys::real.pwrite(fd, buffer, n, offset);
}
ssize_t failing_write(int fd, const void* buffer, size_t n) {
    if (is_table_write_to_index(fd, n)) {
        errno = EIO;
        return -1;
    }
    return dos::sys::real.write(fd, buffer, n);
}
// A stop asked for while the table goes over the index: held off until
// the write is done, then it ends the process.
ssize_t stopped_pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    if (is_table_write_to_index(fd, n)) ::kill(::getpid(), SIGTERM);
    return dos::sys::real.pwrite(fd, buffer, n, offset);
}
ssize_t stopped_write(int fd, const void* buffer, size_t n) {
    if (is_table_write_to_index(fd, n)) ::kill(::getpid(), SIGTERM);
    return dos::sys::real.write(fd, buffer, n);
}

// The rebuild's first pause (a node holds a slot of the index): the test
// is told, and lets the node go before the rebuild goes on.
Peer* g_rebuild = nullptr;
int g_pauses = 0;
void told_pause(unsigned) {
    if (g_pauses++ == 0 && g_rebuild != nullptr) {
        g_rebuild->signal('w');
        g_rebuild->wait_go();
    }
}
void no_pause(unsigned) {}

// This process's descriptors of the watched files, leaving out the
// descriptors given.
int descriptors_of_watched(const std::vector<int>& left_out) {
    int found = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    while (const struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        if (fd == ::dirfd(dir)) continue;
        bool skipped = false;
        for (const int other : left_out) skipped = skipped || other == fd;
        if (skipped) continue;
        char link[PATH_MAX] = "";
        const ssize_t got = ::readlink(("/proc/self/fd/" + std::string(entry->d_name)).c_str(), link, sizeof link - 1);
        if (got <= 0) continue;
        const std::string target(link, static_cast<std::size_t>(got));
        for (const char* name : kWatched)
            if (target.find(std::string("/MWORK/") + name) != std::string::npos) ++found;
    }
    ::closedir(dir);
    return found;
}

// ---------------------------------------------------------------- the ways a rebuild ends

struct Ending {
    const char* title;
    bool dry_run = false;
    // The board as the rebuild finds it (its directory given); an empty
    // index: none.
    std::function<void(const std::string& root)> prepare;
    // In the rebuild's process, before the command.
    std::function<void()> in_child;
    bool node_holds_a_slot = false;  // the rebuild waits for a node first
    int status;                      // of the command; -1: the process ended by the stop
    bool roll_forward_left = false;  // USERSIDX.NEW stays for the next start
    // The companions start-up creates are not there yet: a failure then
    // closes every stream to remove those it made.
    bool companions_missing = false;
};

void PrintTo(const Ending& e, std::ostream* out) { *out << e.title; }

const std::string kOld = table_of(300, 2), kNew = table_of(300, 1);

void plain_board(const std::string& root) {
    write_file(root + "/bbs/MWORK/USERS.DAT", base_of(300));
    write_file(root + "/bbs/MWORK/USERS.IDX", kOld);
}

// What another process with its own opens finds of the watched files
// there: the first lock seen or whole file refused, or "" when none.
std::string held_by_another(const std::string& mwork) {
    for (const char* name : kWatched) {
        const std::string path = mwork + "/" + name;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) continue;  // not there (or a directory in the way)
        // Every byte, the waiting marks' included: one question over the
        // whole range, then the whole file taken without waiting.
        struct flock asked = test_support::lock_region(F_WRLCK, 0, 0);
        const bool seen = ::fcntl(fd, F_OFD_GETLK, &asked) != 0 || asked.l_type != F_UNLCK;
        struct flock whole = test_support::lock_region(F_WRLCK, 0, 0);
        const bool taken = ::fcntl(fd, F_OFD_SETLK, &whole) == 0;
        ::close(fd);
        if (seen) return std::string(name) + " has a lock held at " + std::to_string(asked.l_start);
        if (!taken) return std::string(name) + " could not be taken whole";
    }
    return "";
}

class RebuildEnding : public ::testing::TestWithParam<Ending> {};

TEST_P(RebuildEnding, LeavesNothingHeld) {
    const Ending& e = GetParam();
    test_support::TempDir dir;
    const std::string root = dir.file("b"), mwork = root + "/bbs/MWORK";
    std::filesystem::create_directories(mwork);
    write_file(root + "/bbs/SYSDAT1.DAT", std::string(tool_test::kSysdat1Size, '\x5A'));
    write_file(mwork + "/WHOSON.DAT", std::string(8192, '\0'));
    e.prepare(root);
    if (!e.companions_missing) {  // made by an earlier start, as on a board in use
        Peer start([&](Peer&) {
            if (!set_syspath((test_support::dos_of(root) + "\\bbs").c_str())) return 121;
            return toolkit_startup() ? 0 : 1;
        });
        ASSERT_EQ(start.join(), 0);
    }

    // A node's lock on one slot, from the test's own open, let go once the
    // rebuild has paused for it.
    int node = -1;
    if (e.node_holds_a_slot) {
        node = ::open((mwork + "/USERS.IDX").c_str(), O_RDWR | O_CLOEXEC);
        struct flock slot = test_support::lock_region(F_WRLCK, 40000 * 65, 65);
        ASSERT_GE(node, 0);
        ASSERT_EQ(::fcntl(node, F_OFD_SETLK, &slot), 0);
    }
    Peer rebuild([&](Peer& self) {
        if (node >= 0) ::close(node);  // the node's open is the test's alone
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0 || ::dup2(null, 1) < 0) return 120;  // the slots' lines
        if (!set_syspath((test_support::dos_of(root) + "\\bbs").c_str())) return 121;
        set_error_handler(counted);
        g_rebuild = &self;
        dos::set_delay_hook(e.node_holds_a_slot ? told_pause : no_pause);
        if (e.in_child) e.in_child();
        finish_stopped_rebuild();
        options given;
        given.dry_run = e.dry_run;
        const int status = rebuild_index(given);
        self.signal('R');
        self.wait_go();
        std::vector<int> streams;
        if (users.is_open == 1) streams.push_back(dos::fileno(users.stream));
        if (usersidx.is_open == 1) streams.push_back(dos::fileno(usersidx.stream));
        const int beside_streams = descriptors_of_watched(streams);
        close_all_streams();
        const int at_end = descriptors_of_watched({});
        self.signal(static_cast<char>('0' + std::min(beside_streams, 9)));
        self.signal(static_cast<char>('0' + std::min(at_end, 9)));
        return status;
    });
    char said = rebuild.wait_signal();
    if (e.node_holds_a_slot) {
        ASSERT_EQ(said, 'w') << "the rebuild waits for the node";
        struct flock slot = test_support::lock_region(F_UNLCK, 40000 * 65, 65);
        ASSERT_EQ(::fcntl(node, F_OFD_SETLK, &slot), 0);
        ::close(node);
        rebuild.go();
        said = rebuild.wait_signal();
    }
    if (e.status < 0) {
        EXPECT_EQ(said, '\0') << "the stop ends the rebuild after its write";
        EXPECT_EQ(rebuild.join(), -1);
    } else {
        ASSERT_EQ(said, 'R') << "the rebuild returns";
        EXPECT_EQ(held_by_another(mwork), "") << "once the rebuild has returned";
        rebuild.go();
        EXPECT_EQ(rebuild.wait_signal(), '0') << "descriptors beside the board's streams";
        EXPECT_EQ(rebuild.wait_signal(), '0') << "descriptors once every stream is closed";
        EXPECT_EQ(rebuild.join(), e.status);
    }
    EXPECT_EQ(exists(mwork + "/USERSIDX.NEW"), e.roll_forward_left);
    EXPECT_EQ(held_by_another(mwork), "") << "once the rebuild's process has ended";
    if (!e.roll_forward_left) return;

    // The next start finishes the roll-forward, and holds nothing after.
    Peer next([&](Peer& self) {
        if (!set_syspath((test_support::dos_of(root) + "\\bbs").c_str())) return 121;
        set_error_handler(counted);
        finish_stopped_rebuild();
        self.signal('F');
        self.wait_go();
        self.signal(static_cast<char>('0' + std::min(descriptors_of_watched({}), 9)));
        return g_failures_seen;
    });
    ASSERT_EQ(next.wait_signal(), 'F');
    EXPECT_FALSE(exists(mwork + "/USERSIDX.NEW"));
    EXPECT_TRUE(read_file(mwork + "/USERS.IDX") == kNew) << "the new table written";
    EXPECT_EQ(held_by_another(mwork), "") << "once the roll-forward is finished";
    next.go();
    EXPECT_EQ(next.wait_signal(), '0') << "descriptors after the roll-forward";
    EXPECT_EQ(next.join(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RebuildEnding,
    ::testing::Values(
        Ending{"Written", false, plain_board, nullptr, false, kAllWell},
        Ending{"NothingToChange", false,
               [](const std::string& root) {
                   plain_board(root);
                   write_file(root + "/bbs/MWORK/USERS.IDX", kNew);
               },
               nullptr, false, kAllWell},
        Ending{"DryRun", true, plain_board, nullptr, false, kAllWell},
        Ending{"AfterWaitingForANode", false, plain_board, nullptr, true, kAllWell},
        Ending{"AfterFinishingALeftRollForward", false,
               [](const std::string& root) {
                   plain_board(root);
                   write_file(root + "/bbs/MWORK/USERSIDX.NEW", roll_forward_of(table_of(300, 3), true));
               },
               nullptr, false, kAllWell},
        Ending{"AfterRemovingACutShortRollForward", false,
               [](const std::string& root) {
                   plain_board(root);
                   write_file(root + "/bbs/MWORK/USERSIDX.NEW", roll_forward_of(table_of(300, 3), false));
               },
               nullptr, false, kAllWell},
        Ending{"NoRoomForTheBackup", false, plain_board,
               [] {
                   ::signal(SIGXFSZ, SIG_IGN);
                   const struct rlimit limit = {1 << 20, 1 << 20};
                   ::setrlimit(RLIMIT_FSIZE, &limit);
               },
               false, kProblems},
        Ending{"NoOldIndexAndNoRoom", false,
               [](const std::string& root) { write_file(root + "/bbs/MWORK/USERS.DAT", base_of(300)); },
               [] {
                   ::signal(SIGXFSZ, SIG_IGN);
                   const struct rlimit limit = {1 << 20, 1 << 20};
                   ::setrlimit(RLIMIT_FSIZE, &limit);
               },
               false, kProblems, false, true},
        Ending{"FailingOnAFreshBoard", false,
               [](const std::string& root) {
                   plain_board(root);
                   std::filesystem::create_directories(root + "/bbs/MWORK/USERSIDX.BAK");
               },
               nullptr, false, kProblems, false, true},
        Ending{"BackupIsADirectory", false,
               [](const std::string& root) {
                   plain_board(root);
                   std::filesystem::create_directories(root + "/bbs/MWORK/USERSIDX.BAK");
               },
               nullptr, false, kProblems},
        Ending{"AUserBaseOfTwoGibibytes", false,
               [](const std::string& root) {
                   plain_board(root);
                   ASSERT_EQ(::truncate((root + "/bbs/MWORK/USERS.DAT").c_str(), off_t{1} << 31), 0);
               },
               nullptr, false, kProblems},
        Ending{"TheInPlaceWriteFails", false, plain_board,
               [] {
                   dos::sys::table.pwrite = failing_pwrite;
                   dos::sys::table.write = failing_write;
               },
               false, kProblems, true},
        Ending{"StoppedInTheInPlaceWrite", false, plain_board,
               [] {
                   dos::sys::table.pwrite = stopped_pwrite;
                   dos::sys::table.write = stopped_write;
               },
               false, -1, true}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
