// The lock-wait notification of the shared core, against a real peer that
// holds the region, and the notice the tool makes of it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>


#include <kxboard/platform/dos.h>
#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tool/screen.h"
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace tool_test {
namespace {

using test_support::Peer;

// A peer process holds a lock on one record while the test body tries to lock the same region
// through the shared core. The core's delay hook is pointed at a counter, so the test measures a
// wait in pauses rather than time and lets the peer go at a chosen pause. The two wait handlers
// append their arguments to global lists, which the test compares with the case's expected counts.
// Those globals outlive a single case, so the fixture clears the lists and the pause count before
// each one. A separate test checks the notice's wording with no peer at all.
struct Call {
    dos::Stream* stream;
    std::uint32_t offset, length;
};
std::vector<Call> g_started, g_ended;
int g_pauses = 0;
int g_release_after = -1;  // pauses before the peer lets go; -1: never
Peer* g_peer = nullptr;

void started(dos::Stream* s, std::uint32_t offset, std::uint32_t length) { g_started.push_back({s, offset, length}); }
void ended(dos::Stream* s, std::uint32_t offset, std::uint32_t length) { g_ended.push_back({s, offset, length}); }
void pause(unsigned) {
    // A release_after of -1 never matches, since the count is at least 1 here. On a match, waiting
    // for the peer's 'U' makes sure the lock is gone before the next attempt, so the pause count
    // comes out exact.
    if (++g_pauses == g_release_after) {
        g_peer->go();
        g_peer->wait_signal();  // unlocked
    }
}

struct WaitCase {
    const char* title;
    bool peer_holds;
    int release_after;  // pauses; -1: held throughout
    bool held;
    int pauses;
    std::size_t notices;  // calls of each handler
};

class LockWait : public ::testing::TestWithParam<WaitCase> {
protected:
    void SetUp() override {
        test_support::write_file(dir.file("USERS.DAT"), std::string(4096, 'u'));
        g_started.clear();
        g_ended.clear();
        g_pauses = 0;
        detect_share();
        dos::set_delay_hook(pause);
        lock_wait_started = started;
        lock_wait_ended = ended;
    }
    void TearDown() override {
        dos::set_delay_hook(nullptr);
        lock_wait_started = lock_wait_ended = nullptr;
        // The peer is a local of the test body and is already destroyed by now.
        g_peer = nullptr;
    }
    test_support::TempDir dir;
};

TEST_P(LockWait, IsToldWhenTheWaitBeginsAndEnds) {
    const WaitCase& c = GetParam();
    const std::string path = dir.file("USERS.DAT");
    Peer peer([&path, &c](Peer& self) {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return 10;
        // Record 2 is bytes 1024 to 2047, the region the test asks for below. In the Free case
        // nothing is locked, but 'L' is still sent so that the test can go on.
        if (c.peer_holds && !lock_user_record(fd, 2, F_WRLCK)) return 11;
        self.signal('L');
        if (self.wait_go() == 0) return 0;  // the test is done
        lock_user_record(fd, 2, F_UNLCK);
        self.signal('U');
        return 0;
    });
    ASSERT_EQ(peer.wait_signal(), 'L');
    g_peer = &peer;
    g_release_after = c.release_after;

    dos::Stream* stream = shared_open((dir.dos() + "\\USERS.DAT").c_str(), "r+b", dos::SH_DENYNO);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(region_lock(stream, 1024, 1024), c.held);
    if (c.held) region_unlock(stream, 1024, 1024);
    EXPECT_EQ(g_pauses, c.pauses);
    ASSERT_EQ(g_started.size(), c.notices);
    ASSERT_EQ(g_ended.size(), c.notices);
    for (const auto* calls : {&g_started, &g_ended})
        for (const Call& call : *calls) {
            EXPECT_EQ(call.stream, stream);
            EXPECT_EQ(call.offset, 1024u);
            EXPECT_EQ(call.length, 1024u);
        }
    dos::fclose(stream);
    // A peer that pause never released is still blocked in wait_go; the 0 makes it return, without
    // which join would not come back.
    if (c.release_after < 0 || !c.peer_holds) peer.go(0);
    EXPECT_EQ(peer.join(), 0);
}

// The middle cases sit on either side of the threshold: a lock freed at pause kTriesBeforeNotice
// draws no notice, one pause later draws one. HeldThroughout shows that the end handler is called
// even when the lock is given up.
INSTANTIATE_TEST_SUITE_P(Cases, LockWait,
                         ::testing::Values(WaitCase{"Free", false, -1, true, 0, 0},
                                           WaitCase{"ShortWaitDrawsNothing", true, 3, true, 3, 0},
                                           WaitCase{"ReleasedJustBeforeTheNotice", true, kTriesBeforeNotice,
                                                    true, kTriesBeforeNotice, 0},
                                           WaitCase{"ReleasedAfterTheNotice", true, kTriesBeforeNotice + 1, true,
                                                    kTriesBeforeNotice + 1, 1},
                                           WaitCase{"HeldThroughout", true, -1, false, kAttempts, 1}),
                         [](const auto& info) { return std::string(info.param.title); });

TEST(LockWaitNotice, NamesTheRecordOfANamedStream) {
    test_support::TempDir dir;
    test_support::write_file(dir.file("USERS.DAT"), std::string(4096, 'u'));
    const std::string path = dir.dos() + "\\USERS.DAT";
    dos::Stream* stream = dos::fsopen(path.c_str(), "rb", dos::SH_DENYNO);
    ASSERT_NE(stream, nullptr);
    name_stream(stream, path.c_str(), 1024);
    // Offset 2048 with records of 1024 bytes is 2048 / 1024 + 1 = record 3.
    EXPECT_EQ(lock_wait_notice(stream, 2048), "Waiting: record 3 of " + path + " is locked by another process");

    // A path too long for one line keeps its end, from a backslash where
    // one is near, or cut anywhere where none is.
    const std::string long_path = "C:\\" + std::string(60, 'D') + "\\MWORK\\USERS.DAT";
    name_stream(stream, long_path.c_str(), 1024);
    EXPECT_EQ(lock_wait_notice(stream, 0), "Waiting: record 1 of ...\\MWORK\\USERS.DAT is locked by another process");
    const std::string one_name = "C:\\" + std::string(70, 'E');
    name_stream(stream, one_name.c_str(), 1024);
    const std::string notice = lock_wait_notice(stream, 0);
    EXPECT_EQ(notice.size(), kNoticeWidth);
    // The fixed words take 21 + 29 characters and the dots 3, so 27 of the path fill the 80
    // columns.
    EXPECT_EQ(notice, "Waiting: record 1 of ..." + std::string(27, 'E') + " is locked by another process");

    // With the name cleared there is no record size to divide by, so the notice gives the raw
    // offset.
    name_stream(nullptr, nullptr, 0);
    EXPECT_EQ(lock_wait_notice(stream, 5000), "Waiting: offset 5000 of a board file is locked by another process");
    dos::fclose(stream);
}

}  // namespace
}  // namespace tool_test
