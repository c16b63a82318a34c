// The toolkit as an application uses it without toolkit_startup(): locks
// taken because sharing support is detected on first use, set_syspath, and
// the toolkit's standard output after the application's own. A binary of
// its own, so that nothing has detected sharing support before the test.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <kxboard/board/whoson.h>
#include <kxboard/platform/dos.h>
#include "tests/support/support.h"
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace {

using test_support::Peer;
using test_support::TempDir;

constexpr std::uint32_t kRecord = 4096;
constexpr std::size_t kRing = 61, kPut = 1089;

test_support::Peer* g_peer = nullptr;
int g_pauses = 0;

// The first pause of the put's lock wait: the peer makes its change and
// lets go, and the put takes the lock on its next attempt.
void release_peer_at_first_pause(unsigned) {
    if (++g_pauses == 1 && g_peer) {
        g_peer->go();
        g_peer->wait_signal();
    }
}

// A node holds node 2's record of WHOSON.DAT locked and puts 'P' into its
// queue before it lets go; a put of a program that never called start-up
// or detect_share waits for it and lands after the 'P'.
TEST(LibraryUse, PutWithoutStartUpWaitsForAPeersLock) {
    EXPECT_EQ(share_installed, -1);
    TempDir dir;
    test_support::make_dir(dir.file("MWORK"));
    test_support::write_file(dir.file("MWORK/WHOSON.DAT"), std::string(3 * kRecord, '\0'));
    const std::string dos_path = dir.dos() + "\\MWORK\\WHOSON.DAT";
    Peer peer([&](Peer& self) {
        dos::Stream* stream = dos::fsopen(dos_path.c_str(), "r+b", dos::SH_DENYNO);
        if (!stream || dos::lock(dos::fileno(stream), kRecord, kRecord) != 0) return 1;
        self.signal('L');
        self.wait_go();
        const unsigned char ring = 'P', put[2] = {1, 0};
        if (dos::fseek(stream, kRecord + kRing, dos::FROM_START) != 0 || dos::fwrite(&ring, 1, 1, stream) != 1)
            return 2;
        if (dos::fseek(stream, kRecord + kPut, dos::FROM_START) != 0 || dos::fwrite(put, 1, 2, stream) != 2)
            return 3;
        if (dos::unlock(dos::fileno(stream), kRecord, kRecord) != 0) return 4;
        self.signal('U');
        return dos::fclose(stream) == 0 ? 0 : 5;
    });
    ASSERT_EQ(peer.wait_signal(), 'L');
    g_peer = &peer;
    dos::set_delay_hook(release_peer_at_first_pause);

    ASSERT_TRUE(set_syspath(dir.dos().c_str()));
    whoson.open_standard();
    ASSERT_EQ(whoson.is_open, 1);
    const int stored = whoson_puts(whoson, 2, "late");
    dos::set_delay_hook(nullptr);
    g_peer = nullptr;
    if (g_pauses == 0) peer.go();  // the put did not wait: let the peer finish
    whoson.close();

    EXPECT_EQ(stored, 4);
    EXPECT_EQ(g_pauses, 1);
    EXPECT_EQ(share_installed, 1);
    EXPECT_EQ(peer.join(), 0);
    const std::string record = test_support::read_file(dir.file("MWORK/WHOSON.DAT")).substr(kRecord, kRecord);
    EXPECT_EQ(record.substr(kRing, 5), "Plate");
    EXPECT_EQ(record[kPut], 5);
}

struct SyspathCase {
    std::string given, expected;
    bool taken;
};

TEST(LibraryUse, SetSyspathAddsTheFinalBackslashAndRefusesOver80) {
    const SyspathCase cases[] = {
        {"C:\\BBS", "C:\\BBS\\", true},
        {"C:\\BBS\\", "C:\\BBS\\", true},
        {"", "\\", true},
        {std::string(79, 'A'), std::string(79, 'A') + "\\", true},
        {std::string(80, 'A'), "kept", false},
        {std::string(79, 'A') + "\\", std::string(79, 'A') + "\\", true},
        {std::string(80, 'A') + "\\", "kept", false},
    };
    for (const SyspathCase& c : cases) {
        std::strcpy(SYSPATH, "kept");
        EXPECT_EQ(set_syspath(c.given.c_str()), c.taken) << c.given;
        EXPECT_EQ(std::string(SYSPATH), c.expected) << c.given;
    }
}

// Standard output to a file is buffered by the C library; a message the
// toolkit prints comes after what the program printed before it.
TEST(LibraryUse, ToolkitOutputFollowsTheProgramsOwn) {
    TempDir dir;
    const std::string out = dir.file("out.txt");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(1);
        std::printf("application line\n");
        dos::print("toolkit line\n");
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test_support::read_file(out), "application line\ntoolkit line\n");
}

}  // namespace
