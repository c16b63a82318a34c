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
#include "tests/tool/spawn.h"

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
    board.write_config_10_to_20();
    // Earlier reports, larger than the user base: the size limit below then
    // stops only the log's growth, never a record written in place.
    std::string earlier;
    while (earlier.size() < 300000) earlier += "an earlier report line\r\n";
    test_support::write_file(board.file("KX_GRD10.LOG"), earlier);
    const rlim_t limit = earlier.size() + 1500;
    const std::string pid_file = board.file("tool.pid");
    const std::string users = board.users_path();

    // A node holds a record the tool will wait for. Once the tool says it
    // waits (every row before it has been tried against the full file
    // system by then), the "file system" gets its room back (the tool's size
    // limit is lifted), and then the node lets go.
    Peer node = node_holding(users, kHeldRecord, F_WRLCK);
    ASSERT_EQ(node.wait_signal(), 'L');
    RunOptions options;
    options.in_child = [&] {
        limit_file_size(limit);
        test_support::write_file(pid_file, std::to_string(::getpid()));
    };
    ToolProcess tool(board.root(), options);
    const std::string waiting = "Waiting: record " + std::to_string(kHeldRecord) + " ";
    ASSERT_TRUE(tool.wait_until([&](const ToolRun& r) { return r.err.find(waiting) != std::string::npos; }));
    const pid_t pid = static_cast<pid_t>(std::stol(test_support::read_file(pid_file)));
    const struct rlimit room = {RLIM_INFINITY, RLIM_INFINITY};
    EXPECT_EQ(::prlimit(pid, RLIMIT_FSIZE, &room, nullptr), 0);
    node.go();
    const ToolRun run = tool.finish();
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
