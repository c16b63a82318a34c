#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "tests/support/support.h"
#include "tests/toolkit/fixture.h"

namespace toolkit_test {
namespace {

using test_support::read_file;
using test_support::write_file;
using Startup = BoardTest;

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

// A board whose names are all in lower case: start-up opens eight files in
// it, seven of them in its work directory, and reads each directory on the
// way once.
TEST_F(Startup, ReadsEachDirectoryOfABoardInAnotherCaseOnce) {
    test_support::make_dir(host("lower/mwork"));
    write_file(host("lower/sysdat1.dat"), sysdat1_with_name("Lower Board"));
    for (const char* name : {"mconf.dat", "farea.dat", "users.dat", "users.spm", "users.spf", "users.idx", "alias.idx"})
        write_file(host(std::string("lower/mwork/") + name), "");
    std::strcpy(SYSPATH, (dos_dir() + "LOWER\\").c_str());
    g_scans.clear();
    {
        dos::sys::Restore restore;
        dos::sys::table.opendir = counting_opendir;
        EXPECT_TRUE(toolkit_startup());
    }
    EXPECT_TRUE(reported.empty());
    EXPECT_STREQ(sysdat1.record.bbs_name, "Lower Board");
    // The record files upper-case their paths, so the directories above the
    // board are read too (once each, unless one is too large to keep).
    EXPECT_EQ(g_scans[dir.path()], 1);
    EXPECT_EQ(g_scans[host("lower")], 1);
    EXPECT_EQ(g_scans[host("lower/mwork")], 1);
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

}  // namespace
}  // namespace toolkit_test
