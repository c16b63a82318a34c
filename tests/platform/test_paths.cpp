// DOS paths to host paths: drive letters, both separators, components
// matched as a FAT volume matches them, missing directories.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <kxboard/platform/dos.h>
#include "platform/syscalls.h"
#include "tests/support/support.h"

using namespace kxboard;

namespace {

using test_support::dos_of;
using test_support::TempDir;

class PathTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* dir : {"Data/Sub", "Alpha/Beta/Gamma", "Twin", "Odd"})
            test_support::make_dir(tmp.file(dir));
        test_support::write_file(tmp.file("Data/Sub/File.Txt"), "x");
        test_support::write_file(tmp.file("Alpha/Beta/Gamma/leaf.bin"), "x");
        test_support::write_file(tmp.file("Twin/Mixed.dat"), "lower");
        test_support::write_file(tmp.file("Twin/MIXED.DAT"), "upper");
        test_support::write_file(tmp.file("Odd/A[1]"), "x");
        test_support::write_file(tmp.file("Odd/caf\xc3\xa9"), "x");
    }

    std::string map(const std::string& dos_path) {
        char out[PATH_MAX];
        if (!dos::os_path(dos_path.c_str(), out, sizeof out)) return "<error " + std::to_string(dos::error_number()) + ">";
        return out;
    }

    TempDir tmp;
};

struct Lookup {
    const char* dos;   // below the temporary directory
    const char* host;  // what it names there
};

const Lookup kLookups[] = {
    {"DATA\\SUB\\FILE.TXT", "Data/Sub/File.Txt"},
    {"data/sub/file.txt", "Data/Sub/File.Txt"},
    {"Data\\sub/FILE.txt", "Data/Sub/File.Txt"},
    {"DATA\\\\SUB//FILE.TXT", "Data/Sub/File.Txt"},
    {"DATA\\SUB\\", "Data/Sub"},
    {"ALPHA\\BETA\\GAMMA\\LEAF.BIN", "Alpha/Beta/Gamma/leaf.bin"},
    {"alpha\\beta\\gamma", "Alpha/Beta/Gamma"},
    {"DATA\\.\\SUB\\..\\SUB\\FILE.TXT", "Data/./Sub/../Sub/File.Txt"},
    // An exact match wins over one that differs by case.
    {"TWIN\\MIXED.DAT", "Twin/MIXED.DAT"},
    {"TWIN\\Mixed.dat", "Twin/Mixed.dat"},
    // Only a..z fold: "[" is not "{", and non-ASCII letters keep their case.
    {"odd\\a[1]", "Odd/A[1]"},
    {"ODD\\a{1}", "Odd/a{1}"},
    {"ODD\\CAF\xc3\x89", "Odd/CAF\xc3\x89"},
    // A missing final component keeps the name given.
    {"DATA\\NEWFILE.DAT", "Data/NEWFILE.DAT"},
    {"data\\sub\\new.txt", "Data/Sub/new.txt"},
};

TEST_F(PathTest, ComponentsAreFoundIgnoringCaseAtEveryDepth) {
    const std::string base = tmp.path();
    // The same path with a drive letter, without one, and with slashes.
    const std::string prefixes[] = {dos_of(base), dos_of(base).substr(2), "c:" + base};
    for (const Lookup& row : kLookups) {
        for (const std::string& prefix : prefixes) {
            const std::string dos_path = prefix + "\\" + row.dos;
            EXPECT_EQ(map(dos_path), base + "/" + row.host) << dos_path;
        }
    }
}

TEST_F(PathTest, CaseOnlyTwinsResolveToTheLowestInByteOrder) {
    EXPECT_EQ(map(dos_of(tmp.path()) + "\\twin\\mixed.DAT"), tmp.file("Twin/MIXED.DAT"));
    // Whatever order the directory lists them in.
    const char* const names[] = {"users.dat", "Users.Dat", "USERS.DAT", "uSERS.DAt"};
    const int orders[][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}, {2, 0, 3, 1}};
    for (const auto& order : orders) {
        TempDir dir;
        for (int i : order) test_support::write_file(dir.file(names[i]), names[i]);
        EXPECT_EQ(map(dos_of(dir.path()) + "\\UsErS.dAt"), dir.file("USERS.DAT"));
    }
}

TEST_F(PathTest, DriveRootIsHostRoot) {
    EXPECT_EQ(map("C:\\"), "/");
    EXPECT_EQ(map("\\"), "/");
    EXPECT_EQ(map("C:\\TMP"), map("/tmp"));
}

