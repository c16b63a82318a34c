// DOS paths on a POSIX file system: drive letters dropped, backslashes
// and slashes as separators, each name found ignoring the case of a..z.

#include "platform/posix/internal.h"

#include <string>

namespace dos::posix {

namespace {

// ================================================================ paths

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool same_ignoring_case(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Looks in directory dir for an entry equal to name[0..n) ignoring the case
// of a..z, as a FAT volume would match it. On a hit the entry's spelling is
// copied over name (same length). Of several candidates the lowest in byte
// order wins, so the answer does not depend on directory order.
bool find_ignoring_case(const char* dir, char* name, std::size_t n) {
    DIR* d = sys_opendir(dir);
    if (d == nullptr) return false;
    char best[NAME_MAX + 1];
    bool found = false;
    while (const dirent* e = sys_readdir(d)) {
        if (std::strlen(e->d_name) != n || !same_ignoring_case(e->d_name, name, n)) continue;
        if (!found || std::memcmp(e->d_name, best, n) < 0) {
            std::memcpy(best, e->d_name, n);
            found = true;
        }
    }
    dos::sys::table.closedir(d);
    if (found) std::memcpy(name, best, n);
    return found;
}

// A path too long for the output counts as one that names nothing. A
// lenient mapping keeps a missing directory as spelled and goes on.
bool map_path(const char* dos_path, char* out, std::size_t out_size, bool lenient) {
    if (dos_path == nullptr || out == nullptr || out_size < 2) {
        fail(dos::ERR_FILE_NOT_FOUND);
        return false;
    }
    // An empty path names no file (it would otherwise be the current directory).
    if (dos_path[0] == '\0') {
        fail(dos::ERR_FILE_NOT_FOUND);
        return false;
    }
    const char* p = dos_path;
    if (is_ascii_alpha(p[0]) && p[1] == ':') p += 2;
    std::size_t len = 0;
    if (is_separator(*p)) out[len++] = '/';
    out[len] = '\0';

    while (*p != '\0') {
        while (is_separator(*p)) ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && !is_separator(*p)) ++p;
        const std::size_t n = static_cast<std::size_t>(p - start);
        const char* rest = p;
        while (is_separator(*rest)) ++rest;
        const bool last = *rest == '\0';

        const std::size_t dir_len = len;
        const bool need_slash = len > 0 && out[len - 1] != '/';
        if (len + (need_slash ? 1 : 0) + n + 1 > out_size) {
            fail(dos::ERR_FILE_NOT_FOUND);
            return false;
        }
        if (need_slash) out[len++] = '/';
        char* name = out + len;
        std::memcpy(name, start, n);
        len += n;
        out[len] = '\0';

        const bool dots = (n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.');
        if (dots) continue;
        struct stat st;
        if (sys_lstat(out, &st) == 0) continue;  // exact name
        if (errno == ENOTDIR) {
            if (lenient) continue;
            fail_errno(ENOTDIR);
            return false;
        }
        if (errno != ENOENT) continue;  // e.g. no search permission: the open reports it

        char dir[PATH_MAX];
        if (dir_len == 0) {
            std::strcpy(dir, ".");
        } else {
            std::memcpy(dir, out, dir_len);
            dir[dir_len] = '\0';
        }
        if (!find_ignoring_case(dir, name, n) && !last && !lenient) {
            fail_errno(ENOENT);
            return false;
        }
    }
    if (len == 0) std::strcpy(out, ".");
    return true;
}

}  // namespace

}  // namespace dos::posix

namespace dos::os {

static_assert(PATH_MAX <= kPathBuffer, "the common code's path buffer holds every system path");
const std::size_t kPathRoom = PATH_MAX;

bool map_path(const char* dos_path, char* out, std::size_t out_size) {
    return posix::map_path(dos_path, out, out_size, false);
}

}  // namespace dos::os

namespace dos {

using namespace dos::posix;

// ================================================================ paths

bool dos_path_of(const char* os_path, char* out, std::size_t out_size) {
    const int n = std::snprintf(out, out_size, "C:%s", os_path);
    if (n < 0 || static_cast<std::size_t>(n) >= out_size) return false;
    for (char* p = out; *p != '\0'; ++p)
        if (*p == '/') *p = '\\';
    return true;
}

bool host_path(const char* dos_path, char* out, std::size_t out_size) {
    return map_path(dos_path, out, out_size, false);
}

// Relative to the current directory, it is made whole.
bool host_name(const char* dos_path, char* out, std::size_t out_size) {
    if (!map_path(dos_path, out, out_size, true)) return false;
    if (out[0] == '/') return true;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return true;
    const char* rest = std::strcmp(out, ".") == 0 ? "" : out;
    std::string whole = std::string(cwd) + (rest[0] != '\0' && std::strcmp(cwd, "/") != 0 ? "/" : "") + rest;
    if (whole.size() >= out_size) return false;
    std::memcpy(out, whole.c_str(), whole.size() + 1);
    return true;
}

int access(const char* path, int mode) {
    char os_path[PATH_MAX];
    if (!map_path(path, os_path, sizeof os_path, false)) return -1;
    int amode = F_OK;
    if (mode & 2) amode |= W_OK;
    if (mode & 4) amode |= R_OK;
    if (sys_access(os_path, amode) == 0) return 0;
    fail_errno(errno);
    return -1;
}

// ================================================================ file identity
// Added for the file copy. Two names lead to one file when stat() of the
// path, which follows links, finds the device and inode of the handle.

int same_file(int handle, const char* path) {
    struct stat open_file;
    if (sys_fstat(handle, &open_file) != 0) {
        fail_errno(errno);
        return -1;
    }
    char os_path[PATH_MAX];
    if (!map_path(path, os_path, sizeof os_path, false)) return last_error() == ERR_FILE_NOT_FOUND ? 0 : -1;
    struct stat named;
    if (sys_stat(os_path, &named) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        fail_errno(errno);
        return -1;
    }
    return (named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino) ? 1 : 0;
}

}  // namespace dos
