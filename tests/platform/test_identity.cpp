// Whether a path names the file open on a handle; whose board it is, and
// the switch to its account.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <kxboard/platform/dos.h>
#include "tests/support/support.h"

using namespace kxboard;

namespace {

using test_support::dos_of;

// The handle stays open while each path is compared against it. Other.Txt holds the same single
// byte as Data.Txt, so an answer taken from size or contents instead of the file's identity would
// fail here.
TEST(SameFile, FindsTheOpenFileUnderEveryNameThatLeadsToIt) {
    test_support::TempDir tmp;
    test_support::make_dir(tmp.file("Sub"));
    test_support::write_file(tmp.file("Data.Txt"), "x");
    test_support::write_file(tmp.file("Other.Txt"), "x");
    ASSERT_EQ(::symlink(tmp.file("Data.Txt").c_str(), tmp.file("soft").c_str()), 0);
    // A hard link is a second directory entry for the same inode, with no link to follow, so it
    // must compare equal without any path resolution leading back to Data.Txt.
    ASSERT_EQ(::link(tmp.file("Data.Txt").c_str(), tmp.file("hard").c_str()), 0);
    dos::Stream* s = dos::fsopen(dos_of(tmp.file("Data.Txt")).c_str(), "rb", dos::SH_DENYNO);
    ASSERT_NE(s, nullptr);
    struct Case {
        std::string path;
        int same;
    };
    const std::string dir = dos_of(tmp.path());
    // The paths vary in case, separators, doubled slashes and a step through Sub and back. SOFT
    // must first be matched to soft and then followed to its target. A path that leads nowhere, or
    // to the directory itself, answers 0 and not an error.
    const Case cases[] = {
        {dir + "\\Data.Txt", 1},      {dir + "\\DATA.TXT", 1},   {dir + "\\Sub\\..\\data.txt", 1},
        {dir + "/Sub//../Data.Txt", 1}, {dir + "\\SOFT", 1},     {dir + "\\hard", 1},
        {dir + "\\Other.Txt", 0},     {dir + "\\Missing.Txt", 0}, {dir + "\\NoDir\\Data.Txt", 0},
        {dir, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(dos::same_file(dos::fileno(s), c.path.c_str()), c.same) << c.path;
    dos::fclose(s);
}

TEST(SameFile, ABadHandleCannotBeTold) {
    // The third answer, -1, keeps "cannot be told" apart from 0, "another file or none".
    EXPECT_EQ(dos::same_file(-1, "C:\\"), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_HANDLE);
}

// ---------------------------------------------------------------- whose board

bool is_root() { return ::geteuid() == 0; }

struct OwnerCase {
    const char* title;
    // the system directory's and the work directory's owner, group and mode
    uid_t sys_uid;
    gid_t sys_gid;
    mode_t sys_mode;
    uid_t work_uid;
    gid_t work_gid;
    mode_t work_mode;
    // 1 means an account to switch to, filled in through the account argument; 0 a board of
    // root's, with no switch; -1 owners that differ; -2 a user id without an account; -3 a
    // directory that a group or everyone can write to.
    int found;            // what owner_to_become gives
    const char* words;    // what *why says, in part
};

// Each owner is told apart by its user id, never by its group; a board of
// a user id with no account, or one another account or a group can
// change, is refused naming the directory, its owner and its mode.
TEST(OwnerToBecome, JudgesEachBoardFromItsHeldDirectories) {
    if (!is_root()) GTEST_SKIP() << "needs root to give directories to other accounts";
    // The row with two owners gives both directories group 4242, so a judgement by group would
    // wrongly pass it. The group-writable rows put the bit on the work directory in one and on the
    // system directory in the other, so both must be checked. The expected words need gid 65534 to
    // be named nogroup.
    const OwnerCase cases[] = {
        {"root's", 0, 0, 0755, 0, 0, 0755, 0, ""},
        {"nobody's", 65534, 65534, 0755, 65534, 65534, 0755, 1, ""},
        {"two owners, one group", 65534, 4242, 0755, 65533, 4242, 0755, -1, "belong to several accounts"},
        {"no account", 12345, 0, 0755, 12345, 0, 0755, -2, "belongs to uid 12345, which has no account"},
        {"work group-writable", 0, 0, 0755, 0, 65534, 02775, -3, "mode 2775) is writable by group nogroup"},
        {"work writable by all", 0, 0, 0755, 0, 0, 0777, -3, "mode 0777) is writable by every account"},
        {"nobody's, group-writable", 65534, 65534, 0775, 65534, 65534, 0755, -3, "is writable by group nogroup"},
    };
    for (const OwnerCase& c : cases) {
        test_support::TempDir tmp;
        ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
        test_support::make_dir(tmp.file("B/MWORK"));
        ASSERT_EQ(::chown(tmp.file("B").c_str(), c.sys_uid, c.sys_gid), 0);
        // chmod sets the exact bits of the row, whatever the umask left when the directory was
        // made.
        ASSERT_EQ(::chmod(tmp.file("B").c_str(), c.sys_mode), 0);
        ASSERT_EQ(::chown(tmp.file("B/MWORK").c_str(), c.work_uid, c.work_gid), 0);
        ASSERT_EQ(::chmod(tmp.file("B/MWORK").c_str(), c.work_mode), 0);
        const std::string sys = dos_of(tmp.file("B"));
        const std::string work = sys + "\\MWORK";
        // These pointers borrow from sys and work, which must outlive the call.
        const char* dirs[] = {sys.c_str(), work.c_str()};
        dos::Account account;
        char why[1024] = {};
        EXPECT_EQ(dos::owner_to_become(dirs, 2, &account, why, sizeof why), c.found) << c.title << ": " << why;
        EXPECT_NE(std::string(why).find(c.words), std::string::npos) << c.title << ": " << why;
        if (c.found == 1) {
            // The group and name are compared with the account database, since nobody's primary
            // group differs between systems.
            const struct passwd* pw = ::getpwuid(65534);
            ASSERT_NE(pw, nullptr);
            EXPECT_EQ(account.uid, 65534) << c.title;
            EXPECT_EQ(account.gid, static_cast<long>(pw->pw_gid)) << c.title;
            EXPECT_STREQ(account.name, pw->pw_name) << c.title;
        }
    }
}

// The switch takes the account's primary group, not the directory's, and
// the account's own supplementary groups, none of the process's: a root
// with group 0 and another group among its supplementary ones keeps
// neither.
TEST(Become, TakesTheAccountsOwnGroupsAndNoneOfRoots) {
    if (!is_root()) GTEST_SKIP() << "needs root to switch accounts";
    test_support::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    test_support::make_dir(tmp.file("B"));
    ASSERT_EQ(::chown(tmp.file("B").c_str(), 65534, 4243), 0);  // a group that is not nobody's
    const std::string sys = dos_of(tmp.file("B"));
    int channel[2];
    ASSERT_EQ(::pipe(channel), 0);
    // The switch happens in a child because a process that has given up root cannot take it back,
    // and the test process goes on to run other tests.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _exit, so it never returns into the test framework; codes 10
    // to 14 tell which step failed.
    if (child == 0) {
        ::close(channel[0]);
        const gid_t roots[] = {0, 4242};
        if (::setgroups(2, roots) != 0) ::_exit(10);
        const char* dirs[] = {sys.c_str()};
        dos::Account account;
        char why[1024] = {};
        if (dos::owner_to_become(dirs, 1, &account, why, sizeof why) != 1) ::_exit(11);
        if (dos::become(account, why, sizeof why) != 0) ::_exit(12);
        std::vector<gid_t> ids(64);
        const int n = ::getgroups(64, ids.data());
        if (n < 0) ::_exit(13);
        ids.resize(static_cast<std::size_t>(n));
        // User ids travel in the same array as group ids, giving the order uid, euid, gid, egid,
        // then the supplementary groups.
        ids.insert(ids.begin(), {::getuid(), ::geteuid(), ::getgid(), ::getegid()});
        if (::write(channel[1], ids.data(), ids.size() * sizeof(gid_t)) < 0) ::_exit(14);
        ::_exit(0);
    }
    ::close(channel[1]);
    // Room for 80 ids covers the most the child can send, 4 + 64 = 68.
    std::vector<gid_t> got(80);
    std::size_t bytes = 0;
    // A pipe may deliver in pieces, so each read appends after the bytes already held. The loop
    // ends at end of file, which comes only because the parent has closed its own write end.
    for (ssize_t n; (n = ::read(channel[0], reinterpret_cast<char*>(got.data()) + bytes,
                                got.size() * sizeof(gid_t) - bytes)) > 0;)
        bytes += static_cast<std::size_t>(n);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    got.resize(bytes / sizeof(gid_t));
    ASSERT_GE(got.size(), 4u);
    const struct passwd* pw = ::getpwuid(65534);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(got[0], 65534u);
    EXPECT_EQ(got[1], 65534u);
    EXPECT_EQ(got[2], pw->pw_gid);
    EXPECT_EQ(got[3], pw->pw_gid);
    std::vector<gid_t> groups(got.begin() + 4, got.end());
    // 0 and 4242 were the process's groups before the switch; 4243 is the directory's.
    for (const gid_t g : {gid_t{0}, gid_t{4242}, gid_t{4243}})
        EXPECT_EQ(std::count(groups.begin(), groups.end(), g), 0) << "group " << g << " kept";
    std::vector<gid_t> own(64);
    // n goes in as the capacity and comes back as the number of groups; more than 64 makes the
    // call return -1 and the assertion fail.
    int n = 64;
    ASSERT_GE(::getgrouplist(pw->pw_name, pw->pw_gid, own.data(), &n), 0);
    own.resize(static_cast<std::size_t>(n));
    std::sort(own.begin(), own.end());
    std::sort(groups.begin(), groups.end());
    // getgrouplist includes the primary group it is given, while getgroups may or may not report
    // it, so it is taken out of both lists. Sorting beforehand makes the comparison independent of
    // order.
    groups.erase(std::remove(groups.begin(), groups.end(), pw->pw_gid), groups.end());
    own.erase(std::remove(own.begin(), own.end(), pw->pw_gid), own.end());
    EXPECT_EQ(groups, own);
}

}  // namespace
