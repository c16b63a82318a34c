// Runs killed at random moments: every record is its old or its new bytes,
// and a run started again afterwards changes the rest.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/tool/board.h"
#include "tests/tool/run.h"

namespace tool_test {
namespace {

// At 1024 bytes a record, the user base is 20,480,000 bytes.
constexpr std::size_t kUsers = 20000;

// Starts the tool in dir and kills it after the given time.
bool run_and_kill(const std::string& dir, useconds_t after) {
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        // Standard error stays the test's own, so messages written there remain visible.
        if (null < 0 || ::chdir(dir.c_str()) != 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0) ::_exit(120);
        ::execl(KX_GRD10_PATH, KX_GRD10_PATH, static_cast<char*>(nullptr));
        ::_exit(121);
    }
    ::usleep(after);
    ::kill(pid, SIGKILL);
    int status = 0;
    // True means only that the child was reaped, even if it ended before the kill. Waiting also
    // ensures the process is gone before the file is read.
    return ::waitpid(pid, &status, 0) == pid;
}

TEST(Kill, RunsKilledPartwayLeaveNoTornRecordAndTheNextRunFinishes) {
    Board board;
    std::vector<std::string> records, changed;
    for (std::size_t n = 1; n <= kUsers; ++n) {
        // Every third user is at level 11, which the run must not match, so its changed record
        // equals the original.
        records.push_back(user_record("User " + std::to_string(n), n % 3 == 0 ? 11 : 10, static_cast<unsigned>(n)));
        changed.push_back(n % 3 == 0 ? records.back() : changed_record(records.back(), 20));
    }
    board.write_users(records);
    board.write_config(board.dos(), "10", "20");

    unsigned seed = 12345;
    for (int round = 0; round < 8; ++round) {
        // The fixed start repeats the same delays in every test run, each from 2000 to 61999
        // microseconds.
        seed = seed * 1103515245u + 12345u;
        ASSERT_TRUE(run_and_kill(board.root(), 2000 + (seed >> 8) % 60000));
        // The base is not rewritten between rounds, so each run starts from what the killed one
        // left.
        const std::string after = board.users();
        // Checked first, because record_at needs every record to be there.
        ASSERT_EQ(after.size(), kUsers * kUserSize) << "round " << round;
        for (std::size_t n = 1; n <= kUsers; ++n) {
            const std::string r = record_at(after, n);
            ASSERT_TRUE(r == records[n - 1] || r == changed[n - 1]) << "round " << round << ": record " << n << " is torn";
        }
    }
    const ToolRun run = run_tool(board.root());
    EXPECT_EQ(run.status, 0) << run.out;
    const std::string after = board.users();
    for (std::size_t n = 1; n <= kUsers; ++n) ASSERT_EQ(record_at(after, n), changed[n - 1]) << n;
}

}  // namespace
}  // namespace tool_test
