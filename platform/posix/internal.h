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

// 0 for a call that freed what it was given, or its errno (EINTR counts as
// freed).
inline int freed(int rc) { return rc == 0 || errno == EINTR ? 0 : errno; }

// Every POSIX call of the backend goes through dos::sys::table, so that
// tests can break one: sys_entry for each entry of the list
// (platform/posix/syscall_list.h) but the transfers, which streams.cpp
// makes. EINTR is retried here and in the transfers only. A freeing call
// (close) is not retried (Linux frees the fd even on EINTR, so a retry
// could close a reused handle) and gives 0 or its errno; F_SETLK and
// F_OFD_SETLK never wait, so retrying a lock call cannot block.
#define KX_SYS_WRAPPER(entry, name, kind, fills, result, parameters, arguments, call)                                   \
    KX_SYS_WRAPPER_##kind(entry, result, parameters, arguments)
#define KX_SYS_WRAPPER_restarting(entry, result, parameters, arguments)                                                 \
    inline result sys_##entry parameters { return restarting(dos::sys::table.entry, KX_SYSCALL_ARGUMENTS arguments); }
#define KX_SYS_WRAPPER_lock KX_SYS_WRAPPER_restarting
#define KX_SYS_WRAPPER_freeing(entry, result, parameters, arguments)                                                    \
    inline int sys_##entry parameters {                                                                                 \
        static_assert(std::is_same_v<result, int>, "a freeing call gives 0 or -1");                                     \
        return freed(dos::sys::table.entry arguments);                                                                  \
    }
#define KX_SYS_WRAPPER_transfer(...)
KX_SYSCALLS(KX_SYS_WRAPPER)
#undef KX_SYS_WRAPPER_transfer
#undef KX_SYS_WRAPPER_freeing
#undef KX_SYS_WRAPPER_lock
#undef KX_SYS_WRAPPER_restarting
#undef KX_SYS_WRAPPER

// Every descriptor of the backend is closed on exec; a file it creates
// gets 0666 less the umask.
inline int sys_open(const char* path, int flags) { return sys_open(AT_FDCWD, path, flags | O_CLOEXEC, 0666, 0); }
inline int sys_openat(int dir, const char* path, int flags) { return sys_open(dir, path, flags | O_CLOEXEC, 0666, 0); }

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

// ---------------------------------------------------------------- held directories (held.cpp)
// The board's directories, each found once and held open (hold_directory):
// every later open or lookup of a path beneath one is made through its
// handle, never by the path again, and follows no symbolic link on the way.

// The system path of a DOS path beneath a held directory, its names found
// in the held handle ignoring case; false when the path is beneath none.
// Where it is, *ok tells whether the mapping worked (the error set when not).
bool map_beneath(const char* dos_path, char* out, std::size_t out_size, bool lenient, bool* ok);

// For a system path that map_beneath() made: the held handle and the rest
// of the path below it (no leading slash); false for any other path.
bool held_dir_of(const char* os_path, int* dir, const char** rest);

// Opens rest beneath dir following no symbolic link and never leaving dir:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or where the kernel
// lacks it a walk of openat with O_NOFOLLOW a name at a time. -1 with errno.
int open_beneath(int dir, const char* rest, int flags, mode_t mode);

// The directory that holds rest's last name, opened beneath dir as above
// (a descriptor to close), and that name in *last; -1 with errno.
int parent_beneath(int dir, const char* rest, const char** last);

// The handle hold_directory() took of the DOS directory, or -1.
int held_handle(const char* dos_dir);

}  // namespace kxboard::dos::posix
