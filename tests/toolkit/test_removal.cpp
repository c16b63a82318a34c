// The clean-up of a program that gives up: a file it created empty is
// removed only while no other process has it open. A node that opened the
// file in between keeps it, and every byte it writes there.
#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>

#include "platform/syscalls.h"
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


// ---------------------------------------------------------------- a change as the lease is taken

// What another process does to the created file in the moments of the
// removal: between the removal's open and its lease (the file written, or
// the name moved onto another file), or under the lease (an open begins).
struct MomentCase {
    const char* title;
    bool before_lease;  // else under the lease, as the name is looked at again
    std::function<void(int file, const std::string& name, const std::string& other)> change;
    bool node_opens;   // the change is a node's open (change unused)
    int removal;       // what remove_if_empty says
    bool name_stays;   // the name is still there afterwards
};

std::function<void(int)> g_change;
bool g_change_before_lease = false;
bool g_changed = false;
bool g_lease_held = false;

int lease_after_change(int fd, int command, int type) {
    if (g_change_before_lease && !g_changed && command == F_SETLEASE && type == F_WRLCK) {
        g_changed = true;
        g_change(fd);
    }
    const int result = dos::sys::real.fcntl_lease(fd, command, type);
    if (command == F_SETLEASE) g_lease_held = result == 0 && type == F_WRLCK;
    return result;
}

int lstat_after_change(const char* path, struct stat* st) {
    if (!g_change_before_lease && g_lease_held && !g_changed) {
        g_changed = true;
        g_change(-1);
    }
    return dos::sys::real.lstat(path, st);
}

class RemovalMoment : public BoardTest, public ::testing::WithParamInterface<MomentCase> {};

void PrintTo(const MomentCase& c, std::ostream* out) { *out << c.title; }

TEST_P(RemovalMoment, LeavesWhatChangedOrSaysSo) {
    const MomentCase& c = GetParam();
    if (!leases_granted(host("MWORK"))) GTEST_SKIP() << "no write lease on this file system";
    const std::string host_path = host("MWORK/USERS.IDX");
    // A node whose open, started while the lease is held, breaks it; forked
    // before the file is made, it holds nothing of it until then.
    test_support::Peer node([&](test_support::Peer& self) {
        if (self.wait_go() != '!') return 0;
        const int fd = ::open(host_path.c_str(), O_RDWR | O_NONBLOCK);
        self.signal(fd < 0 && errno == EWOULDBLOCK ? '!' : 'x');
        return 0;
    });
    const int made = ::open(host_path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(made, 0);
    ::close(made);
    const std::string other_path = host("MWORK/OTHER.IDX");
    test_support::write_file(other_path, "");

    dos::sys::Restore restore;
    g_changed = false;
    g_lease_held = false;
    g_change_before_lease = c.before_lease;
    bool node_used = false;
    char node_saw = 0;
    g_change = [&](int file) {
        if (c.node_opens) {
            node_used = true;
            node.go();
            node_saw = node.wait_signal();
        } else {
            c.change(file, host_path, other_path);
        }
    };
    dos::sys::table.fcntl_lease = lease_after_change;
    dos::sys::table.lstat = lstat_after_change;
    const int removal = dos::remove_if_empty((dos_dir() + "MWORK\\USERS.IDX").c_str());
    dos::sys::table = dos::sys::real;
    if (!node_used) node.go('q');
    ASSERT_EQ(node.join(), 0);
    ASSERT_TRUE(g_changed) << "the moment was never reached";
    if (node_used) {
        ASSERT_EQ(node_saw, '!') << "the node's open did not meet the lease";
    }
    EXPECT_EQ(removal, c.removal);
    EXPECT_EQ(exists(host_path), c.name_stays);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, RemovalMoment,
    ::testing::Values(
        // Written by a node that then closed it: no longer empty.
        MomentCase{"WrittenBeforeTheLease", true, [](int file, const std::string&, const std::string&) { ASSERT_EQ(::pwrite(file, "N", 1, 0), 1); },
                   false, dos::REMOVE_NOT_DONE, true},
        // The name now another file's, empty too: that file is not ours.
        MomentCase{"NameMovedOntoAnotherFile", true,
                   [](int, const std::string& name, const std::string& other) {
                       ASSERT_EQ(::rename(other.c_str(), name.c_str()), 0);
                   },
                   false, dos::REMOVE_LEFT, true},
        MomentCase{"OpenedUnderTheLease", false, nullptr, true, dos::REMOVED_WHILE_OPENED, false}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace toolkit_test
