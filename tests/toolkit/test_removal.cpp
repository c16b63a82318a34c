// The clean-up of a program that gives up: a file it created empty is
// removed only while no other process has it open. A node that opened the
// file in between keeps it, and every byte it writes there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "tests/support/support.h"
#include "tests/toolkit/fixture.h"
#include <kxboard/platform/dos.h>

namespace toolkit_test {
namespace {

using test_support::exists;
using test_support::read_file;

// How a peer holds the created file: the file's descriptor it writes
// through, or -1 when it only reads. A peer whose open ended before the
// clean-up (closes_first) holds nothing.
struct PeerOpen {
    const char* title;
    std::function<int(const std::string& host, const std::string& dos_path)> open;
    bool writes;
    bool closes_first;
};

// A node on the library: a shared open for update, as every node's is.
int library_open(const std::string&, const std::string& dos_path) {
    dos::Stream* stream = dos::fsopen(dos_path.c_str(), "r+b", dos::SH_DENYNO);
    return stream == nullptr ? -2 : dos::fileno(stream);
}

int plain_open(const std::string& host, const std::string&) { return ::open(host.c_str(), O_RDWR); }

int read_only_open(const std::string& host, const std::string&) {
    return ::open(host.c_str(), O_RDONLY) < 0 ? -2 : -1;
}

// A peer that takes a region lock of its own, as a script's OFD lock does.
int locking_open(const std::string& host, const std::string&) {
    const int fd = ::open(host.c_str(), O_RDWR);
    struct flock region = test_support::lock_region(F_WRLCK, 100, 10);
    return fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &region) == 0 ? fd : -2;
}

void PrintTo(const PeerOpen& c, std::ostream* out) { *out << c.title; }

using test_support::leases_granted;

class CreatedFileCleanUp : public BoardTest, public ::testing::WithParamInterface<PeerOpen> {};

TEST_P(CreatedFileCleanUp, KeepsAFileAnotherProcessHoldsAndEveryByteItWrites) {
    const PeerOpen& c = GetParam();
    if (c.closes_first && !leases_granted(host("MWORK"))) GTEST_SKIP() << "no write lease on this file system";
    const std::string dos_path = dos_dir() + "MWORK\\USERS.IDX";
    const std::string host_path = host("MWORK/USERS.IDX");
    // Forked first, so that it holds no descriptor of ours.
    test_support::Peer node([&](test_support::Peer& self) {
        self.wait_go();
        int fd = c.open(host_path, dos_path);
        if (fd == -2) return 1;
        if (c.closes_first && fd >= 0) ::close(fd);
        self.signal();
        self.wait_go();
        if (c.writes && !c.closes_first && ::pwrite(fd, "NODE", 4, 0) != 4) return 2;
        return 0;  // its descriptors close as it ends
    });
    ASSERT_NE(open_or_create(dos_path.c_str()), nullptr);
    node.go();
    ASSERT_EQ(node.wait_signal(), '!');
    struct stat created;
    ASSERT_EQ(::stat(host_path.c_str(), &created), 0);
    ::testing::internal::CaptureStderr();
    remove_created_empty_files();
    const std::string said = ::testing::internal::GetCapturedStderr();
    node.go();
    ASSERT_EQ(node.join(), 0);
    if (c.closes_first) {
        EXPECT_FALSE(exists(host_path)) << "a file nobody holds is still removed";
        EXPECT_EQ(said, "");
        return;
    }
    struct stat now;
    ASSERT_EQ(::stat(host_path.c_str(), &now), 0) << "the file the node holds was removed";
    EXPECT_EQ(now.st_ino, created.st_ino);
    EXPECT_EQ(read_file(host_path), c.writes ? "NODE" : "");
    const std::string note = ": " + host_path + ": left in place: another process may have it open\n";
    EXPECT_TRUE(said.size() > note.size() && said.ends_with(note)) << said;
}

INSTANTIATE_TEST_SUITE_P(Peers, CreatedFileCleanUp,
                         ::testing::Values(PeerOpen{"LibraryNode", library_open, true, false},
                                           PeerOpen{"PlainOpen", plain_open, true, false},
                                           PeerOpen{"ReadOnlyOpen", read_only_open, false, false},
                                           PeerOpen{"OfdLockingPeer", locking_open, true, false},
                                           PeerOpen{"PeerThatClosedAgain", plain_open, false, true}),
                         [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace toolkit_test
