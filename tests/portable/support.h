// Fixtures for the tests that run on every host: temporary directories,
// whole-file reads and writes, and peer processes that are this binary run
// again with "--peer NAME ARGS...". Peers and tests signal each other
// through files in a shared directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/core.h"

namespace portable {

// A fresh directory, removed with its content on destruction.
class TempDir {
public:
    TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path file(const std::string& name) const { return path_ / name; }
    // The DOS path of a name inside (the directory itself for "").
    std::string dos(const std::string& name = "") const;

private:
    std::filesystem::path path_;
    test_support::Removal removal_;
};

// The host path as a DOS path: backslashes; on Linux "\tmp\..." from the root.
std::string dos_of(const std::filesystem::path& host);

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

// Creates an empty file: a signal to whoever waits for it.
void touch(const std::filesystem::path& path);
// Waits until the file exists; false after 20 seconds.
bool wait_for(const std::filesystem::path& path);

// Remembers this binary (main calls it with argv[0]).
void set_self(const char* argv0);

// A peer: this binary run as "--peer name args...".
class Peer {
public:
    Peer(const std::string& name, const std::vector<std::string>& args);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool started() const { return started_; }
    // The peer's process id; -1 on Windows, where the test does not need it.
    long pid() const { return pid_; }
    // Waits for the peer to end; its exit status, or -1.
    int join();

private:
    bool started_ = false;
    bool joined_ = false;
    int status_ = -1;
    void* process_ = nullptr;  // HANDLE on Windows
    long pid_ = -1;
};

// Runs a peer to its end; its exit status, or -1.
int run_peer(const std::string& name, const std::vector<std::string>& args);

// Defined by the test files: the peers' bodies, looked up by name.
using PeerBody = int (*)(const std::vector<std::string>& args);
// Registers a peer; used through PORTABLE_PEER.
bool add_peer(const char* name, PeerBody body);
int dispatch_peer(const std::string& name, const std::vector<std::string>& args);

}  // namespace portable

#define PORTABLE_PEER(name)                                                          \
    static int peer_##name(const std::vector<std::string>& args);                    \
    [[maybe_unused]] static const bool peer_##name##_added = portable::add_peer(#name, peer_##name); \
    static int peer_##name(const std::vector<std::string>& args)
