// Runs of the built kx_grd10 (and of this test binary as a helper) in a
// child process: working directory set, standard input /dev/null, standard
// output captured through a pipe.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tool_test {

struct ToolRun {
    int status = -1;     // exit status; -1 when it did not exit normally
    std::string out;     // everything written to standard output
    std::string screen;  // everything written to the terminal (run_on_terminal only)
};

// In a new session with no controlling terminal.
ToolRun run_tool(const std::string& cwd);
// The same, with in_child run in the tool's process just before the exec
// (to set limits or signal dispositions the tool inherits).
ToolRun run_tool(const std::string& cwd, const std::function<void()>& in_child);

// With a pseudo-terminal as the controlling terminal; its output is read
// from the master side until the child is gone.
ToolRun run_tool_on_terminal(const std::string& cwd);

// The console's rendering of textcolor(c) for c = 0..15, taken from this
// binary re-run as a helper on a pseudo-terminal.
std::vector<std::string> colour_sequences();

}  // namespace tool_test
