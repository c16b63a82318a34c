// Small fixtures shared by the POSIX tests: temporary directories,
// whole-file reads and writes, and peer processes to hold or fight for
// locks: forked from the test, or this binary run again as a helper.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "tests/support/core.h"

namespace test_support {

// How a scratch directory's own name is spelled. capitals: "KXT" and six
// of A-Z and 0-9, as a record file's upper-cased DOS path asks for it, so
// that finding it lists no directory but / (for "TMP"): the system calls of
// a lookup beneath it do not depend on what else is in /tmp.
enum class Spelling { mixed, capitals };

// A fresh directory under /tmp, removed with its content on destruction.
class TempDir {
public:
    explicit TempDir(Spelling spelling = Spelling::mixed);

    const std::string& path() const { return path_; }
    // Host path of a name inside the directory ("a/b" allowed).
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // The directory as a DOS path: "C:" and backslashes, no final backslash.
    std::string dos() const;

private:
    std::string path_;
    Removal removal_;
};

// "/tmp/a/b" as the DOS path "C:\tmp\a\b".
std::string dos_of(const std::string& host);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
void make_dir(const std::string& path);

// Whether the file system under dir grants a write lease on a file nobody
// else has open, which is how a clean-up shows a file it made free to
// remove: where it does not, every file it made stays.
bool leases_granted(const std::string& dir);

// A region lock request for fcntl: type (F_RDLCK, F_WRLCK or F_UNLCK) on
// [start, start + length) from the start of the file, a length of 0
// reaching to its end; every other field zero.
struct flock lock_region(short type, off_t start = 0, off_t length = 0);

// A peer process forked from the test. Its body gets a Peer to talk back
// through; the test side waits for its signals. No sleeps: each step is a
// byte on a pipe.
class Peer {
public:
    // Runs body in a child process; the child exits with body's result.
    explicit Peer(std::function<int(Peer&)> body);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // In the child: tell the parent something happened / wait for a go.
    void signal(char c = '!');
    char wait_go();

    // In the parent.
    char wait_signal();      // blocks until the child signals; 0 on EOF
    void go(char c = '!');   // releases the child's wait_go()
    int join();              // waits for the child; its exit status, or -1
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int to_child_[2] = {-1, -1};
    int to_parent_[2] = {-1, -1};
};

// A forked peer that takes something of its own (a lock, an open file) and
// keeps it until release(). take runs in the child and returns how to let
// go, or an empty function when it could not take it.
class PeerHold {
public:
    explicit PeerHold(const std::function<std::function<void()>()>& take);
    bool held() const { return held_; }
    void release();  // returns once the peer has let go and ended

private:
    Peer peer_;
    bool held_ = false;
    bool released_ = false;
};

// A helper: this binary run again, its standard output read to the end.
// The binary's helpers are looked up by helper_requested() before the tests
// start.
struct HelperRun {
    int status;       // exit status, or -1 when the helper died by a signal
    std::string out;  // everything it wrote to standard output
};

// Runs helper `name` with `arg` in a fresh copy of this binary. in_child
// runs in the forked child just before the exec.
HelperRun run_helper(const std::string& name, const std::string& arg,
                     const std::function<void()>& in_child = {});

// In a copy started by run_helper: true, with the helper's name and arg.
bool helper_requested(std::string& name, std::string& arg);

}  // namespace test_support
