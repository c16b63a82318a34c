/*
 * Checks how paths are joined, which names count as existing, and how a locked transfer waits when
 * a peer holds its bytes. The fixture tests create a file through its host path and reach it
 * through its DOS path, so both spellings must lead to the same file. For the waits, a LockHolder
 * takes the bytes before the stream is opened, and the test then counts the pauses or records
 * their lengths.
 */
#include <algorithm>
#include <cstring>
#include <vector>

#include <kxboard/toolkit/paths.h>

#include "tests/toolkit/fixture.h"

using namespace kxboard;

namespace toolkit_test {
namespace {

struct PathCase {
    const char* dir;
    const char* name;
    const char* joined;
};

TEST(MakePath, JoinsWithExactlyOneBackslash) {
    // An empty directory still gains the separator, so "" with NODE.DAT gives a path from the
    // root, not a relative one. The row with M%04d holds that both parts are plain text: a join
    // that used one as a printf format would change it.
    const PathCase cases[] = {
        {"C:\\BBS", "NODE.DAT", "C:\\BBS\\NODE.DAT"},
        {"C:\\BBS\\", "NODE.DAT", "C:\\BBS\\NODE.DAT"},
        {"", "NODE.DAT", "\\NODE.DAT"},
        {"C:\\100%\\", "MWORK\\M%04d.HDR", "C:\\100%\\MWORK\\M%04d.HDR"},
        {"\\", "X", "\\X"},
        {"C:/BBS/", "X", "C:/BBS/\\X"},  // only a backslash counts as the separator
    };
    for (const auto& c : cases) {
        char dest[200];
        // Compares pointers: the caller's own buffer must come back, so that the call can stand
        // inside an expression.
        EXPECT_EQ(make_path(dest, c.dir, c.name), dest);
        EXPECT_STREQ(dest, c.joined) << c.dir << " + " << c.name;
    }
}

using SharedCore = BoardTest;

TEST_F(SharedCore, FileExistsCountsDirectoriesAndNothingElseMissing) {
    test_support::write_file(host("MWORK/USERS.DAT"), "");
    EXPECT_EQ(file_exists((dos_dir() + "MWORK\\USERS.DAT").c_str()), 1);
    // The file was created in upper case, so this lookup succeeds only if case is ignored.
    EXPECT_EQ(file_exists((dos_dir() + "mwork\\users.dat").c_str()), 1);
    EXPECT_EQ(file_exists((dos_dir() + "MWORK").c_str()), 1);
    EXPECT_EQ(file_exists((dos_dir() + "MWORK\\NONE.DAT").c_str()), 0);
    EXPECT_EQ(file_exists((dos_dir() + "NODIR\\NONE.DAT").c_str()), 0);
}

TEST_F(SharedCore, SharedOpenOfMissingFileGivesUpWithoutWaiting) {
    EXPECT_EQ(shared_open((dos_dir() + "MWORK\\NONE.DAT").c_str(), "r+b", dos::SH_DENYNO), nullptr);
    // "w+b" may create a file but not its directory, so this open fails too. Neither failure is a
    // lock conflict, hence no pause.
    EXPECT_EQ(shared_open((dos_dir() + "NODIR\\NONE.DAT").c_str(), "w+b", dos::SH_DENYNO), nullptr);
    EXPECT_EQ(pauses, 0);
}

TEST_F(SharedCore, EmptyTransfersTakeNoLock) {
    test_support::write_file(host("MWORK/USERS.DAT"), std::string(2048, 'u'));
    LockHolder holder(host("MWORK/USERS.DAT"), 0, 2048);
    ASSERT_TRUE(holder.held());
    dos::Stream* stream = shared_open((dos_dir() + "MWORK\\USERS.DAT").c_str(), "r+b", dos::SH_DENYNO);
    ASSERT_NE(stream, nullptr);
    char buffer[16];
    // The holder has all 2048 bytes, so a lock attempt for a zero size or count would show up as
    // pauses.
    EXPECT_EQ(locked_read(buffer, 0, 1, stream), 0);
    EXPECT_EQ(locked_read(buffer, 16, 0, stream), 0);
    EXPECT_EQ(locked_write(buffer, 0, 4, stream), 0);
    EXPECT_EQ(pauses, 0);
    // A real transfer of those bytes waits out every try of the policy.
    EXPECT_EQ(locked_read(buffer, 16, 1, stream), 0);
    EXPECT_EQ(pauses, kAttempts);
    holder.release();
    EXPECT_EQ(locked_read(buffer, 16, 1, stream), 1);
    EXPECT_EQ(std::string(buffer, 16), std::string(16, 'u'));
    dos::fclose(stream);
}

// Kept outside the test because record_pause receives only a length; it must be cleared before
// each use.
std::vector<unsigned> g_pause_lengths;
void record_pause(unsigned ms) { g_pause_lengths.push_back(ms); }

TEST_F(SharedCore, AWaitStartsWithShortPausesAndLastsTheWholeTotal) {
    test_support::write_file(host("MWORK/USERS.DAT"), std::string(2048, 'u'));
    LockHolder holder(host("MWORK/USERS.DAT"), 0, 2048);
    ASSERT_TRUE(holder.held());
    dos::Stream* stream = shared_open((dos_dir() + "MWORK\\USERS.DAT").c_str(), "r+b", dos::SH_DENYNO);
    ASSERT_NE(stream, nullptr);
    g_pause_lengths.clear();
    dos::set_delay_hook(record_pause);
    char buffer[16];
    EXPECT_EQ(locked_read(buffer, 16, 1, stream), 0);
    // Removed before the first ASSERT that follows, which could leave the test early with the hook
    // still set.
    dos::set_delay_hook(nullptr);
    ASSERT_FALSE(g_pause_lengths.empty());
    EXPECT_EQ(g_pause_lengths.front(), kRetryPolicy.first_pause_ms) << "the first retry comes at once";
    unsigned total = 0, longest = 0;
    for (std::size_t i = 0; i < g_pause_lengths.size(); ++i) {
        if (i > 0) {
            EXPECT_LE(g_pause_lengths[i], 2 * g_pause_lengths[i - 1]) << "pause " << i;
        }
        longest = std::max(longest, g_pause_lengths[i]);
        total += g_pause_lengths[i];
    }
    EXPECT_LE(longest, kRetryPolicy.pause_cap_ms);
    EXPECT_GE(total, kRetryPolicy.total_ms) << "a wait gives up no sooner than before";
    // Without its last pause the wait must fall short of the total. For a total of 100, pauses of
    // 40, 40 and 30 pass (110, then 80), while 40, 40, 20 and 10 fail, as 100 was reached before
    // the last.
    EXPECT_LT(total - g_pause_lengths.back(), kRetryPolicy.total_ms) << "nor later";
    dos::fclose(stream);
}

}  // namespace
}  // namespace toolkit_test
