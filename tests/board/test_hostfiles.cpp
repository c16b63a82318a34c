#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/board/fixture.h"
#include <kxboard/board/owner.h>

using namespace kxboard;

namespace toolkit_test {
namespace {

using test_support::read_file;
using test_support::write_file;
using Startup = board_test::HostFilesTest;
using HostFiles = board_test::HostFilesTest;

TEST_F(HostFiles, StandardPathsOfTheSpecialClasses) {
    mhdr.open_standard(7);
    EXPECT_STREQ(mhdr.path, reported_path("MWORK\\M0007.HDR").c_str());
    EXPECT_TRUE(test_support::exists(host("MWORK/M0007.HDR")));

    events.open_standard("events.dat");
    EXPECT_STREQ(events.path, reported_path("NODE1\\NWORK\\EVENTS.DAT").c_str());

    usersidx.open_standard(0);
    aliasidx.open_standard(1);
    EXPECT_STREQ(usersidx.path, reported_path("MWORK\\USERS.IDX").c_str());
    EXPECT_STREQ(aliasidx.path, reported_path("MWORK\\ALIAS.IDX").c_str());

    // Any other selector leaves the instance exactly as it was.
    const std::string before(usersidx.path);
    dos::Stream* stream = usersidx.stream;
    usersidx.open_standard(2);
    usersidx.open_standard(-1);
    EXPECT_EQ(usersidx.is_open, 1);
    EXPECT_EQ(usersidx.stream, stream);
    EXPECT_EQ(before, usersidx.path);
    usersidx.close();
    usersidx.open_standard(2);
    EXPECT_EQ(usersidx.is_open, 0);
    EXPECT_TRUE(reported.empty());
}

TEST_F(HostFiles, NodeFilesWithAnEmptyNodePathAreLookedForInTheRoot) {
    ASSERT_TRUE(set_nodepath(""));
    // \NWORK does not exist in the root, so the open fails at once.
    doorstmp.open_standard();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Unable to open: \\NWORK\\DOORS.TMP");
    EXPECT_EQ(pauses, 0);
}

std::string sysdat1_with_name(const char* name) {
    std::string bytes(4096, '\0');
    std::memcpy(bytes.data() + 81, name, std::strlen(name) + 1);
    return bytes;
}

// Runs body in a child whose standard output goes to out_path; returns the
// child's exit status. The child ends through body's own exit or returns 99.
int run_child(const std::string& out_path, void (*body)()) {
    test_support::Peer child([&](test_support::Peer&) {
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0) return 98;
        ::close(fd);
        datafile_error = fatal_error;
        body();
        return 99;
    });
    return child.join();
}

TEST_F(Startup, LeavesTheStateTheRestOfTheRunRelieson) {
    write_file(host("SYSDAT1.DAT"), sysdat1_with_name("Test Board"));
    // 65537 records: the count keeps its low 16 bits. Sparse, so it is cheap.
    write_file(host("MWORK/MCONF.DAT"), "");
    ASSERT_EQ(::truncate(host("MWORK/MCONF.DAT").c_str(), 65537L * 1024), 0);
    write_file(host("MWORK/FAREA.DAT"), std::string(3 * 4096 + 100, 'f'));
    share_installed = 0;

    EXPECT_TRUE(toolkit_startup());

    EXPECT_EQ(share_installed, 1);
    EXPECT_EQ(mconf_count, 1);
    EXPECT_EQ(farea_count, 3);
    EXPECT_EQ(sysdat1.is_open, 0);
    EXPECT_STREQ(sysdat1.record.bbs_name, "Test Board");
    EXPECT_EQ(mconf.is_open, 0);
    EXPECT_EQ(farea.is_open, 0);
    for (auto open : {users.is_open, usersspm.is_open, usersspf.is_open, usersidx.is_open, aliasidx.is_open})
        EXPECT_EQ(open, 1);
    for (const char* name : {"MWORK/USERS.DAT", "MWORK/USERS.SPM", "MWORK/USERS.SPF", "MWORK/USERS.IDX",
                             "MWORK/ALIAS.IDX"})
        EXPECT_TRUE(test_support::exists(host(name))) << name;
    EXPECT_STREQ(aliasidx.path, reported_path("MWORK\\ALIAS.IDX").c_str());
    EXPECT_TRUE(reported.empty());
}

std::map<std::string, int> g_scans;  // directory reads by path
DIR* counting_opendir(const char* path) {
    ++g_scans[path];
    return dos::sys::real.opendir(path);
}
int g_fd_scans = 0;  // directory reads through a handle
DIR* counting_fdopendir(int fd) {
    ++g_fd_scans;
    return dos::sys::real.fdopendir(fd);
}

// A board whose names are all in lower case: start-up opens eight files in
// it, seven of them in its work directory, and finds each by asking for its
// spellings in the held directory, reading neither directory of the board.
TEST_F(Startup, FindsTheFilesOfABoardInAnotherCaseWithoutReadingItsDirectories) {
    test_support::make_dir(host("lower/mwork"));
    write_file(host("lower/sysdat1.dat"), sysdat1_with_name("Lower Board"));
    for (const char* name : {"mconf.dat", "farea.dat", "users.dat", "users.spm", "users.spf", "users.idx", "alias.idx"})
        write_file(host(std::string("lower/mwork/") + name), "");
    std::strcpy(SYSPATH, (dos_dir() + "LOWER\\").c_str());
    g_scans.clear();
    {
        dos::sys::Restore restore;
        dos::sys::table.opendir = counting_opendir;
        dos::sys::table.fdopendir = counting_fdopendir;
        EXPECT_TRUE(toolkit_startup());
    }
    EXPECT_TRUE(reported.empty());
    EXPECT_STREQ(sysdat1.record.bbs_name, "Lower Board");
    // The record files upper-case their paths; the directories above the
    // board are found by the path's walk, once, when the board is held.
    EXPECT_LE(g_scans[dir.path()], 1);
    EXPECT_EQ(g_scans[host("lower")], 0);
    EXPECT_EQ(g_scans[host("lower/mwork")], 0);
    EXPECT_EQ(g_fd_scans, 0);
    EXPECT_FALSE(test_support::exists(host("lower/MWORK"))) << "nothing made beside the board's own files";
    EXPECT_FALSE(test_support::exists(host("lower/mwork/USERS.DAT")));
}

struct MissingSystemRecord {
    const char* label;
    bool create_empty;
};

TEST_F(Startup, MissingOrEmptySystemRecordEndsWithMessageAndStatus1) {
    for (const auto& c : {MissingSystemRecord{"missing", false}, MissingSystemRecord{"empty", true}}) {
        ::unlink(host("SYSDAT1.DAT").c_str());
        if (c.create_empty) write_file(host("SYSDAT1.DAT"), "");
        const std::string out = host("out.txt");
        const int status = run_child(out, [] { static_cast<void>(toolkit_startup()); });
        EXPECT_EQ(status, 1) << c.label;
        EXPECT_EQ(read_file(out), "Unable to read: " + reported_path("SYSDAT1.DAT") + "\n") << c.label;
        EXPECT_EQ(pauses, 0) << c.label;
    }
}

TEST_F(Startup, MissingSystemDirectoryEndsWithUnableToOpen) {
    std::strcpy(SYSPATH, (dos_dir() + "GONE\\").c_str());
    const std::string out = host("out.txt");
    EXPECT_EQ(run_child(out, [] { static_cast<void>(toolkit_startup()); }), 1);
    EXPECT_EQ(read_file(out), "Unable to open: " + reported_path("GONE\\SYSDAT1.DAT") + "\n");
}

// The exit through fatal_error runs the exit handlers, close_all_streams
// among them, so an application's buffered text reaches its file, and the
// record files' streams are closed before any handler registered earlier.
TEST_F(Startup, FatalErrorLeavesThroughTheExitPath) {
    write_file(host("SYSDAT1.DAT"), sysdat1_with_name("Board"));
    static std::string log_path;
    log_path = dir.dos() + "\\APP.LOG";
    const std::string out = host("out.txt");
    const int status = run_child(out, [] {
        // Runs after close_all_streams: the stream is closed, is_open is left for the teardown.
        dos::atexit([] {
            dos::print(dos::fgetc(users.stream) == -1 ? " closed" : " open");
            dos::print(users.is_open == 1 ? ", flag kept" : ", flag cleared");
        });
        if (!toolkit_startup()) return;
        dos::Stream* log = dos::fopen(log_path.c_str(), "a+");
        dos::fputs("buffered line\n", log);
        fatal_error("Unable to open: %s", "X:\\NOWHERE");
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_file(out), "Unable to open: X:\\NOWHERE\n closed, flag kept");
    EXPECT_EQ(read_file(host("APP.LOG")), "buffered line\r\n");
}

TEST_F(Startup, MessagesLongerThanTheBlockAreCutNotOverrun) {
    const std::string out = host("out.txt");
    EXPECT_EQ(run_child(out, [] { fatal_error("%s", std::string(3000, 'm').c_str()); }), 1);
    EXPECT_EQ(read_file(out), std::string(1022, 'm') + "\n");
}

// Start-up says whether it completed; with a handler that returns, the
// failure has been reported when it says no.
struct StartupCase {
    const char* label;
    std::function<void(const std::string& board)> make;
    bool completed;
    std::vector<std::string> reports;  // DOS names under the board, after the message's verb
};

TEST_F(Startup, TellsWhetherItCompleted) {
    const StartupCase cases[] = {
        {"a board with its system record", [](const std::string& board) {
             write_file(board + "/SYSDAT1.DAT", sysdat1_with_name("Full"));
         }, true, {}},
        {"no system record", [](const std::string&) {}, false, {"Unable to read: SYSDAT1.DAT"}},
        {"no work directory", [](const std::string& board) {
             write_file(board + "/SYSDAT1.DAT", sysdat1_with_name("Full"));
             std::filesystem::remove_all(board + "/MWORK");
         }, false, {"Unable to open: MWORK\\MCONF.DAT", "Unable to open: MWORK\\FAREA.DAT",
                    "Unable to open: MWORK\\USERS.DAT", "Unable to open: MWORK\\USERS.SPM",
                    "Unable to open: MWORK\\USERS.SPF", "Unable to open: MWORK\\USERS.IDX",
                    "Unable to open: MWORK\\ALIAS.IDX"}},
    };
    for (const StartupCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(host("SYSDAT1.DAT"));
        std::filesystem::remove_all(host("MWORK"));
        test_support::make_dir(host("MWORK"));
        c.make(dir.path());
        // A new board's directories, found afresh as a new program finds them.
        dos::release_directories();
        reported.clear();
        EXPECT_EQ(toolkit_startup(), c.completed);
        std::vector<std::string> expected;
        for (const std::string& report : c.reports) {
            const std::size_t name = report.find(": ") + 2;
            expected.push_back(report.substr(0, name) + reported_path(report.substr(name)));
        }
        EXPECT_EQ(reported, expected);
    }
}

// Every file and directory under root with its bytes and modification time.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st {};
        ::stat(entry.path().c_str(), &st);
        std::string what = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                           std::to_string(st.st_mode);
        if (entry.is_regular_file()) what += " " + read_file(entry.path().string());
        files[entry.path().string()] = what;
    }
    return files;
}

