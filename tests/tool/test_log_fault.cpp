// The log's file system fills while the tool waits for a record lock and
// has room again before the close: the rows lost in between make the run
// end with status 255, though every record was changed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/run.h"

namespace tool_test {
namespace {

using test_support::Peer;

constexpr std::size_t kUsers = 200;
constexpr std::size_t kHeldRecord = 180;


TEST(LogFault, RowsLostWhileTheFileSystemWasFullEndTheRunWith255) {
    Board board;
    std::vector<std::string> records;
    for (std::size_t n = 1; n <= kUsers; ++n)
        records.push_back(patterned_user("User " + std::to_string(n), 10, static_cast<unsigned>(n)));
    board.write_users(records);
    board.write_config(board.dos(), "10", "20");
    // Earlier reports, larger than the user base: the size limit below then
    // stops only the log's growth, never a record written in place.
    std::string earlier;
    while (earlier.size() < 300000) earlier += "an earlier report line\r\n";
    test_support::write_file(board.file("KX_GRD10.LOG"), earlier);
    const rlim_t limit = earlier.size() + 1500;
    const std::string pid_file = board.file("tool.pid");
    const std::string users = board.users_path();

    // The node: holds a record the tool will wait for; while the tool waits,
    // the "file system" gets its room back (the tool's size limit is lifted).
    Peer node([&](Peer& self) {
        const int fd = ::open(users.c_str(), O_RDWR);
        if (fd < 0 || !lock_user_record(fd, kHeldRecord, F_WRLCK)) return 10;
        self.signal('L');
        for (int wait = 0; level_in_file(fd, kHeldRecord - 1) != 20; ++wait) {
            if (wait == 6000) return 11;
            ::usleep(10 * 1000);
        }
        ::usleep(300 * 1000);  // the row of that record is out, and the tool waits for ours
        const pid_t tool = static_cast<pid_t>(std::stol(test_support::read_file(pid_file)));
        const struct rlimit room = {RLIM_INFINITY, RLIM_INFINITY};
        if (::prlimit(tool, RLIMIT_FSIZE, &room, nullptr) != 0) return 12;
        ::usleep(1500 * 1000);  // the tool keeps waiting for the record meanwhile
        lock_user_record(fd, kHeldRecord, F_UNLCK);
        ::close(fd);
        return 0;
    });
    ASSERT_EQ(node.wait_signal(), 'L');
    RunOptions options;
    options.in_child = [&] {
        limit_file_size(limit);
        test_support::write_file(pid_file, std::to_string(::getpid()));
    };
    const ToolRun run = run_tool(board.root(), options);
    EXPECT_EQ(node.join(), 0);
    EXPECT_EQ(run.status, 255) << run.out;

    const std::string after = board.users();
    for (std::size_t n = 1; n <= kUsers; ++n) EXPECT_EQ(level_of(record_at(after, n)), 20) << n;
    const std::string log = board.log();
    ASSERT_GT(log.size(), earlier.size());
    EXPECT_EQ(log.compare(0, earlier.size(), earlier), 0) << "the earlier reports are kept";
    EXPECT_NE(log.find("User 200 "), std::string::npos) << "rows after the wait were written";
    EXPECT_EQ(log.find("User 100 "), std::string::npos) << "rows from the full spell are lost";
}

}  // namespace
}  // namespace tool_test
