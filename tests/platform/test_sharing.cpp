// Deny-write sharing: the marker a deny-write stream holds and the check
// every open for writing makes, in this process and in another one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <kxboard/platform/dos.h>
#include "tests/support/support.h"

using namespace kxboard;

namespace {

using test_support::dos_of;
using test_support::Peer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Each of these asks for write access, "r+" included. Those starting with "w" also truncate, which
// is why a refusal has to come before the file is touched.
constexpr const char* kWriteModes[] = {"r+b", "wb", "w+b", "a+", "r+", "w", "a"};
constexpr const char* kReadModes[] = {"rb", "r"};

class SharingTest : public ::testing::Test {
protected:
    // The file must exist beforehand, since the read modes and "r+" do not create it.
    void SetUp() override { write_file(tmp.file("SHARED.DAT"), "content"); }
    std::string path() const { return dos_of(tmp.file("SHARED.DAT")); }
    // Gives nullptr when the open is refused; otherwise the caller has to close the stream, or its
    // marker stays for the opens that follow.
    dos::Stream* open(const char* mode, int share) { return dos::fsopen(path().c_str(), mode, share); }

    // In a child process: 0 when the open succeeds, else its error number.
    int open_in_child(const char* mode, int share) {
        // The path is worked out in the parent and captured by reference; join below keeps it
        // alive until the child has finished. A separate process is needed because fcntl record
        // locks never conflict within one process, so a check that works here proves nothing about
        // others.
        const std::string p = path();
        Peer child([&](Peer&) {
            dos::Stream* s = dos::fsopen(p.c_str(), mode, share);
            return s != nullptr ? 0 : dos::error_number();
        });
        return child.join();
    }

