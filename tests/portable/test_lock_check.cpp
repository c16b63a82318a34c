// The lock diagnostic's services: a region tested from a second open of the
// file's own, against locks of this process and of a peer process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The holders of files beneath a directory: on Linux, a peer with a
// region of one file locked and one with another file open and no lock,
// each named with what it holds; on Windows, which does not show them,
// what can be known instead.
TEST(Holders, EachPeerIsNamedWithItsFileAndWhetherItLocked) {
    TempDir dir, locking_signals, plain_signals;
    portable::write_file(dir.file("USERS.DAT"), std::string(100, 'u'));
    portable::write_file(dir.file("USERS.IDX"), std::string(100, 'i'));
    const std::string shared = std::to_string(dos::SH_DENYNO);
    Peer locking("hold", {dir.dos("USERS.DAT"), "r+b", shared, "10", "10", locking_signals.path().string()});
    Peer plain("hold", {dir.dos("USERS.IDX"), "r+b", shared, "0", "0", plain_signals.path().string()});
    ASSERT_TRUE(locking.started() && plain.started());
    ASSERT_TRUE(portable::wait_for(locking_signals.file("held")));
    ASSERT_TRUE(portable::wait_for(plain_signals.file("held")));

    std::vector<dos::Holder> room(16);
    dos::HolderWatch watch;
    watch.holders = room.data();
    watch.room = static_cast<int>(room.size());
#ifdef _WIN32
    EXPECT_EQ(dos::watch_holders(dir.dos().c_str(), 0, true, &watch), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_FUNCTION);
    EXPECT_NE(std::string(watch.unknown).find("Resource Monitor"), std::string::npos) << watch.unknown;
    EXPECT_EQ(watch.count, 0);
#else
    ASSERT_EQ(dos::watch_holders(dir.dos().c_str(), 0, false, &watch), 0);
    EXPECT_EQ(watch.looks, 1);
    const auto held = [&](long pid) -> std::string {
        for (int i = 0; i < watch.count; ++i) {
            const dos::Holder& h = watch.holders[i];
            if (h.pid != pid) continue;
            std::string files;
            for (int f = 0; f < h.file_count; ++f)
                files += std::string(h.files[f].name) + (h.files[f].locked ? " locked;" : " open;");
            return files;
        }
        return "not listed";
    };
    EXPECT_EQ(held(locking.pid()), "USERS.DAT locked;");
    EXPECT_EQ(held(plain.pid()), "USERS.IDX open;");
    EXPECT_EQ(watch.count, 2);  // this process, which has nothing open there, is not a holder
#endif
    portable::touch(locking_signals.file("go"));
    portable::touch(plain_signals.file("go"));
    EXPECT_EQ(locking.join(), 0);
    EXPECT_EQ(plain.join(), 0);
    EXPECT_EQ(dos::watch_holders(dir.dos("NONE").c_str(), 0, true, &watch), -1);
}

#ifndef _WIN32
// args: path, offset, length, signals. Holds the region until told to let
// go ("unlock"), says so ("unlocked"), and keeps the file open until "go".
PORTABLE_PEER(lock_then_let_go) {
    dos::Stream* s = dos::fsopen(args[0].c_str(), "r+b", dos::SH_DENYNO);
    if (s == nullptr) return 10;
    const auto offset = static_cast<std::uint32_t>(std::atol(args[1].c_str()));
    const auto length = static_cast<std::uint32_t>(std::atol(args[2].c_str()));
    if (dos::lock(dos::fileno(s), offset, length) != 0) return 11;
    const std::string dir = args[3];
    portable::touch(dir + "/held");
    if (!portable::wait_for(dir + "/unlock")) return 12;
    if (dos::unlock(dos::fileno(s), offset, length) != 0) return 13;
    portable::touch(dir + "/unlocked");
    if (!portable::wait_for(dir + "/go")) return 14;
    dos::fclose(s);
    return 0;
}

std::string g_peer_signals;
int g_pauses = 0;
// The watch's first pause between two looks: the peer lets go of its lock
// and the watch goes on once it has.
void let_go_at_first_pause(unsigned) {
    if (++g_pauses == 1) {
        portable::touch(g_peer_signals + "/unlock");
        portable::wait_for(g_peer_signals + "/unlocked");
    }
}

// A holder seen holding a lock in one look and not in a later one took a
// lock while watched: the watch keeps what it saw.
TEST(Holders, ALockSeenOnceIsKeptAfterItIsLetGo) {
    TempDir dir, signals;
    portable::write_file(dir.file("USERS.DAT"), std::string(100, 'u'));
    Peer peer("lock_then_let_go", {dir.dos("USERS.DAT"), "10", "10", signals.path().string()});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(portable::wait_for(signals.file("held")));
    std::vector<dos::Holder> room(16);
    dos::HolderWatch watch;
    watch.holders = room.data();
    watch.room = static_cast<int>(room.size());
    g_peer_signals = signals.path().string();
    g_pauses = 0;
    dos::set_delay_hook(let_go_at_first_pause);
    const int watched = dos::watch_holders(dir.dos().c_str(), 200, false, &watch);
    dos::set_delay_hook(nullptr);
    ASSERT_EQ(watched, 0);
    EXPECT_EQ(watch.looks, 3);
    EXPECT_GE(g_pauses, 1);
    ASSERT_EQ(watch.count, 1);
    EXPECT_EQ(watch.holders[0].pid, peer.pid());
    ASSERT_EQ(watch.holders[0].file_count, 1);
    EXPECT_STREQ(watch.holders[0].files[0].name, "USERS.DAT");
    EXPECT_TRUE(watch.holders[0].files[0].locked);
    portable::touch(signals.file("go"));
    EXPECT_EQ(peer.join(), 0);
}
#endif

}  // namespace
