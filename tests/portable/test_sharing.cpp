// Sharing modes and region locks between this process and a peer process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <kxboard/platform/dos.h>
#include "tests/portable/support.h"

using namespace kxboard;

namespace {

using portable::Peer;
using portable::read_file;
using portable::TempDir;
using portable::touch;
using portable::wait_for;
using portable::write_file;

// Peer exit statuses other than 0.
enum : int { kOpenFailed = 10, kLockFailed = 11, kNoGo = 12 };

// args: path, mode, sharing, offset, length (0: no lock), signal dir.
// Opens the file, takes the lock, says "held", waits for "go", lets go.
PORTABLE_PEER(hold) {
    // The caller chooses the mode, and with it the kind of lock: "rb" gives a shared one, "r+b" an
    // exclusive one.
    dos::Stream* s = dos::fsopen(args[0].c_str(), args[1].c_str(), std::atoi(args[2].c_str()));
    if (s == nullptr) return kOpenFailed;
    const auto offset = static_cast<std::uint32_t>(std::atol(args[3].c_str()));
    const auto length = static_cast<std::uint32_t>(std::atol(args[4].c_str()));
    // With length 0 the peer only keeps the file open, which is what the tests of sharing modes
    // need.
    if (length != 0 && dos::lock(dos::fileno(s), offset, length) != 0) return kLockFailed;
    const std::string dir = args[5];
    // Comes after both the open and the lock, so whoever sees "held" can count on both. A failure
    // before this point leaves the file out and shows in the exit status.
    touch(dir + "/held");
    if (!wait_for(dir + "/go")) return kNoGo;
    if (length != 0) dos::unlock(dos::fileno(s), offset, length);
    dos::fclose(s);
    return 0;
}

// args: path, mode, offset, length. The exit status is the DOS error of
// the lock attempt, 0 when it was had.
PORTABLE_PEER(try_lock) {
    // SH_DENYNO keeps this open from denying others anything, so that the result is about the lock
    // and not about sharing modes.
    dos::Stream* s = dos::fsopen(args[0].c_str(), args[1].c_str(), dos::SH_DENYNO);
    if (s == nullptr) return kOpenFailed;
    const int rc = dos::lock(dos::fileno(s), static_cast<std::uint32_t>(std::atol(args[2].c_str())),
                             static_cast<std::uint32_t>(std::atol(args[3].c_str())));
    // Read before the unlock and the close, as later calls may change the error number.
    const int error = rc == 0 ? 0 : dos::error_number();
    if (rc == 0) dos::unlock(dos::fileno(s), static_cast<std::uint32_t>(std::atol(args[2].c_str())),
                             static_cast<std::uint32_t>(std::atol(args[3].c_str())));
    dos::fclose(s);
    return error;
}

// Gives each test its own file of 100 bytes. A test that needs a second process calls holder,
// makes its checks while the peer holds the file, and then calls release, which must come after
// holder because that creates the signal directory.
class Sharing : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir.file("SHARED.DAT"), std::string(100, 'a'));
        path = dir.dos("SHARED.DAT");
    }
    // Turns the check on again after the test that switches it off, even when that test stops
    // early at a failed ASSERT.
    void TearDown() override { dos::set_lock_check(true); }

    // Starts a peer holding path as hold does; waits until it holds.
    std::unique_ptr<Peer> holder(const char* mode, int share, std::uint32_t offset = 0, std::uint32_t length = 0) {
        // A new directory for each peer, so signals left by an earlier one cannot be taken for
        // this one's. It replaces the previous directory, so release reaches only the latest peer.
        signals = std::make_unique<TempDir>();
        auto peer = std::make_unique<Peer>("hold", std::vector<std::string>{path, mode, std::to_string(share),
                                                                           std::to_string(offset),
                                                                           std::to_string(length), signals->path().string()});
        // ASSERT cannot be used in a function that returns a value, so after a failure the test
        // still goes on with the peer.
        EXPECT_TRUE(peer->started());
        EXPECT_TRUE(wait_for(signals->file("held")));
        return peer;
    }
    // Waits for the peer to end, so its lock and its open file are gone on return. Status 0 also
    // confirms that it got everything it asked for.
    void release(Peer& peer) {
        touch(signals->file("go"));
        EXPECT_EQ(peer.join(), 0);
    }

    TempDir dir;
    std::string path;
    std::unique_ptr<TempDir> signals;
};

