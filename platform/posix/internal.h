// What the POSIX services share among themselves: the error numbers and
// the restarting system calls; the stream object and the common services
// come from platform/common/os.h. Only platform/posix/ includes it.
#pragma once

#include "platform/common/os.h"
#include <kxboard/platform/dos.h>
#include "platform/syscalls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <type_traits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) >= 8, "region locks and the sharing marker need 64-bit offsets");

namespace kxboard::dos::posix {

using dos::Stream;
using namespace kxboard::dos::common;

// Calls a system call again for as long as a signal interrupts it. errno
// is cleared first, so that a null result that is no failure (readdir at
// the end of a directory) is not taken for an interrupted one.
template <typename Result>
bool failed(Result rc) {
    if constexpr (std::is_pointer_v<Result>) return rc == nullptr;
    else return rc == -1;
}

template <typename Call, typename... Args>
auto restarting(Call call, Args... args) {
    for (;;) {
        errno = 0;
        auto rc = call(args...);
        if (!failed(rc) || errno != EINTR) return rc;
    }
}

// The few helpers every POSIX service needs, with internal linkage: each
// file has its own copy, and none is a symbol of the library.
namespace {

// The DOS error number of an errno value; the value is kept as the system's
// reason for the failure.
inline int dos_error_of(int e) {
    note_os_error(e);
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return dos::ERR_FILE_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return dos::ERR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return dos::ERR_ACCESS_DENIED;
    case EBADF:
        return dos::ERR_INVALID_HANDLE;
    case EEXIST:
        return dos::ERR_FILE_EXISTS;
    default:
        return dos::ERR_GENERAL_FAILURE;
    }
}

inline void fail_errno(int e) { fail(dos_error_of(e)); }

// Every POSIX call of the backend goes through dos::sys::table, so that
// tests can break one. EINTR is retried here and in the transfers only.
// close() is not retried (Linux frees the fd even on EINTR, so a retry
// could close a reused handle); F_SETLK/F_OFD_SETLK never wait, so
// retrying cannot block.
inline int sys_open(const char* path, int flags) {
    return restarting(dos::sys::table.open, path, flags | O_CLOEXEC, 0666);
}

// 0, or the errno of a failed close (EINTR counts as closed).
inline int sys_close(int fd) {
    if (dos::sys::table.close(fd) == 0 || errno == EINTR) return 0;
    return errno;
}

inline int sys_fcntl_lock(int fd, int cmd, struct flock* fl) { return restarting(dos::sys::table.fcntl_lock, fd, cmd, fl); }
inline int sys_ftruncate(int fd, off_t size) { return restarting(dos::sys::table.ftruncate, fd, size); }
inline int sys_fallocate(int fd, int mode, off_t offset, off_t length) {
    return restarting(dos::sys::table.fallocate, fd, mode, offset, length);
}
inline int sys_fstat(int fd, struct stat* st) { return restarting(dos::sys::table.fstat, fd, st); }
inline int sys_lstat(const char* path, struct stat* st) { return restarting(dos::sys::table.lstat, path, st); }
inline int sys_stat(const char* path, struct stat* st) { return restarting(dos::sys::table.stat, path, st); }
inline int sys_access(const char* path, int mode) { return restarting(dos::sys::table.access, path, mode); }
inline int sys_unlink(const char* path) { return restarting(dos::sys::table.unlink, path); }
inline off_t sys_lseek(int fd, off_t offset, int whence) { return restarting(dos::sys::table.lseek, fd, offset, whence); }
inline int sys_fcntl_getfl(int fd) { return restarting(dos::sys::table.fcntl_getfl, fd); }
inline int sys_futimens(int fd, const struct timespec* times) { return restarting(dos::sys::table.futimens, fd, times); }
inline DIR* sys_opendir(const char* path) { return restarting(dos::sys::table.opendir, path); }
inline struct dirent* sys_readdir(DIR* dir) { return restarting(dos::sys::table.readdir, dir); }

// A lock of [start, start + length) of the given type, from the file's start.
inline struct flock lock_request(short type, off_t start, off_t length) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = length;
    return fl;
}

// The lock call ofd_command (F_OFD_SETLK or F_OFD_GETLK) on *fl, or its
// classic form on the same request where the mount refuses OFD locks
// (EINVAL, as CIFS does). -1 with errno set.
inline int sys_lock_call(int fd, int ofd_command, struct flock* fl) {
    const struct flock asked = *fl;
    int rc = sys_fcntl_lock(fd, ofd_command, fl);
    if (rc == -1 && errno == EINVAL) {
        *fl = asked;
        rc = sys_fcntl_lock(fd, ofd_command == F_OFD_GETLK ? F_GETLK : F_SETLK, fl);
    }
    return rc;
}

// All n bytes to the descriptor at its position.
inline bool write_all(int fd, const void* buffer, std::size_t n) {
    int err = 0;
    return os::write_at(fd, buffer, n, -1, &err) == n;
}

}  // namespace

}  // namespace kxboard::dos::posix
