/*
 * Runs a scenario's body in a forked child and judges what it left on disk. run() builds a new
 * board under root, snapshots it, forks, and in the child redirects standard output to a pipe,
 * installs the counting system call table and optionally arms one injection. The parent collects
 * output, exit status, call counts and a second snapshot. clean_runs() uses run() without
 * injection to obtain the reference states, and violations() compares a faulty run with them:
 * success must equal the clean run, while failure may leave old, new or in-between records.
 */
#include "tests/faults/harness.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <kxboard/platform/dos.h>
#include "tests/support/support.h"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's: frees what its quarantine holds back.
extern "C" void __sanitizer_purge_allocator();
#endif

using namespace kxboard;

namespace faults {

namespace {

// Keys are paths with root and one separator cut off, so root must not end in a slash:
// "/tmp/b/MWORK/X" under "/tmp/b" becomes "MWORK/X". Directories themselves are not recorded, so
// an empty one goes unnoticed.
Files snapshot(const std::string& root) {
    Files files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        const std::string path = entry.path().string();
        files[path.substr(root.size() + 1)] = test_support::read_file(path);
    }
    return files;
}

void no_pause(unsigned) {}

int g_step_limit = -1;  // in the child: steps the body may take; -1 all
int g_steps = 0;

// Reads until every write end of the pipe is closed. An interrupted read is tried again; another
// error ends the loop with the text gathered so far.
std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    return text;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }


}  // namespace

// With limit 2 the counter passes at 0 and 1, and the third call returns false. A negative limit
// short-circuits, leaving the counter alone.
bool step() { return g_step_limit < 0 || g_steps++ < g_step_limit; }

// A failure to prepare the directory, pipe or child returns early with status still -1, which
// violations() reports like a crash.
Outcome run(const Scenario& scenario, const Injection* injection, const std::string& root, int step_limit) {
    Outcome outcome;
    std::error_code error;
    std::filesystem::remove_all(root, error);
    std::filesystem::create_directories(root, error);
    if (error) return outcome;
    scenario.setup(root);
    outcome.before = snapshot(root);
    // The mapping must exist before the fork; one first made in the child would be invisible here,
    // and fired() and counts() would have nothing to read.
    share();
    int out[2];
    if (::pipe(out) != 0) return outcome;
    // Text still buffered in stdio would be copied into the child and could come out a second
    // time, in the captured output.
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // What this process freed earlier, snapshots of past runs, would be
    // copied into every child and scanned at its exit for leaks.
    __sanitizer_purge_allocator();
#endif
    const pid_t pid = ::fork();
    if (pid < 0) return outcome;
    if (pid == 0) {
        ::close(out[0]);
        // Leaves without running exit handlers inherited from the parent. Status 120 is outside
        // the default failure statuses, so a failed preparation shows up as an unexpected status.
        if (::dup2(out[1], 1) < 0 || ::chdir(root.c_str()) != 0) ::_exit(120);
        ::close(out[1]);
        dos::set_delay_hook(no_pause);
        g_step_limit = step_limit;
        // Must come before arm(), because install() disarms and zeroes the counts. Redirection and
        // chdir are already done, so they are neither counted nor broken.
        install();
        if (injection != nullptr) arm(*injection);
        dos::exit(scenario.body());
    }
    ::close(out[1]);
    // Reading to the end comes before waitpid: a child that fills the pipe would block in write
    // and never exit. The parent's own write end must be closed first, or end of file would not
    // arrive.
    outcome.out = read_all(out[0]);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return outcome;
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    outcome.fired = fired();
    outcome.counts = counts();
    outcome.after = snapshot(root);
    // Only the later snapshot is normalized; before keeps its raw bytes, and violations() compares
    // the two when a run fails.
    if (scenario.normalize) scenario.normalize(outcome.after);
    return outcome;
}

Reference clean_runs(const Scenario& scenario, const std::string& root) {
    Reference reference;
    reference.clean = run(scenario, nullptr, root);
    // For 3 steps this runs limits 1 and 2; with 0 or 1 step there is no in-between state.
    for (int limit = 1; limit < scenario.steps; ++limit) reference.between.push_back(run(scenario, nullptr, root, limit).after);
    return reference;
}

