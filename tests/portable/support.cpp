/*
 * Creates scratch directories, reads and writes whole files, and starts this same executable again
 * as a child process. Peer bodies enter a name table through add_peer. The parent's Peer
 * constructor passes the name after "--peer", and dispatch_peer looks it up and runs the body.
 * set_self must run before a Peer is made, since the path it stores is what gets started. Parent
 * and child keep step through touch and wait_for, and join collects the exit status.
 */
#include "tests/portable/support.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves this declaration to the program; the spawn below passes it on so that a peer
// inherits the environment.
extern char** environ;
#endif

namespace portable {

namespace {

std::string g_self;

// The table is a local static because add_peer runs from static initialisers in other source
// files, whose order is not fixed; the first call builds it.
std::map<std::string, PeerBody>& peers() {
    static std::map<std::string, PeerBody> table;
    return table;
}

}  // namespace

// Board paths must fit in 80 characters: on POSIX the scratch directory is
// always a short one in /tmp, whatever TMPDIR says; on Windows it is in the
// user's temporary directory.
static std::filesystem::path scratch_base() {
#ifdef _WIN32
    return std::filesystem::temp_directory_path();
#else
    return "/tmp";
#endif
}

TempDir::TempDir() {
    std::random_device random;
    std::error_code error;
    const std::filesystem::path base = scratch_base();
    for (int attempt = 0; attempt < 1000; ++attempt) {
        // At most eight characters, such as "kx" and "999999", so the name fits a DOS name without
        // an extension.
        const std::filesystem::path path = base / ("kx" + std::to_string(random() % 1000000u));
        // False with no error means the directory already exists, so another number is tried.
        // Removal is set only after a successful creation, so a directory found there is never
        // deleted.
        if (std::filesystem::create_directory(path, error)) {
            path_ = path;
            removal_.set(path_);
            return;
        }
        if (error) break;  // not a name taken: no other name will do better
    }
    ADD_FAILURE() << "cannot make a scratch directory in " << base.string() << ": "
                  << (error ? error.message() : "every name tried is taken");
}

// An empty name is handled apart because path_ / "" would end in a separator.
std::string TempDir::dos(const std::string& name) const { return dos_of(name.empty() ? path_ : path_ / name); }

std::string dos_of(const std::filesystem::path& host) {
    std::string text = host.string();
    for (char& c : text)
        if (c == '/') c = '\\';
    return text;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void touch(const std::filesystem::path& path) { write_file(path, ""); }

bool wait_for(const std::filesystem::path& path) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void set_self(const char* argv0) {
#ifdef _WIN32
    (void)argv0;
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    g_self.assign(path, n);
#else
    std::error_code error;
    // The link gives an absolute path, so peers still start after a change of working directory.
    g_self = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) g_self = argv0;
#endif
}

bool add_peer(const char* name, PeerBody body) {
    peers()[name] = body;
    return true;
}

int dispatch_peer(const std::string& name, const std::vector<std::string>& args) {
    auto it = peers().find(name);
    // An unknown name gives 127, the status shells use for a command not found.
    return it == peers().end() ? 127 : it->second(args);
}

Peer::Peer(const std::string& name, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {g_self, "--peer", name};
    argv.insert(argv.end(), args.begin(), args.end());
#ifdef _WIN32
    // Arguments here never hold quotes or end in a backslash before a quote.
    std::string line;
    for (const std::string& a : argv) line += "\"" + a + "\" ";
    STARTUPINFOA startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info;
    if (CreateProcessA(g_self.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        CloseHandle(info.hThread);
        process_ = info.hProcess;
        started_ = true;
    } else {
        ADD_FAILURE() << "cannot start peer " << name << ": CreateProcess error " << GetLastError();
    }
#else
    std::vector<char*> raw;
    // These pointers refer into argv's strings, so argv must stay unchanged until the spawn
    // returns.
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not through errno.
    const int error = posix_spawn(&pid, g_self.c_str(), nullptr, nullptr, raw.data(), environ);
    if (error == 0) {
        pid_ = pid;
        started_ = true;
    } else {
        ADD_FAILURE() << "cannot start peer " << name << ": " << std::strerror(error);
    }
#endif
}

int Peer::join() {
    if (!started_ || joined_) return status_;
    // Set before waiting, so a process is waited for once and later calls return the stored
    // status.
    joined_ = true;
#ifdef _WIN32
    DWORD code = 0;
    if (WaitForSingleObject(process_, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(process_, &code))
        status_ = static_cast<int>(code);
    else
        ADD_FAILURE() << "cannot wait for a peer: error " << GetLastError();
    CloseHandle(process_);
#else
    int status = 0;
    // A peer ended by a signal fails WIFEXITED, so the status stays -1 and the test fails.
    if (waitpid(static_cast<pid_t>(pid_), &status, 0) == static_cast<pid_t>(pid_) && WIFEXITED(status))
        status_ = WEXITSTATUS(status);
    else
        ADD_FAILURE() << "a peer did not exit normally: wait status " << status;
#endif
    return status_;
}

// Blocks until the peer ends, even when a test returns early.
Peer::~Peer() { join(); }

int run_peer(const std::string& name, const std::vector<std::string>& args) {
    Peer peer(name, args);
    return peer.join();
}

}  // namespace portable