TEST_F(Sharing, DenyWriteHeldByAPeerRefusesWritersWithErrorThirtyTwo) {
    auto peer = holder("rb", dos::SH_DENYWR);
    // Each of these modes wants to write, which the peer's SH_DENYWR forbids although this open
    // denies nothing itself. The "w" modes would also empty the file, so the refusal has to come
    // first.
    for (const char* mode : {"r+b", "wb", "w+b", "a+"}) {
        SCOPED_TRACE(mode);
        dos::Stream* s = dos::fsopen(path.c_str(), mode, dos::SH_DENYNO);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(dos::error_number(), dos::ERR_SHARING_VIOLATION);
        if (s) dos::fclose(s);  // keeps a failure here from leaking into later tests
    }
    EXPECT_EQ(read_file(dir.file("SHARED.DAT")), std::string(100, 'a'));  // "w" refused: nothing truncated
    dos::Stream* reader = dos::fsopen(path.c_str(), "rb", dos::SH_DENYNO);
    EXPECT_NE(reader, nullptr);  // reading stays allowed
    if (reader) {
        EXPECT_EQ(dos::fclose(reader), 0);
    }
    release(*peer);

    // The same kind of open works once the peer is gone, so it was the peer's sharing mode that
    // refused it.
    dos::Stream* writer = dos::fsopen(path.c_str(), "r+b", dos::SH_DENYNO);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(dos::fclose(writer), 0);
}

#ifdef _WIN32
// Windows knows who has the file open for writing; the POSIX convention
// cannot see writers that came first (docs/platform.md).
TEST_F(Sharing, DenyWriteIsRefusedWhileAPeerHasTheFileForWriting) {
    // The reverse order of the test before: the writer is there first, and the open that denies
    // writing comes second and is refused.
    auto peer = holder("r+b", dos::SH_DENYNO);
    dos::Stream* early = dos::fsopen(path.c_str(), "rb", dos::SH_DENYWR);
    EXPECT_EQ(early, nullptr);
    EXPECT_EQ(dos::error_number(), dos::ERR_SHARING_VIOLATION);
    if (early) dos::fclose(early);
    release(*peer);
    dos::Stream* s = dos::fsopen(path.c_str(), "rb", dos::SH_DENYWR);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dos::fclose(s), 0);
}
#endif

TEST_F(Sharing, DenyNoneSharesEverything) {
    auto peer = holder("r+b", dos::SH_DENYNO);
    dos::Stream* writer = dos::fsopen(path.c_str(), "r+b", dos::SH_DENYNO);
    // EXPECT and not ASSERT, because leaving the test here would skip release and keep the peer
    // waiting for "go".
    EXPECT_NE(writer, nullptr);
    if (writer) {
        EXPECT_EQ(dos::fclose(writer), 0);
    }
    release(*peer);
}

TEST_F(Sharing, TwoDenyWriteReadersShareTheFile) {
    dos::Stream* mine = dos::fsopen(path.c_str(), "rb", dos::SH_DENYWR);
    ASSERT_NE(mine, nullptr);
    // The second open is the peer's; that it succeeded shows in "held" appearing, which holder
    // checks.
    auto peer = holder("rb", dos::SH_DENYWR);
    EXPECT_EQ(dos::fclose(mine), 0);
    release(*peer);
}

