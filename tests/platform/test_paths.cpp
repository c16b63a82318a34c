// DOS paths to host paths: drive letters, both separators, components
// matched as a FAT volume matches them, missing directories.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/dos.h"
#include "tests/support/support.h"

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
        if (!dos::host_path(dos_path.c_str(), out, sizeof out)) return "<error " + std::to_string(dos::error_number()) + ">";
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
        EXPECT_FALSE(dos::host_path(dos_path.c_str(), out, sizeof out)) << rel;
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
    EXPECT_FALSE(dos::host_path((dos_of(tmp.path()) + "\\DATA").c_str(), out, sizeof out));
}

}  // namespace

namespace {

TEST(DosPathOf, NamesTheHostPathAgain) {
    TempDir tmp;
    char dos_path[256], host[256];
    ASSERT_TRUE(dos::dos_path_of(tmp.path().c_str(), dos_path, sizeof dos_path));
    EXPECT_EQ(std::string(dos_path), dos_of(tmp.path()));
    ASSERT_TRUE(dos::host_path(dos_path, host, sizeof host));
    EXPECT_EQ(std::string(host), tmp.path());
    char small[4];
    EXPECT_FALSE(dos::dos_path_of(tmp.path().c_str(), small, sizeof small));
}

}  // namespace
