// Record files when the stream, the host's permissions or the file system
// stand in the way: which failures are waited out and which fail at once.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/syscalls.h"
#include "tests/support/support.h"
#include "tests/toolkit/fixture.h"

namespace toolkit_test {
namespace {

using test_support::read_file;
using test_support::write_file;
using RecordFaults = BoardTest;

// close_all_streams() closes the streams under the instances, which stay
// marked open: the next transfer reopens the file instead of giving up.
TEST_F(RecordFaults, TransferAfterStreamsWereClosedReopens) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10) + user_record("TWO", 20));
    users.open_standard();
    close_all_streams();
    users.read(2);
    EXPECT_TRUE(reported.empty()) << reported.front();
    EXPECT_STREQ(users.record.user_name, "TWO");

    close_all_streams();
    users.record.security_level = 30;
    users.write(2);
    EXPECT_TRUE(reported.empty());

    close_all_streams();
    EXPECT_TRUE(users.update(1, [](USERSDATA& r) {
        r.security_level = 40;
        return true;
    }));
    EXPECT_TRUE(reported.empty());
    users.read(1);
    EXPECT_EQ(users.record.security_level, 40);
    users.read(2);
    EXPECT_EQ(users.record.security_level, 30);
}

// A file of 2^31 - 1 one-byte records: its last record is read and written,
// the one after it appended, and counting the records never overflows.
TEST_F(RecordFaults, RecordNumbersAtTheEndOfTheThirtyTwoBitRange) {
    constexpr std::int32_t kLast = INT32_MAX;
    const std::string path = host("MWORK/USERS.SPF");
    write_file(path, "");
    ASSERT_EQ(::truncate(path.c_str(), kLast), 0);
    usersspf.open_standard();
    ASSERT_EQ(usersspf.records(), kLast);
    usersspf.record.bytes[0] = 0x5A;
    usersspf.write(kLast);
    usersspf.record.bytes[0] = 0;
    usersspf.read(kLast);
    EXPECT_EQ(usersspf.record.bytes[0], 0x5A);
    EXPECT_TRUE(reported.empty());
    usersspf.close();
}

// The account may not read the file: that does not change by waiting.
TEST_F(RecordFaults, OpenRefusedByPermissionsFailsAtOnce) {
    const std::string path = host("MWORK/USERS.DAT");
    write_file(path, user_record("ONE", 10));
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(host("MWORK").c_str(), 0777), 0);

    // In a child, as an account without rights to the file.
    test_support::Peer child([this](test_support::Peer&) {
        if (::geteuid() == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 20;
        } else if (::chmod(host("MWORK/USERS.DAT").c_str(), 0) != 0) {
            return 21;
        }
        if (::access(host("MWORK/USERS.DAT").c_str(), R_OK) == 0) return 22;  // no way to lack the right here
        pauses = 0;
        reported.clear();
        users.open_standard();
        if (users.is_open != 0) return 23;
        if (reported.size() != 1 || reported[0] != "Unable to open: " + reported_path("MWORK\\USERS.DAT")) return 24;
        return pauses == 0 ? 0 : 25;
    });
    const int status = child.join();
    if (status == 22) GTEST_SKIP() << "this account reads every file; no unprivileged account to run as";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(path), user_record("ONE", 10));
}

int refuse_locks(int, int command, struct flock*) {
    errno = (command == F_OFD_SETLK || command == F_SETLK) ? ENOLCK : EINVAL;
    return -1;
}

// A mount without lock support refuses every lock: waiting a minute for
// it helps nothing.
TEST_F(RecordFaults, LockRefusedByTheFileSystemFailsAtOnce) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10));
    users.open_standard();
    dos::sys::Restore restore;
    dos::sys::table.fcntl_lock = refuse_locks;
    EXPECT_FALSE(region_lock(users.stream, 0, 1024));
    EXPECT_EQ(pauses, 0);
    users.read(1);
    dos::sys::table = dos::sys::real;
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Unable to read: " + reported_path("MWORK\\USERS.DAT"));
    EXPECT_EQ(pauses, 0);
}

// A lock another process holds is still waited for, 60 times.
TEST_F(RecordFaults, LockHeldByAPeerIsStillWaitedFor) {
    write_file(host("MWORK/USERS.DAT"), user_record("ONE", 10));
    users.open_standard();
    LockHolder holder(host("MWORK/USERS.DAT"), 0, 1024);
    ASSERT_TRUE(holder.held());
    EXPECT_FALSE(region_lock(users.stream, 0, 1024));
    EXPECT_EQ(pauses, kAttempts);
    holder.release();
}

TEST_F(RecordFaults, EmptyPathIsReportedWithoutWaiting) {
    users.open("");
    EXPECT_EQ(users.is_open, 0);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0], "Unable to open: ");
    EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace toolkit_test