TEST_F(Sharing, ARegionHeldByAPeerIsErrorThirtyThreeAndOnlyThatRegion) {
    auto peer = holder("r+b", dos::SH_DENYNO, 10, 10);
    dos::Stream* s = dos::fsopen(path.c_str(), "r+b", dos::SH_DENYNO);
    ASSERT_NE(s, nullptr);
    const int h = dos::fileno(s);
    // The peer holds bytes 10 to 19. {0, 10} and {20, 10} just touch that range from outside and
    // are granted. {5, 6} covers 5 to 10 and fails on a single byte; {12, 2} lies inside the range
    // and {0, 100} around it.
    struct Case {
        std::uint32_t offset, length;
        int rc;
    } cases[] = {{0, 10, 0}, {20, 10, 0}, {5, 6, -1}, {19, 1, -1}, {12, 2, -1}, {0, 100, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        EXPECT_EQ(dos::lock(h, c.offset, c.length), c.rc);
        if (c.rc == 0) {
            // Given back at once, so that only the peer's lock can stand in the way of the cases
            // that follow.
            EXPECT_EQ(dos::unlock(h, c.offset, c.length), 0);
        } else {
            EXPECT_EQ(dos::error_number(), dos::ERR_LOCK_VIOLATION);
        }
    }
    release(*peer);
    // The handle that was refused gets the very same region after the peer has let go.
    EXPECT_EQ(dos::lock(h, 10, 10), 0);
    EXPECT_EQ(dos::unlock(h, 10, 10), 0);
    EXPECT_EQ(dos::fclose(s), 0);
}

TEST_F(Sharing, ReadOnlyStreamsLockSharedWritableOnesExclusive) {
    dos::Stream* reader = dos::fsopen(path.c_str(), "rb", dos::SH_DENYNO);
    ASSERT_NE(reader, nullptr);
    // The stream is read-only, so this lock is shared: a peer's "rb" lock on bytes 10 to 19 fits
    // beside it, an "r+b" one does not.
    ASSERT_EQ(dos::lock(dos::fileno(reader), 0, 50), 0);
    EXPECT_EQ(portable::run_peer("try_lock", {path, "rb", "10", "10"}), 0);
    EXPECT_EQ(portable::run_peer("try_lock", {path, "r+b", "10", "10"}), dos::ERR_LOCK_VIOLATION);
    EXPECT_EQ(dos::unlock(dos::fileno(reader), 0, 50), 0);
    // The request refused above now succeeds, so it was the shared lock that stopped it.
    EXPECT_EQ(portable::run_peer("try_lock", {path, "r+b", "10", "10"}), 0);
    EXPECT_EQ(dos::fclose(reader), 0);
}

TEST_F(Sharing, ASharedLockOfAWritableStreamKeepsOnlyExclusiveLocksOut) {
    dos::Stream* writer = dos::fsopen(path.c_str(), "r+b", dos::SH_DENYNO);
    ASSERT_NE(writer, nullptr);
    const int h = dos::fileno(writer);
    // A plain lock on this writable stream would be exclusive; lock_shared asks for the weaker
    // kind, which lets the peer's "rb" lock in.
    ASSERT_EQ(dos::lock_shared(h, 0, 50), 0);
    EXPECT_EQ(portable::run_peer("try_lock", {path, "rb", "10", "10"}), 0);
    EXPECT_EQ(portable::run_peer("try_lock", {path, "r+b", "10", "10"}), dos::ERR_LOCK_VIOLATION);
    // The shared lock ends at byte 49, so an exclusive lock from byte 50 does not meet it.
    EXPECT_EQ(portable::run_peer("try_lock", {path, "r+b", "50", "10"}), 0);
    char bytes[50];
    EXPECT_EQ(dos::fseek(writer, 0, dos::FROM_START), 0);
    EXPECT_EQ(dos::fread(bytes, 1, 50, writer), 50u) << "the holder reads its bytes";
    EXPECT_EQ(dos::unlock(h, 0, 50), 0);
    EXPECT_EQ(portable::run_peer("try_lock", {path, "r+b", "10", "10"}), 0);

    // The peer now holds 40 to 59 exclusively. A shared lock on 0 to 49 meets it in ten bytes and
    // fails, while one on 0 to 39 stops just short and is granted.
    auto peer = holder("r+b", dos::SH_DENYNO, 40, 20);
    EXPECT_EQ(dos::lock_shared(h, 0, 50), -1) << "a peer's exclusive lock on some of the bytes";
    EXPECT_EQ(dos::error_number(), dos::ERR_LOCK_VIOLATION);
    EXPECT_EQ(dos::lock_shared(h, 0, 40), 0);
    EXPECT_EQ(dos::unlock(h, 0, 40), 0);
    release(*peer);
    EXPECT_EQ(dos::lock_shared(h, 0, 50), 0);
    EXPECT_EQ(dos::unlock(h, 0, 50), 0);
    EXPECT_EQ(dos::fclose(writer), 0);
}

// Where the system converts a lock in place, a shared lock becomes
// exclusive without a moment unlocked, or stays shared when another handle
// shares it; where it cannot (Windows), the refusal says so and the shared
// lock stays.
TEST_F(Sharing, AnUpgradeTurnsASharedLockExclusiveOrKeepsItShared) {
    dos::Stream* writer = dos::fsopen(path.c_str(), "r+b", dos::SH_DENYNO);
    ASSERT_NE(writer, nullptr);
    const int h = dos::fileno(writer);
    // The upgrade is tried on a lock already held, so the shared one has to be in place first.
    ASSERT_EQ(dos::lock_shared(h, 0, 50), 0);
    auto reader = holder("rb", dos::SH_DENYNO, 40, 20);  // a read-only open's lock is shared
    // The reader shares bytes 40 to 49, and an overlap in part is enough to refuse the upgrade of
    // the whole region.
    EXPECT_EQ(dos::lock_upgrade(h, 0, 50), -1) << "another handle shares some of the bytes";
#ifdef _WIN32
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_FUNCTION);
#else
    EXPECT_EQ(dos::error_number(), dos::ERR_LOCK_VIOLATION);
#endif
    release(*reader);
    // The reader has gone by now, so what keeps the exclusive attempt out is this handle's own
    // lock. The "rb" attempt after it succeeds, which shows that the lock is still only shared.
    EXPECT_EQ(portable::run_peer("try_lock", {path, "r+b", "0", "10"}), dos::ERR_LOCK_VIOLATION)
        << "the shared lock stays after a refused upgrade";
    EXPECT_EQ(portable::run_peer("try_lock", {path, "rb", "0", "10"}), 0);

    // No other handle shares the bytes any more, so the result depends only on whether the system
    // can convert a lock in place.
    const int upgraded = dos::lock_upgrade(h, 0, 50);
#ifdef _WIN32
    EXPECT_EQ(upgraded, -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_FUNCTION);
    EXPECT_EQ(portable::run_peer("try_lock", {path, "rb", "0", "10"}), 0) << "still shared";
#else
    EXPECT_EQ(upgraded, 0);
    EXPECT_EQ(portable::run_peer("try_lock", {path, "rb", "0", "10"}), dos::ERR_LOCK_VIOLATION)
        << "exclusive now: a reader is kept out too";
    EXPECT_EQ(portable::run_peer("try_lock", {path, "rb", "50", "10"}), 0) << "only the upgraded bytes";
    EXPECT_EQ(dos::fseek(writer, 10, dos::FROM_START), 0);
    EXPECT_EQ(dos::fwrite("XY", 1, 2, writer), 2u) << "the holder writes under its lock";
    // Sends the two bytes out while the lock is still held, so the write itself is tested under it
    // and not left to the close.
    EXPECT_EQ(dos::fflush(writer), 0);
#endif
    EXPECT_EQ(dos::unlock(h, 0, 50), 0) << "one unlock lets go of it either way";
    // An exclusive lock on all fifty bytes succeeds only if neither a shared nor an exclusive part
    // was left behind.
    EXPECT_EQ(portable::run_peer("try_lock", {path, "r+b", "0", "50"}), 0);
    EXPECT_EQ(dos::fclose(writer), 0);
}