    TempDir tmp;
};

// The holder stays open through both inner loops. The share mode a writer asks for must make no
// difference: wanting to write is enough to be refused.
TEST_F(SharingTest, DenyWriteRefusesWritersHereAndElsewhere) {
    for (const char* holder_mode : {"rb", "r"}) {
        dos::Stream* holder = open(holder_mode, dos::SH_DENYWR);
        ASSERT_NE(holder, nullptr);
        for (const char* mode : kWriteModes) {
            for (int share : {dos::SH_COMPAT, dos::SH_DENYNO, dos::SH_DENYWR}) {
                EXPECT_EQ(open(mode, share), nullptr) << holder_mode << " / " << mode << " " << share;
                // Read straight after the refused open, before another call can change the error
                // number.
                EXPECT_EQ(dos::error_number(), dos::ERR_SHARING_VIOLATION) << mode;
            }
            EXPECT_EQ(open_in_child(mode, dos::SH_COMPAT), dos::ERR_SHARING_VIOLATION) << mode;
        }
        // Refused before anything was truncated.
        EXPECT_EQ(read_file(tmp.file("SHARED.DAT")), "content");
        // Closed before the next round, so that each holder mode is tested with its own marker
        // alone.
        EXPECT_EQ(dos::fclose(holder), 0);
    }
}

TEST_F(SharingTest, DenyWriteLetsReadersIn) {
    dos::Stream* holder = open("rb", dos::SH_DENYWR);
    ASSERT_NE(holder, nullptr);
    for (const char* mode : kReadModes) {
        // SH_DENYWR is among them, so two deny-write readers have to coexist: one marker must not
        // shut out another.
        for (int share : {dos::SH_COMPAT, dos::SH_DENYNO, dos::SH_DENYWR}) {
            dos::Stream* reader = open(mode, share);
            EXPECT_NE(reader, nullptr) << mode << " " << share;
            if (reader != nullptr) {
                EXPECT_EQ(dos::fgetc(reader), 'c');
                dos::fclose(reader);
            }
        }
        // The same holds across processes, where the child's own deny-write marker meets the
        // holder's.
        EXPECT_EQ(open_in_child(mode, dos::SH_DENYWR), 0) << mode;
    }
    dos::fclose(holder);
}

TEST_F(SharingTest, WritersAreLetInOnceTheDenyWriteStreamCloses) {
    dos::Stream* holder = open("rb", dos::SH_DENYWR);
    ASSERT_NE(holder, nullptr);
    // Shows that the marker really was in force, so the successes below are due to the close.
    ASSERT_EQ(open("r+b", dos::SH_COMPAT), nullptr);
    dos::fclose(holder);
    for (const char* mode : kWriteModes) {
        dos::Stream* writer = open(mode, dos::SH_COMPAT);
        EXPECT_NE(writer, nullptr) << mode;
        dos::fclose(writer);
        // The writer above is closed by now, so the child meets neither a marker nor another
        // stream of this test.
        EXPECT_EQ(open_in_child(mode, dos::SH_COMPAT), 0) << mode;
    }
}

TEST_F(SharingTest, DenyWriteWriterKeepsOtherWritersOut) {
    // Here the holder can itself write, so its marker has to keep others out without stopping its
    // own fwrite. Readers in another process still get in, as they do beside a reading holder.
    for (const char* mode : {"r+b", "wb", "w+b", "a+"}) {
        dos::Stream* holder = open(mode, dos::SH_DENYWR);
        ASSERT_NE(holder, nullptr) << mode;
        EXPECT_EQ(dos::fwrite("own", 1, 3, holder), 3u) << mode;  // the holder itself may write
        EXPECT_EQ(open("r+b", dos::SH_DENYWR), nullptr) << mode;
        EXPECT_EQ(dos::error_number(), dos::ERR_SHARING_VIOLATION) << mode;
        EXPECT_EQ(open_in_child("r+b", dos::SH_COMPAT), dos::ERR_SHARING_VIOLATION) << mode;
        EXPECT_EQ(open_in_child("rb", dos::SH_COMPAT), 0) << mode;
        dos::fclose(holder);
    }
}

// The first stream is still open when the writer arrives. Only SH_DENYWR asks for protection, so
// with the other two share modes the writer must get in.
TEST_F(SharingTest, CompatibleAndFullSharingTakeNoMarker) {
    for (int share : {dos::SH_COMPAT, dos::SH_DENYNO}) {
        dos::Stream* first = open("rb", share);
        ASSERT_NE(first, nullptr);
        dos::Stream* writer = open("r+b", dos::SH_COMPAT);
        EXPECT_NE(writer, nullptr) << share;
        dos::fclose(writer);
        dos::fclose(first);
    }
}

// If the marker lay on a byte that programs lock as data, holding it would make their region locks
// fail.
TEST_F(SharingTest, MarkerTouchesNoDataByte) {
    dos::Stream* holder = open("rb", dos::SH_DENYWR);
    ASSERT_NE(holder, nullptr);
    const std::string host = tmp.file("SHARED.DAT");
    // Another process can lock every byte a 32-bit offset reaches.
    Peer child([&](Peer&) {
        const int fd = ::open(host.c_str(), O_RDWR);
        // Covers bytes 0 to 4294967295. The shift is done in off_t because 1 << 32 does not fit an
        // int.
        struct flock fl = test_support::lock_region(F_WRLCK, 0, off_t{1} << 32);
        // F_SETLK fails at once on a conflict instead of waiting, so an overlap with the marker
        // gives 1 rather than a hang.
        return fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 0 : 1;
    });
    EXPECT_EQ(child.join(), 0);
    dos::fclose(holder);
}

TEST_F(SharingTest, RegionLockNearTheTopStaysClearOfTheMarker) {
    // A writer opened first is not seen by a later deny-write open (POSIX
    // cannot tell); its locks up to 2^32 must still work beside the marker.
    dos::Stream* writer = open("r+b", dos::SH_COMPAT);
    ASSERT_NE(writer, nullptr);
    dos::Stream* holder = open("rb", dos::SH_DENYWR);
    ASSERT_NE(holder, nullptr);
    // The region starts 16 bytes below 2^32 and is 256 long, so its plain end would lie 240 bytes
    // beyond. This tries the place where a lock could run into a marker kept above the data range.
    EXPECT_EQ(dos::lock(dos::fileno(writer), 0xFFFFFFF0u, 0x100u), 0);
    // The same start and length as the lock, so that the whole region is released.
    EXPECT_EQ(dos::unlock(dos::fileno(writer), 0xFFFFFFF0u, 0x100u), 0);
    dos::fclose(holder);
    dos::fclose(writer);
}

}  // namespace
