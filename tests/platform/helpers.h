// Re-running the test binary as a helper program, for what only a whole
// process shows: exit handlers, exit status, teardown, the console.
#pragma once

#include <functional>
#include <string>

namespace platform_test {

struct HelperRun {
    int status;       // exit status, or -1 when the helper died by a signal
    std::string out;  // everything it wrote to standard output
};

// Runs helper `name` (defined in helpers.cpp) in a fresh copy of this
// binary. in_child runs in the forked child just before the exec.
HelperRun run_helper(const std::string& name, const std::string& arg,
                     const std::function<void()>& in_child = {});

// "/tmp/a/b" as the DOS path "C:\tmp\a\b".
std::string dos_of(const std::string& host);

}  // namespace platform_test