TEST_F(PathTest, RelativePathsStartAtTheCurrentDirectory) {
    char saved[PATH_MAX];
    ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(::chdir(tmp.path().c_str()), 0);
    const std::string plain = map("DATA\\SUB\\FILE.TXT");
    const std::string on_drive = map("C:data/sub");
    dos::Stream* s = dos::fopen("data\\sub\\FILE.TXT", "rb");
    const int first = s != nullptr ? dos::fgetc(s) : -2;
    if (s != nullptr) dos::fclose(s);
    ASSERT_EQ(::chdir(saved), 0);
    EXPECT_EQ(plain, "Data/Sub/File.Txt");
    EXPECT_EQ(on_drive, "Data/Sub");
    EXPECT_EQ(first, 'x');
}

TEST_F(PathTest, CreatedFileGetsTheNameAsGiven) {
    dos::Stream* s = dos::fopen((dos_of(tmp.path()) + "\\data\\NEWFILE.DAT").c_str(), "wb");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dos::fputs("new", s), 3);
    EXPECT_EQ(dos::fclose(s), 0);
    EXPECT_EQ(test_support::read_file(tmp.file("Data/NEWFILE.DAT")), "new");
    EXPECT_FALSE(test_support::exists(tmp.file("Data/newfile.dat")));
    EXPECT_FALSE(test_support::exists(tmp.file("DATA")));

    // Found again under any case.
    s = dos::fopen((dos_of(tmp.path()) + "\\DATA\\newfile.dat").c_str(), "rb");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dos::fgetc(s), 'n');
    dos::fclose(s);
}

// Directory scans by path, counted through the system-call table while a
// ScanCount lives.
std::map<std::string, int> g_scans;
DIR* counting_opendir(const char* path) {
    ++g_scans[path];
    return dos::sys::real.opendir(path);
}
struct ScanCount {
    ScanCount() {
        g_scans.clear();
        dos::sys::table.opendir = counting_opendir;
    }
    int total() const {
        int n = 0;
        for (const auto& [dir, scans] : g_scans) n += scans;
        return n;
    }
    dos::sys::Restore restore;
};

// Names in another case are found by asking for their spellings, never
// by reading a directory; an exact name costs one lookup.
TEST_F(PathTest, NamesInAnotherCaseAreFoundWithoutReadingADirectory) {
    for (const char* name : {"Data/Sub/One.dat", "Data/Sub/two.DAT", "Data/Sub/THREE.dat"})
        test_support::write_file(tmp.file(name), "x");
    const std::string base = dos_of(tmp.path());
    ScanCount count;
    EXPECT_EQ(map(base + "\\DATA\\SUB\\ONE.DAT"), tmp.file("Data/Sub/One.dat"));
    EXPECT_EQ(map(base + "\\data\\sub\\Two.Dat"), tmp.file("Data/Sub/two.DAT"));
    EXPECT_EQ(map(base + "\\DATA\\SUB\\three.dat"), tmp.file("Data/Sub/THREE.dat"));
    EXPECT_EQ(count.total(), 0);
    EXPECT_EQ(map(base + "\\Data\\Sub\\File.Txt"), tmp.file("Data/Sub/File.Txt"));
    EXPECT_EQ(count.total(), 0) << "an exact name is found without a scan";
}

int g_lstats = 0;
int counting_lstat(const char* path, struct stat* st) {
    ++g_lstats;
    return dos::sys::real.lstat(path, st);
}

// The directories of a path are walked once: the next files of the same
// directory, spelled the same way, cost one lookup each, as a start-up
// opening a board's files needs. A name missing there is still looked for
// in that directory ignoring case, and a directory renamed since is walked
// again.
TEST_F(PathTest, EachDirectoryIsWalkedOnceForTheFilesInIt) {
    for (const char* name : {"Alpha/Beta/Gamma/ONE.DAT", "Alpha/Beta/Gamma/TWO.DAT", "Alpha/Beta/Gamma/three.dat"})
        test_support::write_file(tmp.file(name), "x");
    const std::string dir = dos_of(tmp.path()) + "\\ALPHA\\BETA\\GAMMA\\";
    ASSERT_EQ(map(dir + "LEAF.BIN"), tmp.file("Alpha/Beta/Gamma/leaf.bin"));
    dos::sys::Restore restore;
    ScanCount scans;
    dos::sys::table.lstat = counting_lstat;
    g_lstats = 0;
    EXPECT_EQ(map(dir + "ONE.DAT"), tmp.file("Alpha/Beta/Gamma/ONE.DAT"));
    EXPECT_EQ(map(dir + "TWO.DAT"), tmp.file("Alpha/Beta/Gamma/TWO.DAT"));
    EXPECT_EQ(g_lstats, 2);
    EXPECT_EQ(scans.total(), 0);
    EXPECT_EQ(map(dir + "THREE.DAT"), tmp.file("Alpha/Beta/Gamma/three.dat"));
    EXPECT_EQ(map(dir + "NEW.DAT"), tmp.file("Alpha/Beta/Gamma/NEW.DAT"));
    // Each: its spelling as given, its directory seen still there, then its
    // other spellings in byte order up to the one found (three.dat, the
    // last of 2^8) or all of them (NEW.DAT, 2^6 - 1). A walk of the whole
    // path again would add a lookup a directory.
    EXPECT_EQ(g_lstats, 2 + (2 + 255) + (2 + 63)) << "a walk of the whole path again";
    ASSERT_EQ(std::rename(tmp.file("Alpha/Beta").c_str(), tmp.file("Alpha/Old").c_str()), 0);
    test_support::make_dir(tmp.file("Alpha/beta/gamma"));
    test_support::write_file(tmp.file("Alpha/beta/gamma/ONE.DAT"), "y");
    EXPECT_EQ(map(dir + "ONE.DAT"), tmp.file("Alpha/beta/gamma/ONE.DAT"));
}

