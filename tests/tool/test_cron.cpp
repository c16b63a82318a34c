// Runs as cron makes them: no terminal, standard input /dev/null, standard
// output and standard error into one file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"

namespace tool_test {
namespace {

using test_support::Peer;
using test_support::read_file;

// The tool's standard output and standard error both into path.
RunOptions into_one_file(const std::string& path) {
    RunOptions options;
    options.in_child = [path] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(125);
        ::close(fd);
    };
    return options;
}

// A node holds record 2 until the tool's line about the wait is in the
// output file; the wait then ends and the run completes. The file holds
// the line of the wait's start and the line of its end, and nothing else.
TEST(Cron, LockWaitIsToldWhenItStartsAndEnds) {
    Board board;
    const std::vector<std::string> records = {patterned_user("Alpha", 10, 1), patterned_user("Beta", 10, 2),
                                              patterned_user("Gamma", 11, 3)};
    board.write_users(records);
    board.write_config_10_to_20();
    const std::string out = board.file("cron.out");
    const std::string users = board.users_path();
    Peer node([&users, &out](Peer& self) {
        const int fd = ::open(users.c_str(), O_RDWR);
        if (fd < 0 || !lock_user_record(fd, 2, F_WRLCK)) return 10;
        self.signal('L');
        for (int look = 0; read_file(out).find("Waiting: record 2 ") == std::string::npos; ++look) {
            if (look == 30000) return 11;  // five minutes without the line
            ::usleep(10 * 1000);
        }
        lock_user_record(fd, 2, F_UNLCK);
        ::close(fd);
        return 0;
    });
    ASSERT_EQ(node.wait_signal(), 'L');
    const ToolRun run = run_tool(board.root(), into_one_file(out));
    EXPECT_EQ(node.join(), 0);
    EXPECT_EQ(run.status, 0);

    const std::string path = board.dos_upper() + "\\MWORK\\USERS.DAT";
    const std::string text = read_file(out);
    const std::string begun = "kx_grd10: Waiting: record 2 of " + path + " is locked by another process\n";
    ASSERT_EQ(text.substr(0, begun.size()), begun) << text;
    EXPECT_TRUE(is_wait_end(text.substr(begun.size()), 2, path)) << text;
    EXPECT_EQ(board.users(), changed_record(records[0], 20) + changed_record(records[1], 20) + records[2]);
}

TEST(Cron, CompletedRunIsSilent) {
    Board board;
    board.write_users({patterned_user("Alpha", 10)});
    board.write_config_10_to_20();
    const std::string out = board.file("cron.out");
    EXPECT_EQ(run_tool(board.root(), into_one_file(out)).status, 0);
    EXPECT_EQ(read_file(out), "");
}

// A log that cannot grow, as on a full disk: status 255, and the output
// says which write failed and why.
TEST(Cron, FullDiskUnderTheLogIsTold) {
    Board board;
    board.write_users({patterned_user("Alpha", 10)});
    board.write_config_10_to_20();
    const std::string out = board.file("cron.out");
    RunOptions options = into_one_file(out);
    log_cannot_grow(board.file("KX_GRD10.LOG"), options);
    EXPECT_EQ(run_tool(board.root(), options).status, 255);
    EXPECT_EQ(read_file(out), "kx_grd10: " + board.file("KX_GRD10.LOG") +
                                  ": the report was not written whole: File too large\n");
}

}  // namespace
}  // namespace tool_test
