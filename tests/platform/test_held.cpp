// The board's directories held open: every open beneath one goes through
// its handle, finds names under the case rule without reading the
// directory, follows no link and takes only regular files; and the same
// where the kernel has no openat2.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <string>

#include <kxboard/platform/dos.h>
#include "platform/syscalls.h"
#include "tests/support/support.h"

using namespace kxboard;

namespace {

using test_support::dos_of;
using test_support::make_dir;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The whole of a file opened through the layer, or "" with error set.
std::string contents(const std::string& dos_path) {
    dos::Stream* s = dos::fopen(dos_path.c_str(), "rb");
    if (s == nullptr) return "";
    std::string bytes;
    for (int c; (c = dos::fgetc(s)) != -1;) bytes += static_cast<char>(c);
    dos::fclose(s);
    return bytes;
}

std::string reason() {
    char text[256];
    return dos::os_reason(text, sizeof text) ? text : "";
}

int g_dir_reads = 0;
DIR* counting_fdopendir(int fd) {
    ++g_dir_reads;
    return dos::sys::real.fdopendir(fd);
}
DIR* counting_opendir(const char* path) {
    ++g_dir_reads;
    return dos::sys::real.opendir(path);
}

// No openat2: the kernel's answer to it is ENOSYS.
int open_without_openat2(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    if (resolve != 0) {
        errno = ENOSYS;
        return -1;
    }
    return dos::sys::real.open(dir, path, flags, mode, resolve);
}

struct Kernel {
    const char* title;
    bool openat2;
};
class Held : public ::testing::TestWithParam<Kernel> {
protected:
    void SetUp() override {
        if (!GetParam().openat2) dos::sys::table.open = open_without_openat2;
        dos::release_directories();
    }
    void TearDown() override { dos::release_directories(); }
    dos::sys::Restore restore;
    TempDir tmp;
};

// Links of every kind beneath a held directory are refused by name, as is
// anything but a regular file, and nothing waits for a FIFO.
TEST_P(Held, NoLinkIsFollowedAndOnlyRegularFilesAreOpened) {
    TempDir outside;
    write_file(outside.file("SECRET.DAT"), "secret");
    make_dir(outside.file("SUB"));
    write_file(outside.file("SUB/FILE.DAT"), "secret too");
    make_dir(tmp.file("B/MWORK"));
    write_file(tmp.file("B/MWORK/OWN.DAT"), "own");
    ASSERT_EQ(::symlink(outside.file("SECRET.DAT").c_str(), tmp.file("B/MWORK/LINK.DAT").c_str()), 0);
    ASSERT_EQ(::symlink("OWN.DAT", tmp.file("B/MWORK/NEAR.DAT").c_str()), 0);  // even one that stays inside
    ASSERT_EQ(::symlink(outside.file("SUB").c_str(), tmp.file("B/LINKDIR").c_str()), 0);
    ASSERT_EQ(::mkfifo(tmp.file("B/MWORK/FIFO.DAT").c_str(), 0600), 0);
    const std::string board = dos_of(tmp.file("B"));
    ASSERT_EQ(dos::hold_directory(board.c_str()), 0);
    ASSERT_EQ(dos::hold_directory((board + "\\MWORK").c_str()), 0);
    EXPECT_EQ(contents(board + "\\MWORK\\OWN.DAT"), "own");
    struct Case {
        const char* name;
        const char* mode;
        const char* reason;
    };
    const Case cases[] = {
        {"\\MWORK\\LINK.DAT", "rb", "a symbolic link, which is not followed here"},
        {"\\MWORK\\LINK.DAT", "r+b", "a symbolic link, which is not followed here"},
        {"\\MWORK\\NEAR.DAT", "rb", "a symbolic link, which is not followed here"},
        {"\\LINKDIR\\FILE.DAT", "rb", "a symbolic link, which is not followed here"},
        {"\\LINKDIR\\NEW.DAT", "w+b", "a symbolic link, which is not followed here"},
        {"\\MWORK\\FIFO.DAT", "rb", "a FIFO, not a regular file"},
        {"\\MWORK\\FIFO.DAT", "r+b", "a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        dos::Stream* s = dos::fopen((board + c.name).c_str(), c.mode);
        EXPECT_EQ(s, nullptr) << c.name << " " << c.mode;
        if (s != nullptr) dos::fclose(s);
        EXPECT_EQ(dos::error_number(), dos::ERR_ACCESS_DENIED) << c.name;
        EXPECT_EQ(reason(), c.reason) << c.name << " " << c.mode;
        EXPECT_EQ(dos::plain_file((board + c.name).c_str(), true), -1) << c.name;
    }
    EXPECT_EQ(read_file(outside.file("SECRET.DAT")), "secret");
    EXPECT_FALSE(test_support::exists(outside.file("SUB/NEW.DAT")));
}

// Once held, the directory is the one every open goes to: renamed, with
// another put in its place by path, the opens still reach the held one.
TEST_P(Held, TheHeldDirectoryIsUsedNotItsPathAgain) {
    make_dir(tmp.file("B/MWORK"));
    write_file(tmp.file("B/MWORK/USERS.DAT"), "held");
    const std::string board = dos_of(tmp.file("B"));
    ASSERT_EQ(dos::hold_directory(board.c_str()), 0);
    ASSERT_EQ(::rename(tmp.file("B").c_str(), tmp.file("MOVED").c_str()), 0);
    make_dir(tmp.file("B/MWORK"));
    write_file(tmp.file("B/MWORK/USERS.DAT"), "planted");
    EXPECT_EQ(contents(board + "\\MWORK\\USERS.DAT"), "held");
    dos::Stream* s = dos::fopen((board + "\\MWORK\\NEW.DAT").c_str(), "w+b");
    ASSERT_NE(s, nullptr);
    dos::fclose(s);
    EXPECT_TRUE(test_support::exists(tmp.file("MOVED/MWORK/NEW.DAT")));
    EXPECT_FALSE(test_support::exists(tmp.file("B/MWORK/NEW.DAT")));
    // A lookup asks the held directory too, not the path.
    write_file(tmp.file("B/MWORK/PLANTED.DAT"), "planted");
    EXPECT_EQ(dos::access((board + "\\MWORK\\NEW.DAT").c_str(), 0), 0);
    EXPECT_EQ(dos::access((board + "\\MWORK\\USERS.DAT").c_str(), 6), 0);
    EXPECT_EQ(dos::access((board + "\\MWORK\\PLANTED.DAT").c_str(), 0), -1);
    // A directory missing when it was held stays missing, whatever appears there since.
    const std::string gone = dos_of(tmp.file("GONE"));
    EXPECT_EQ(dos::hold_directory(gone.c_str()), -1);
    make_dir(tmp.file("GONE"));
    write_file(tmp.file("GONE/X.DAT"), "late");
    EXPECT_EQ(contents(gone + "\\X.DAT"), "");
    EXPECT_EQ(dos::error_number(), dos::ERR_FILE_NOT_FOUND);
}

// A name is found ignoring case, the exact spelling first, else the lowest
// spelling in byte order, without reading the directory: also one that
// another process makes between two opens.
TEST_P(Held, NamesAreFoundUnderTheCaseRuleWithoutReadingTheDirectory) {
    make_dir(tmp.file("B/mwork"));
    write_file(tmp.file("B/mwork/users.dat"), "lower");
    for (int i = 0; i < 200; ++i) write_file(tmp.file("B/mwork/other" + std::to_string(i) + ".dat"), "");
    const std::string board = dos_of(tmp.file("B"));
    ASSERT_EQ(dos::hold_directory(board.c_str()), 0);
    g_dir_reads = 0;
    dos::sys::table.fdopendir = counting_fdopendir;
    dos::sys::table.opendir = counting_opendir;
    EXPECT_EQ(contents(board + "\\MWORK\\USERS.DAT"), "lower");
    auto made_by_another_process = [this](const std::string& name, const std::string& bytes) {
        const pid_t child = ::fork();
        if (child == 0) {
            write_file(tmp.file("B/mwork/" + name), bytes);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    ASSERT_TRUE(made_by_another_process("Users.dat", "mixed"));  // 'U' sorts before 'u'
    EXPECT_EQ(contents(board + "\\MWORK\\USERS.DAT"), "mixed");
    EXPECT_EQ(contents(board + "\\mwork\\users.dat"), "lower");  // the exact spelling wins
    ASSERT_TRUE(made_by_another_process("USERS.DAT", "upper"));
    EXPECT_EQ(contents(board + "\\mwork\\Users.Dat"), "upper");
    EXPECT_EQ(g_dir_reads, 0);
    // A missing file is created as spelled, beside no other spelling of it.
    dos::Stream* s = dos::fopen((board + "\\MWORK\\NEW.DAT").c_str(), "w+b");
    ASSERT_NE(s, nullptr);
    dos::fclose(s);
    EXPECT_TRUE(test_support::exists(tmp.file("B/mwork/NEW.DAT")));
    EXPECT_EQ(g_dir_reads, 0);
    // A name of more letters than a DOS name has is found in a listing,
    // kept while the directory's times stay the same, read again when
    // they change (set here as a clock of any grain would set them).
    write_file(tmp.file("B/mwork/averyLongFileName.text"), "long");
    EXPECT_EQ(contents(board + "\\MWORK\\AVERYLONGFILENAME.TEXT"), "long");
    EXPECT_EQ(contents(board + "\\MWORK\\averylongfilename.TEXT"), "long");
    EXPECT_EQ(g_dir_reads, 1);
    ASSERT_TRUE(made_by_another_process("AVeryLongFileName.text", "lower in byte order"));
    const struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.file("B/mwork").c_str(), later, 0), 0);
    EXPECT_EQ(contents(board + "\\MWORK\\AVERYLONGFILENAME.TEXT"), "lower in byte order");
    EXPECT_EQ(g_dir_reads, 2);
}

int g_fstatats = 0;
int counting_fstatat(int dir, const char* path, struct stat* st, int flags) {
    ++g_fstatats;
    return dos::sys::real.fstatat(dir, path, st, flags);
}

// A name of ten letters or more not there as spelled (USERSIDX.NEW, looked
// for at every start) is looked for in one listing read then where the
// directory is small, not in its 2^11 spellings; the same answer, also for
// a spelling another process makes just after a lookup found none. A
// directory whose listing is over 32 KiB has its spellings probed.
TEST_P(Held, ALongNameMissingAsSpelledIsListedInASmallDirectory) {
    struct Case {
        const char* title;
        int others;  // files beside it
    };
    for (const Case c : {Case{"small", 3}, Case{"large", 3000}}) {
        SCOPED_TRACE(c.title);
        dos::release_directories();
        const std::string dir = std::string("B") + c.title;
        make_dir(tmp.file(dir + "/MWORK"));
        for (int i = 0; i < c.others; ++i)
            write_file(tmp.file(dir + "/MWORK/a_rather_long_name_" + std::to_string(i) + ".dat"), "");
        const std::string board = dos_of(tmp.file(dir));
        ASSERT_EQ(dos::hold_directory(board.c_str()), 0);
        struct stat st;
        ASSERT_EQ(::stat(tmp.file(dir + "/MWORK").c_str(), &st), 0);
        const bool small = st.st_size <= 32 * 1024;
        if (c.others < 10) {
            EXPECT_TRUE(small);
        }
        g_dir_reads = 0;
        g_fstatats = 0;
        dos::sys::table.fdopendir = counting_fdopendir;
        dos::sys::table.fstatat = counting_fstatat;
        EXPECT_EQ(contents(board + "\\MWORK\\USERSIDX.NEW"), "");
        EXPECT_EQ(dos::error_number(), dos::ERR_FILE_NOT_FOUND);
        EXPECT_EQ(g_dir_reads, small ? 1 : 0);
        if (small) {
            EXPECT_LT(g_fstatats, 8);
        } else {
            EXPECT_GE(g_fstatats, 2048);
        }
        const pid_t child = ::fork();
        if (child == 0) {
            write_file(tmp.file(dir + "/MWORK/UsersIdx.nEw"), "made");
            write_file(tmp.file(dir + "/MWORK/usersidx.new"), "higher in byte order");
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(contents(board + "\\MWORK\\USERSIDX.NEW"), "made");
        EXPECT_EQ(g_dir_reads, small ? 2 : 0);
        // A directory that cannot be read (search rights alone) has the
        // spellings asked for.
        dos::sys::table.fdopendir = [](int) -> DIR* {
            errno = EACCES;
            return nullptr;
        };
        EXPECT_EQ(contents(board + "\\MWORK\\USERSIDX.NEW"), "made");
        dos::sys::table.fdopendir = dos::sys::real.fdopendir;
        dos::sys::table.fstatat = dos::sys::real.fstatat;
    }
}

// Of several spellings, none the one asked for, the lowest in byte order
// wins, however the name is looked for: by its spellings (an 8.3 name),
// in a listing read now (ten letters or more, missing as spelled) or in a
// kept one (more letters than an 8.3 name has). The two spellings differ
// in case at both ends of the name, so that an order counted from the
// wrong end gives the other.
TEST_P(Held, TheLowestSpellingInByteOrderWins) {
    struct Case {
        const char* asked;
        const char* lowest;
        const char* other;
    };
    const Case cases[] = {
        {"Users.Dat", "USERs.DAT", "uSERS.DAT"},
        {"Usersidx.New", "USERSIDX.NEw", "uSERSIDX.NEW"},
        {"Averylongname.Text", "AVERYLONGNAME.TEXt", "aVERYLONGNAME.TEXT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        dos::release_directories();
        TempDir board_dir;
        make_dir(board_dir.file("B/MWORK"));
        write_file(board_dir.file(std::string("B/MWORK/") + c.other), "other");
        write_file(board_dir.file(std::string("B/MWORK/") + c.lowest), "lowest");
        const std::string board = dos_of(board_dir.file("B"));
        ASSERT_EQ(dos::hold_directory(board.c_str()), 0);
        EXPECT_EQ(contents(board + "\\MWORK\\" + c.asked), "lowest");
    }
}

// A name of nine letters missing as spelled has its 2^9 spellings asked
// for; one of ten or of eleven is looked for in one listing of a small
// directory instead.
TEST_P(Held, AMissingNameIsListedFromTenLettersOn) {
    struct Case {
        const char* name;
        bool listed;
    };
    make_dir(tmp.file("B/MWORK"));
    const std::string board = dos_of(tmp.file("B"));
    ASSERT_EQ(dos::hold_directory(board.c_str()), 0);
    dos::sys::table.fdopendir = counting_fdopendir;
    dos::sys::table.fstatat = counting_fstatat;
    for (const Case c : {Case{"USERSI.NEW", false}, Case{"USERSID.NEW", true}, Case{"USERSIDX.NEW", true}}) {
        SCOPED_TRACE(c.name);
        g_dir_reads = 0;
        g_fstatats = 0;
        EXPECT_EQ(contents(board + "\\MWORK\\" + c.name), "");
        EXPECT_EQ(dos::error_number(), dos::ERR_FILE_NOT_FOUND);
        EXPECT_EQ(g_dir_reads, c.listed ? 1 : 0);
        if (c.listed) {
            EXPECT_LT(g_fstatats, 8);
        } else {
            EXPECT_GE(g_fstatats, 512);
        }
    }
}

// A kept listing is read again when the directory's change time moved,
// even with its modification time put back as it was when it was read.
TEST_P(Held, AKeptListingIsReadAgainWhenTheChangeTimeMoved) {
    make_dir(tmp.file("B/MWORK"));
    const std::string work = tmp.file("B/MWORK");
    write_file(work + "/averyLongFileName.text", "first");
    const std::string board = dos_of(tmp.file("B"));
    ASSERT_EQ(dos::hold_directory(board.c_str()), 0);
    struct stat kept;
    ASSERT_EQ(::stat(work.c_str(), &kept), 0);
    EXPECT_EQ(contents(board + "\\MWORK\\AVERYLONGFILENAME.TEXT"), "first");
    write_file(work + "/AVeryLongFileName.text", "lower in byte order");
    // Put back until the change time is seen to move: a coarse clock may
    // need more than one tick of it.
    const struct timespec back[2] = {{0, UTIME_OMIT}, kept.st_mtim};
    struct stat now;
    do {
        ASSERT_EQ(::utimensat(AT_FDCWD, work.c_str(), back, 0), 0);
        ASSERT_EQ(::stat(work.c_str(), &now), 0);
    } while (now.st_ctim.tv_sec == kept.st_ctim.tv_sec && now.st_ctim.tv_nsec == kept.st_ctim.tv_nsec);
    ASSERT_EQ(now.st_mtim.tv_sec, kept.st_mtim.tv_sec);
    ASSERT_EQ(now.st_mtim.tv_nsec, kept.st_mtim.tv_nsec);
    EXPECT_EQ(contents(board + "\\MWORK\\AVERYLONGFILENAME.TEXT"), "lower in byte order");
}

// A name a listing gives that is gone by the time it is looked at (removed
// between the read and the look) is not taken: the file made then is made
// as the caller spelled it.
dirent g_gone_entry;
bool g_gone_given = false;
dirent* readdir_with_a_gone_name(DIR* d) {
    if (!g_gone_given) {
        g_gone_given = true;
        return &g_gone_entry;
    }
    return dos::sys::real.readdir(d);
}

TEST_P(Held, AListedNameGoneSinceIsNotTaken) {
    make_dir(tmp.file("B/MWORK"));
    const std::string board = dos_of(tmp.file("B"));
    ASSERT_EQ(dos::hold_directory(board.c_str()), 0);
    g_gone_entry = dirent{};
    std::snprintf(g_gone_entry.d_name, sizeof g_gone_entry.d_name, "%s", "UsersIdx.New");
    g_gone_given = false;
    dos::sys::table.readdir = readdir_with_a_gone_name;
    dos::Stream* s = dos::fopen((board + "\\MWORK\\USERSIDX.NEW").c_str(), "w+b");
    ASSERT_NE(s, nullptr);
    dos::fclose(s);
    EXPECT_TRUE(g_gone_given);
    EXPECT_TRUE(test_support::exists(tmp.file("B/MWORK/USERSIDX.NEW")));
    EXPECT_FALSE(test_support::exists(tmp.file("B/MWORK/UsersIdx.New")));
}

INSTANTIATE_TEST_SUITE_P(Kernels, Held, ::testing::Values(Kernel{"Openat2", true}, Kernel{"OpenatWalk", false}),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