// What other processes do to a directory after a lookup in it is seen: a
// file they create is found, and one they rename or remove is not named by
// its old spelling.
TEST_F(PathTest, NamesPeersCreateOrRenameAfterAScanAreFound) {
    const std::string base = dos_of(tmp.path());
    ASSERT_EQ(map(base + "\\DATA\\SUB\\FILE.TXT"), tmp.file("Data/Sub/File.Txt"));
    const std::string sub = tmp.file("Data/Sub"), data = tmp.file("Data");
    test_support::Peer peer([&](test_support::Peer&) {
        test_support::write_file(sub + "/late.txt", "late");
        return std::rename((sub + "/File.Txt").c_str(), (sub + "/file.TXT").c_str()) == 0 &&
                       std::rename(data.c_str(), tmp.file("data").c_str()) == 0
                   ? 0
                   : 1;
    });
    ASSERT_EQ(peer.join(), 0);
    ScanCount count;
    EXPECT_EQ(map(base + "\\DATA\\SUB\\LATE.TXT"), tmp.file("data/Sub/late.txt"));
    EXPECT_EQ(map(base + "\\DATA\\SUB\\FILE.TXT"), tmp.file("data/Sub/file.TXT"));
    dos::Stream* s = dos::fopen((base + "\\DATA\\SUB\\LATE.TXT").c_str(), "rb");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dos::fgetc(s), 'l');
    dos::fclose(s);
    // A name found nowhere keeps its spelling; no directory was read.
    EXPECT_EQ(map(base + "\\DATA\\SUB\\NONE.TXT"), tmp.file("data/Sub/NONE.TXT"));
    EXPECT_EQ(count.total(), 0);
}

TEST_F(PathTest, MissingDirectoryIsErrorTwo) {
    const char* missing[] = {
        "NODIR\\X.DAT",
        "DATA\\NODIR\\X.DAT",
        "DATA\\SUB\\FILE.TXT\\X.DAT",  // a file used as a directory
        "NODIR\\..\\DATA\\SUB\\FILE.TXT",
    };
    for (const char* rel : missing) {
        const std::string dos_path = dos_of(tmp.path()) + "\\" + rel;
        char out[PATH_MAX];
        EXPECT_FALSE(dos::os_path(dos_path.c_str(), out, sizeof out)) << rel;
        EXPECT_EQ(dos::error_number(), dos::ERR_FILE_NOT_FOUND) << rel;
        for (const char* mode : {"rb", "wb", "a+", "r"}) {
            EXPECT_EQ(dos::fsopen(dos_path.c_str(), mode, dos::SH_DENYNO), nullptr) << rel << " " << mode;
            EXPECT_EQ(dos::error_number(), dos::ERR_FILE_NOT_FOUND) << rel << " " << mode;
        }
        EXPECT_EQ(dos::access(dos_path.c_str(), 0), -1) << rel;
        EXPECT_EQ(dos::error_number(), dos::ERR_FILE_NOT_FOUND) << rel;
    }
    EXPECT_FALSE(test_support::exists(tmp.file("Data/NODIR")));
}

TEST_F(PathTest, AccessTellsWhetherFilesAndDirectoriesExist) {
    const std::string base = dos_of(tmp.path());
    EXPECT_EQ(dos::access((base + "\\DATA\\SUB\\FILE.TXT").c_str(), 0), 0);
    EXPECT_EQ(dos::access((base + "\\data\\sub").c_str(), 0), 0);
    EXPECT_EQ(dos::access((base + "\\DATA\\SUB\\NONE.TXT").c_str(), 0), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_FILE_NOT_FOUND);
}

TEST_F(PathTest, OutputTooSmallFails) {
    char out[8];
    EXPECT_FALSE(dos::os_path((dos_of(tmp.path()) + "\\DATA").c_str(), out, sizeof out));
}