std::vector<std::string> violations(const Scenario& scenario, const Injection& injection, const Reference& reference,
                                    const Outcome& faulty) {
    const Outcome& clean = reference.clean;
    std::vector<std::string> found;
    if (faulty.status < 0) {
        found.push_back("the process did not exit normally");
        return found;
    }
    // Faults that a retry or a continuation hides, and any failure of a
    // call that is only a hint (fallocate's reservation of room): the
    // result must not change.
    auto hidden = [](Entry entry, Fault fault) {
        return entry == Entry::fallocate || fault == Fault::eintr || fault == Fault::short_transfer ||
               fault == Fault::lock_refused;
    };
    // A pair is transparent only if both its faults are: a short transfer followed by EIO may
    // legitimately fail.
    const bool transparent = hidden(injection.entry, injection.fault) &&
                             (!injection.paired || hidden(injection.then_entry, injection.then_fault));
    const bool succeeded = faulty.status == 0;
    if (transparent && !succeeded) found.push_back("a retried call or a refused hint changed the result: status " + std::to_string(faulty.status) + ", output \"" + faulty.out + "\"");
    if (succeeded && faulty.after != clean.after) {
        std::string which;
        for (const auto& [path, bytes] : clean.after) {
            const auto other = faulty.after.find(path);
            if (other == faulty.after.end()) which += " " + path + " (missing)";
            else if (other->second != bytes) which += " " + path;
        }
        for (const auto& [path, bytes] : faulty.after)
            if (clean.after.count(path) == 0) which += " " + path + " (extra)";
        found.push_back("reported success, but these files differ from a clean run:" + which);
    }
    if (succeeded && faulty.out != clean.out) found.push_back("reported success, but the output differs: \"" + faulty.out + "\"");
    if (succeeded) return found;

    if (std::ranges::find(scenario.failure_statuses, faulty.status) == scenario.failure_statuses.end())
        found.push_back("unexpected status " + std::to_string(faulty.status));
    // Silence is accepted for failure statuses other than 1; status 1 must come with one of the
    // scenario's messages.
    bool known_message = faulty.out.empty() && faulty.status != 1;
    for (const std::string& m : scenario.messages) known_message = known_message || starts_with(faulty.out, m);
    if (!known_message) found.push_back("unexpected output \"" + faulty.out + "\"");

    // Walks the files that existed beforehand, so a file newly created by a failed run is not
    // examined here.
    for (const auto& [path, old_bytes] : faulty.before) {
        const auto now = faulty.after.find(path);
        if (now == faulty.after.end()) {
            found.push_back(path + " was removed");
            continue;
        }
        const std::string& bytes = now->second;
        if (bytes.size() < old_bytes.size()) found.push_back(path + " was truncated");
        const auto records = scenario.record_files.find(path);
        const auto done = clean.after.find(path);
        // Whole files first: one left as it was or as the clean run left
        // it holds only old or new records.
        if (records != scenario.record_files.end() && done != clean.after.end() && bytes != old_bytes &&
            bytes != done->second) {
            // Must be greater than zero, since it is also the stride of the loop below.
            const std::size_t size = records->second;
            // A record beyond the old end may also be one of zeros, put
            // there by an extension before its own write.
            auto holds = [size](std::string_view file, std::size_t at, std::string_view record) {
                // With 4096-byte records and an 8192-byte file, offset 4096 is compared with the
                // file's bytes, whereas offset 8192 lies past the end and passes only if zero
                // throughout.
                if (at + size <= file.size()) return file.compare(at, size, record) == 0;
                return record.find_first_not_of('\0') == std::string_view::npos;
            };
            // Or as an earlier step of the body left it.
            auto between = [&](std::string_view record, std::size_t at) {
                for (const Files& files : reference.between) {
                    const auto file = files.find(path);
                    if (file != files.end() && holds(file->second, at, record)) return true;
                }
                return false;
            };
            const std::string_view now_view = bytes;
            // Records are judged one by one, so old and new ones may be mixed within a file. A
            // trailing piece shorter than a record is not compared.
            for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
                const std::string_view record = now_view.substr(at, size);
                if (!holds(old_bytes, at, record) && !holds(done->second, at, record) && !between(record, at))
                    found.push_back(path + ": record " + std::to_string(at / size + 1) + " is neither old nor new");
            }
        }
        for (const std::string& log : scenario.appended_files)
            if (log == path && !starts_with(bytes, old_bytes)) found.push_back(path + " lost earlier text");
    }
    if (scenario.check_failure) scenario.check_failure(clean, faulty, found);
    return found;
}

}  // namespace faults
