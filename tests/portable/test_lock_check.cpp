// The lock diagnostic's services: a region tested from a second open of the
// file's own, against locks of this process and of a peer process.
#include <gtest/gtest.h>

#include <string>

#include <kxboard/platform/dos.h>
#include "tests/portable/support.h"

using namespace kxboard;

namespace {

using portable::Peer;
using portable::TempDir;

// One question to locked_elsewhere with its expected answer: 1 when the length bytes from offset
// overlap the held region, 0 when they miss it. {0, 11} reaches byte 10 and counts as locked; {0,
// 10} ends at byte 9 and does not.
struct Probe {
    std::uint32_t offset, length;
    int locked;
};

// The region [10, 20) held; probes across its edges.
constexpr Probe kProbes[] = {{10, 10, 1}, {19, 1, 1}, {0, 11, 1}, {5, 100, 1}, {0, 10, 0}, {20, 1, 0}, {30, 70, 0}};

// The caller must hold exactly the ten bytes from 10. EXPECT lets the remaining probes run after
// one has failed.
void expect_probes(const std::string& path) {
    for (const Probe& p : kProbes)
        EXPECT_EQ(dos::locked_elsewhere(path.c_str(), p.offset, p.length), p.locked) << p.offset << "+" << p.length;
}

TEST(LockCheck, ARegionThisProcessHoldsIsLockedForASecondOpenAndOnlyThatRegion) {
    TempDir dir;
    portable::write_file(dir.file("USERS.DAT"), std::string(100, 'u'));
    const std::string path = dir.dos("USERS.DAT");
    for (const char* mode : {"r+b", "rb"}) {  // exclusive and shared locks
        dos::Stream* s = dos::fsopen(path.c_str(), mode, dos::SH_DENYNO);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(dos::lock_kind(dos::fileno(s)), nullptr);
        // With the file open but nothing locked, each probe must answer 0, so a later 1 comes from
        // the lock and not from the open stream.
        for (const Probe& p : kProbes) EXPECT_EQ(dos::locked_elsewhere(path.c_str(), p.offset, p.length), 0);
        ASSERT_EQ(dos::lock(dos::fileno(s), 10, 10), 0);
        SCOPED_TRACE(mode);
        expect_probes(path);
        ASSERT_EQ(dos::unlock(dos::fileno(s), 10, 10), 0);
        EXPECT_EQ(dos::locked_elsewhere(path.c_str(), 10, 10), 0);
        dos::fclose(s);
    }
    EXPECT_EQ(portable::read_file(dir.file("USERS.DAT")), std::string(100, 'u'));  // nothing changed
}

TEST(LockCheck, ARegionAPeerHoldsIsLocked) {
    TempDir dir, signals;
    portable::write_file(dir.file("USERS.DAT"), std::string(100, 'u'));
    const std::string path = dir.dos("USERS.DAT");
    Peer peer("hold", {path, "r+b", std::to_string(dos::SH_DENYNO), "10", "10", signals.path().string()});
    ASSERT_TRUE(peer.started());
    // The peer creates "held" only once its lock is had; probing earlier could find the region
    // still free.
    ASSERT_TRUE(portable::wait_for(signals.file("held")));
    expect_probes(path);
    portable::touch(signals.file("go"));
    EXPECT_EQ(peer.join(), 0);
    EXPECT_EQ(dos::locked_elsewhere(path.c_str(), 10, 10), 0);
}

// -1 is a third answer besides 0 and 1, so a caller cannot use the result as a plain yes or no.
TEST(LockCheck, AMissingFileOrAnEmptyRegionCannotBeTold) {
    TempDir dir;
    EXPECT_EQ(dos::locked_elsewhere(dir.dos("NONE.DAT").c_str(), 0, 10), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_FILE_NOT_FOUND);
    // The file exists this time, so the second refusal is due to the zero length alone.
    portable::write_file(dir.file("USERS.DAT"), "u");
    EXPECT_EQ(dos::locked_elsewhere(dir.dos("USERS.DAT").c_str(), 0, 0), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_FUNCTION);
}

}  // namespace