int g_dir_reads = 0;
DIR* counting_any_opendir(const char* path) {
    ++g_dir_reads;
    return dos::sys::real.opendir(path);
}
DIR* counting_fdopendir(int fd) {
    ++g_dir_reads;
    return dos::sys::real.fdopendir(fd);
}

// The whole of a file opened through the layer, or "<missing>".
std::string contents_of(const std::string& dos_path) {
    dos::Stream* s = dos::fopen(dos_path.c_str(), "rb");
    if (s == nullptr) return "<missing>";
    std::string bytes;
    for (int c; (c = dos::fgetc(s)) != -1;) bytes += static_cast<char>(c);
    dos::fclose(s);
    return bytes;
}

// A board's file looked up by its path, no directory held, as the tools
// spell it (in upper case, the board's own directory too), is found under
// the case rule without reading a directory: the same calls among ten
// other entries in MWORK and in the board's parent as among several
// hundred. A name missing then, made by another process in another case
// since, is found.
TEST(PathLookups, CostTheSameInADirectoryOfAnySize) {
    struct Kind {
        const char* title;
        std::vector<const char*> files;  // beneath the board's parent; each holds its own name
        const char* asked;               // beneath the board, as the tools spell it
        const char* found;               // what it reads, or "<missing>"
        const char* made_later;          // for a missing name: a spelling another process makes
    };
    const Kind kinds[] = {
        {"complete, upper-case names", {"BBS/MWORK/USERS.DAT", "BBS/MWORK/USERS.IDX"}, "MWORK\\USERS.DAT",
         "BBS/MWORK/USERS.DAT", nullptr},
        {"a companion file missing", {"BBS/MWORK/USERS.DAT"}, "MWORK\\USERS.IDX", "<missing>",
         "BBS/MWORK/users.Idx"},
        {"files and MWORK in lower case", {"bbs/mwork/users.dat", "bbs/mwork/users.idx"}, "MWORK\\USERS.DAT",
         "bbs/mwork/users.dat", nullptr},
        {"two spellings: the lowest in byte order", {"bbs/MWORK/uSERS.DAT", "bbs/MWORK/USERs.DAT"},
         "MWORK\\USERS.DAT", "bbs/MWORK/USERs.DAT", nullptr},
    };
    for (const Kind& kind : kinds) {
        int lstats_among_few = -1;
        for (int others : {10, 400}) {
            SCOPED_TRACE(std::string(kind.title) + ", " + std::to_string(others) + " other entries");
            dos::sys::Restore restore;
            TempDir top;
            for (const char* file : kind.files) {
                const std::string path = top.file(file);
                test_support::make_dir(path.substr(0, path.rfind('/')));
                test_support::write_file(path, file);
            }
            const std::string board_dir = top.file(std::string(kind.files[0], 3));
            const std::string mwork = std::string(kind.files[0]).substr(4, 5);
            for (int i = 0; i < others; ++i) {
                test_support::write_file(top.file("P" + std::to_string(i) + ".TMP"), "");
                test_support::write_file(board_dir + "/" + mwork + "/M" + std::to_string(i) + ".TMP", "");
            }
            const std::string asked = dos_of(top.path()) + "\\BBS\\" + kind.asked;
            g_dir_reads = 0;
            g_lstats = 0;
            dos::sys::table.opendir = counting_any_opendir;
            dos::sys::table.fdopendir = counting_fdopendir;
            dos::sys::table.lstat = counting_lstat;
            EXPECT_EQ(contents_of(asked), kind.found);
            EXPECT_EQ(g_dir_reads, 0);
            EXPECT_GT(g_lstats, 0);
            if (others == 10) lstats_among_few = g_lstats;
            else EXPECT_EQ(g_lstats, lstats_among_few);
            if (kind.made_later == nullptr) continue;
            const pid_t child = ::fork();
            if (child == 0) {
                test_support::write_file(top.file(kind.made_later), kind.made_later);
                ::_exit(0);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_EQ(contents_of(asked), kind.made_later);
            EXPECT_EQ(g_dir_reads, 0);
        }
    }
}

}  // namespace

namespace {

TEST(DosPathOf, NamesTheHostPathAgain) {
    TempDir tmp;
    char dos_path[256], host[256];
    ASSERT_TRUE(dos::dos_path_of(tmp.path().c_str(), dos_path, sizeof dos_path));
    EXPECT_EQ(std::string(dos_path), dos_of(tmp.path()));
    ASSERT_TRUE(dos::os_path(dos_path, host, sizeof host));
    EXPECT_EQ(std::string(host), tmp.path());
    char small[4];
    EXPECT_FALSE(dos::dos_path_of(tmp.path().c_str(), small, sizeof small));
}

}  // namespace
