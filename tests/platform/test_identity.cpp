// Whether a path names the file open on a handle.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include <kxboard/platform/dos.h>
#include "tests/support/support.h"

using namespace kxboard;

namespace {

using test_support::dos_of;

// Opens one file, then asks same_file about ten paths, expecting 1 for each that reaches that file
// and 0 for the rest.
TEST(SameFile, FindsTheOpenFileUnderEveryNameThatLeadsToIt) {
    test_support::TempDir tmp;
    test_support::make_dir(tmp.file("Sub"));
    test_support::write_file(tmp.file("Data.Txt"), "x");
    // It holds the same byte as Data.Txt, so comparing contents could not tell the two apart.
    test_support::write_file(tmp.file("Other.Txt"), "x");
    // The symbolic link resolves to Data.Txt, while the hard link is a second name for the same
    // inode.
    ASSERT_EQ(::symlink(tmp.file("Data.Txt").c_str(), tmp.file("soft").c_str()), 0);
    ASSERT_EQ(::link(tmp.file("Data.Txt").c_str(), tmp.file("hard").c_str()), 0);
    dos::Stream* s = dos::fsopen(dos_of(tmp.file("Data.Txt")).c_str(), "rb", dos::SH_DENYNO);
    ASSERT_NE(s, nullptr);
    struct Case {
        std::string path;
        int same;
    };
    const std::string dir = dos_of(tmp.path());
    // Letter case, either slash and a detour through Sub make no difference. A missing file or
    // directory gives 0, not an error.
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
    // -1 keeps "cannot be told" apart from 0, a different file.
    EXPECT_EQ(dos::same_file(-1, "C:\\"), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_HANDLE);
}

}  // namespace
