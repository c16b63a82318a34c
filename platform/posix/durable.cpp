// The calls that put writes on the disk in order, and those a write that
// must not be cut in two needs: commit, rename, the removal of a file of
// our own, and the stop requests held off.

#include "platform/posix/internal.h"

#include <csignal>
#include <string>

namespace kxboard::dos {

using namespace kxboard::dos::posix;

namespace {

long g_commits = 0;
sigset_t g_before_hold;
bool g_held = false;

int failure() {
    fail_errno(errno);
    return -1;
}

}  // namespace

int commit(int handle) {
    ++g_commits;
    return sys_fdatasync(handle) == 0 ? 0 : failure();
}

long commits() { return g_commits; }

int commit_directory_of(const char* path) {
    char os_path[PATH_MAX];
    if (!os::map_path(path, os_path, sizeof os_path)) return -1;
    const std::string whole = os_path;
    const std::size_t slash = whole.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : whole.substr(0, slash);
    const int fd = sys_open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return failure();
    ++g_commits;
    const bool committed = sys_fdatasync(fd) == 0;
    const int error = errno;
    sys_close(fd);
    if (committed) return 0;
    errno = error;
    return failure();
}

int rename_file(const char* from, const char* to) {
    char from_path[PATH_MAX], to_path[PATH_MAX];
    if (!os::map_path(from, from_path, sizeof from_path) || !os::map_path(to, to_path, sizeof to_path)) return -1;
    return sys_rename(from_path, to_path) == 0 ? 0 : failure();
}

int remove_own_file(const char* path) {
    char os_path[PATH_MAX];
    if (!os::map_path(path, os_path, sizeof os_path)) return -1;
    return sys_unlink(os_path) == 0 ? 0 : failure();
}

void hold_stops() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
    g_held = sys_sigprocmask(SIG_BLOCK, &stops, &g_before_hold) == 0;
}

void let_stops_in() {
    if (g_held) sys_sigprocmask(SIG_SETMASK, &g_before_hold, nullptr);
    g_held = false;
}

}  // namespace kxboard::dos
