// Runs one operation in a child process on a fresh board, once to learn
// the system calls on its path and the state it leaves, then once for each
// fault that can be put into one of those calls; checks what every faulty
// run left behind against the state before and the state of the clean run.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/faults/inject.h"

namespace faults {

using Files = std::map<std::string, std::string>;  // relative path -> content

struct Scenario {
    std::string name;
    std::function<void(const std::string& root)> setup;  // builds the board under root
    std::function<int()> body;  // in the child, with root as current directory; its result is the status
    // Files whose content is fixed-size records, by relative path, and their record size.
    std::map<std::string, std::size_t> record_files;
    // Files that only ever grow at their end (logs).
    std::vector<std::string> appended_files;
    // Statuses that report a failure, and the messages that may come with it.
    std::vector<int> failure_statuses = {1};
    std::vector<std::string> messages = {"Unable to open: ", "Unable to read: ", "Unable to write: "};
    // Steps of the body that change the same record one after another (it
    // calls step() before each): a failure between two of them leaves that
    // record as an earlier step made it. 0: each record changes once.
    int steps = 0;
    // Makes what a run left comparable with another run's, e.g. by masking
    // the times it wrote; applied to every snapshot after a run.
    std::function<void(Files& files)> normalize;
    // Files, by relative path, and the bytes the clean run must leave in them.
    std::map<std::string, std::string> clean_files;
    // Further rules for a run that reported a failure; adds what it finds.
    std::function<void(const struct Outcome& clean, const struct Outcome& faulty, std::vector<std::string>& found)>
        check_failure;
};

struct Outcome {
    int status = -1;  // -1 when the child did not exit normally
    std::string out;
    bool fired = false;
    std::vector<int> counts;
    Files before, after;
};

// Runs the scenario with the injection (or with none) on a board made anew
// in root, a directory that the runs to be compared share, since files may
// hold the board's own path. With a step limit, the body stops (with
// status 0) before its step number limit + 1.
Outcome run(const Scenario& scenario, const Injection* injection, const std::string& root, int step_limit = -1);

// In the body, before each step: false when the run's step limit is
// reached, and the body is to return 0 at once.
bool step();

// What a clean run leaves, and what it leaves when stopped after each of
// the scenario's steps but the last.
struct Reference {
    Outcome clean;
    std::vector<Files> between;
};
Reference clean_runs(const Scenario& scenario, const std::string& root);

// The faults found in a faulty run, compared with the clean one; empty when
// the run kept every rule.
std::vector<std::string> violations(const Scenario& scenario, const Injection& injection, const Reference& reference,
                                    const Outcome& faulty);

}  // namespace faults
