// Runs of a built program (kx_grd10 unless the options name another) in a
// child process: working directory set, standard input /dev/null, standard
// output and standard error captured through pipes, TERM=xterm and no
// NO_COLOR unless the options say else.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {
class Peer;
}

namespace tool_test {

struct ToolRun {
    int status = -1;     // exit status; -1 when it did not exit normally
    int signal = 0;      // the signal that ended it, when one did
    std::string out;     // everything written to standard output
    std::string err;     // everything written to standard error
    std::string screen;  // everything written to the terminal (on_terminal only)
};

struct RunOptions {
    std::vector<std::string> args;
    // Set in the child's environment; an empty value removes the variable.
    std::vector<std::pair<std::string, std::string>> env;
    // With a pseudo-terminal as the controlling terminal; its output is
    // read from the master side until the child is gone.
    bool on_terminal = false;
    // As the unprivileged user 65534 when the tests run as root, so that
    // file modes hold.
    bool unprivileged = false;
    // Run in the tool's process just before the exec (to set limits or
    // signal dispositions the tool inherits).
    std::function<void()> in_child;
    // Another program of the project to run the same way; kx_grd10 when null.
    const char* program = nullptr;
};

ToolRun run_tool(const std::string& cwd, const RunOptions& options);

// For in_child: files the tool writes may grow to bytes, no further; a write
// past that fails with EFBIG (SIGXFSZ ignored). Exits with 125 when the
// limit cannot be set.
void limit_file_size(rlim_t bytes);

// A log that holds bytes of earlier reports and cannot grow past them: the
// run's first write to it fails ("File too large", as a full disk would
// refuse it), while the smaller user base and the journal are written.
// Adds the limit to whatever options.in_child does.
void log_cannot_grow(const std::string& log_path, RunOptions& options);

// The same run, watched while it goes on: the test waits for what it
// writes, may signal it, and collects the rest with finish().
class ToolProcess {
public:
    ToolProcess(const std::string& cwd, const RunOptions& options);
    ~ToolProcess();  // kills a child not yet finished
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Reads the child's output until seen() holds for what came so far, or
    // the output ends; whether seen() held.
    bool wait_until(const std::function<bool(const ToolRun&)>& seen);
    // wait_until the screen shows that the tool waits for a record lock.
    bool wait_for_lock_wait();
    void signal(int number);
    // Reads the rest, waits for the child and gives the whole run.
    ToolRun finish();

private:
    bool read_some();  // false once both pipes ended

    ToolRun result_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_ = -1, err_ = -1, master_ = -1, held_slave_ = -1;
    bool out_open_ = false, err_open_ = false, screen_open_ = false;
    std::string slave_name_;
};
// A run on a terminal while node holds a lock the run needs: node is let go
// once the run is seen waiting for it (after while_waiting, when given),
// and joined once the run has ended.
struct RunPastNode {
    bool waited = false;   // the run was seen waiting for the lock
    int node_status = -1;  // node's exit status
    ToolRun run;
};
RunPastNode run_past_node(const std::string& cwd, test_support::Peer& node,
                          const std::function<void()>& while_waiting = {});
// The run was seen waiting, the node ended with 0 and so did the run; a
// failure says which did not, with the run's output.
::testing::AssertionResult ran_past_node(const RunPastNode& past);

// In a new session with no controlling terminal.
ToolRun run_tool(const std::string& cwd);
ToolRun run_tool_on_terminal(const std::string& cwd);

// kx_grd10 started in dir in a new session, standard input and output on
// /dev/null, left for the caller to signal and reap: its pid, or -1.
pid_t start_tool(const std::string& dir);
// The size of the file at path once it holds at least size bytes, or 0 once
// the process pid has ended first (it is left to be reaped): watched, never
// waited for a time.
off_t await_file_size(const std::string& path, pid_t pid, off_t size);

}  // namespace tool_test