std::vector<std::string> g_failures;
void keep_failure(const toolkit_error& error) { g_failures.push_back(error.message); }

// A board the program may only read (files 0444, directories 0555), with
// no USERS.SPM, USERS.SPF, ALIAS.IDX or FAREA.DAT, read by an unprivileged
// user while another process holds a shared lock over the user base: the
// read-only start-up completes, every user is listed without a wait, the
// writes a lister might try fail through the handler, and the board is
// exactly as it was, nothing created.
TEST_F(Startup, ReadOnlyStartUpListsEveryUserOfABoardItMayOnlyRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the lister as the unprivileged user nobody";
    write_file(host("SYSDAT1.DAT"), sysdat1_with_name("Read Only"));
    write_file(host("MWORK/MCONF.DAT"), std::string(2 * 1024, 'c'));
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10) + user_record("TWO", 20) + user_record("THREE", 30));
    write_file(host("MWORK/USERS.IDX"), "");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        ASSERT_EQ(::chmod(entry.path().c_str(), entry.is_directory() ? 0555 : 0444), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    const std::map<std::string, std::string> before = snapshot(dir.path());

    const int reader = ::open(host("MWORK/USERS.DAT").c_str(), O_RDONLY);
    struct flock shared = test_support::lock_region(F_RDLCK);
    ASSERT_EQ(::fcntl(reader, F_OFD_SETLK, &shared), 0);

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    test_support::Peer lister([&](test_support::Peer&) {
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 90;
        set_error_handler(keep_failure);
        std::string text = toolkit_startup_read_only() ? "completed\n" : "not completed\n";
        text += "conferences " + std::to_string(mconf_count) + "\n";
        for (std::int32_t n = 1; n <= users.records(); ++n)
            if (users.read(n)) text += std::string(users.record.user_name) + "\n";
        users.record.security_level = 99;
        if (users.write(1)) text += "written\n";
        if (users.update(1, [](USERSDATA& r) {
                r.security_level = 98;
                return true;
            }))
            text += "updated\n";
        if (usersidx.add("NEW", 4) != 0) text += "added\n";
        text += "pauses " + std::to_string(pauses) + "\n";
        for (const std::string& failure : g_failures) text += failure.substr(0, failure.find(": ")) + "\n";
        return ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 91;
    });
    ::close(out[1]);
    std::string listed;
    char buffer[512];
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) listed.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    EXPECT_EQ(lister.join(), 0);
    ::close(reader);
    EXPECT_EQ(listed,
              "completed\nconferences 2\nONE\nTWO\nTHREE\npauses 0\n"
              "Unable to write\nUnable to write\nUnable to write\n");
    EXPECT_TRUE(snapshot(dir.path()) == before) << "the board changed";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
}

}  // namespace
}  // namespace toolkit_test

namespace toolkit_test {
namespace {

// A program on the library may ask for the board's owner and switch to it
// more than once: as root over another account's board, the second time
// finds the switch made and goes on.
TEST(BoardOwner, ASecondSwitchAsRootGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the board to another account";
    test_support::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    test_support::make_dir(tmp.file("B/MWORK"));
    for (const char* dir : {"B", "B/MWORK"}) ASSERT_EQ(::chown(tmp.file(dir).c_str(), 65534, 65534), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::snprintf(SYSPATH, sizeof SYSPATH, "%s\\", test_support::dos_of(tmp.file("B")).c_str());
        find_board_owner();
        work_as_board_owner();
        work_as_board_owner();  // done already: nothing to take again
        find_board_owner();     // asked again, by the account it now is
        work_as_board_owner();
        ::_exit(::geteuid() == 65534 ? 0 : 20);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace toolkit_test