TEST_F(Sharing, ALockEndsWithItsStream) {
    dos::set_lock_check(false);  // the close that lets go of the lock is what is tested
    dos::Stream* s = dos::fsopen(path.c_str(), "r+b", dos::SH_DENYNO);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(dos::lock(dos::fileno(s), 0, 4), 0);
    // Shows that the lock really is in force before the close; otherwise the success after it
    // would prove nothing.
    EXPECT_EQ(portable::run_peer("try_lock", {path, "r+b", "0", "4"}), dos::ERR_LOCK_VIOLATION);
    // There is no unlock before this on purpose: closing the stream alone has to free the region
    // for the peer.
    EXPECT_EQ(dos::fclose(s), 0);
    EXPECT_EQ(portable::run_peer("try_lock", {path, "r+b", "0", "4"}), 0);
}

TEST_F(Sharing, LockArgumentsDosRefuses) {
    dos::Stream* s = dos::fsopen(path.c_str(), "r+b", dos::SH_DENYNO);
    ASSERT_NE(s, nullptr);
    // An empty region is refused as an invalid function, not as a lock conflict, so a caller that
    // retries on ERR_LOCK_VIOLATION will not wait for it.
    EXPECT_EQ(dos::lock(dos::fileno(s), 0, 0), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_FUNCTION);
    EXPECT_EQ(dos::unlock(dos::fileno(s), 40, 2), 0);  // not locked: nothing to undo
    // A bad handle has an error of its own, even though the region asked for is a valid one.
    EXPECT_EQ(dos::lock(-1, 0, 1), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_HANDLE);
    EXPECT_EQ(dos::share_installation_check(), 0xFF);
    EXPECT_EQ(dos::fclose(s), 0);
}

}  // namespace
