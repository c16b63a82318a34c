// The system calls under the POSIX services, one line each. The table of
// platform/syscalls.h, its real calls, the services' sys_ wrappers
// (platform/posix/internal.h) and the fault suite's entries, names and
// counting wrappers are all made from this list. Only platform code and
// tests include it.
#pragma once

#include <cstdint>
#include <sys/types.h>

namespace kxboard::dos::sys {

// How the POSIX services make a call, and so how a fault can break it.
enum class Kind {
    restarting,  // made again for as long as a signal interrupts it
    freeing,     // frees what it is given even when it fails, so never made again; gives 0 or its errno
    transfer,    // moves the bytes its third parameter counts: the streams' transfers make it again when
                 // interrupted and continue a short move (no sys_ wrapper); a fault can shorten it
    lock,        // sets or tests a lock: restarting, as no request made waits; a fault can refuse one
};

}  // namespace kxboard::dos::sys

// The arguments of a line, without their parentheses.
#define KX_SYSCALL_ARGUMENTS(...) __VA_ARGS__

// fallocate is Linux's; elsewhere its entry fails as a call the system lacks.
#if defined(__linux__)
#define KX_FALLOCATE(fd, mode, offset, length) ::fallocate(fd, mode, offset, length)
#else
#define KX_FALLOCATE(fd, mode, offset, length) ((void)(fd), (void)(mode), (void)(offset), (void)(length), errno = ENOSYS, -1)
#endif

// The open of the list's first entry: openat2 where resolve flags are asked for (Linux 5.6 and later), else
// openat. A system without openat2 fails such a call with ENOSYS.
namespace kxboard::dos::sys {
int open_file(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve);
}  // namespace kxboard::dos::sys
#define KX_OPENAT2(dir, path, flags, mode, resolve) kxboard::dos::sys::open_file(dir, path, flags, mode, resolve)

// X(entry, name, kind, fills, result, (parameters), (arguments), the real call):
// the kind says how the services make the call and how a fault can break it;
// fills, whether it can fail for want of room on the disk (ENOSPC). fcntl is
// variadic: its two entries take the argument their commands need.
#define KX_SYSCALLS(X)                                                                                              \
    /* openat, or openat2 with the resolve flags given (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where the kernel */ \
    /* has no openat2, that call fails with ENOSYS and the services walk the path with openat instead */            \
    X(open, "open", restarting, true, int, (int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve), \
      (dir, path, flags, mode, resolve), KX_OPENAT2(dir, path, flags, mode, resolve))                               \
    X(close, "close", freeing, false, int, (int fd), (fd), ::close(fd))                                             \
    X(pread, "pread", transfer, false, ssize_t, (int fd, void* buffer, size_t n, off_t offset),                     \
      (fd, buffer, n, offset), ::pread(fd, buffer, n, offset))                                                      \
    X(pwrite, "pwrite", transfer, true, ssize_t, (int fd, const void* buffer, size_t n, off_t offset),              \
      (fd, buffer, n, offset), ::pwrite(fd, buffer, n, offset))                                                     \
    X(write, "write", transfer, true, ssize_t, (int fd, const void* buffer, size_t n), (fd, buffer, n),             \
      ::write(fd, buffer, n))                                                                                       \
    X(lseek, "lseek", restarting, false, off_t, (int fd, off_t offset, int whence), (fd, offset, whence),           \
      ::lseek(fd, offset, whence))                                                                                  \
    X(ftruncate, "ftruncate", restarting, true, int, (int fd, off_t size), (fd, size), ::ftruncate(fd, size))       \
    X(fallocate, "fallocate", restarting, true, int, (int fd, int mode, off_t offset, off_t length),                \
      (fd, mode, offset, length), KX_FALLOCATE(fd, mode, offset, length))                                           \
    X(fstat, "fstat", restarting, false, int, (int fd, struct stat* st), (fd, st), ::fstat(fd, st))                 \
    X(fstatat, "fstatat", restarting, false, int, (int dir, const char* path, struct stat* st, int flags),          \
      (dir, path, st, flags), ::fstatat(dir, path, st, flags))                                                      \
    X(lstat, "lstat", restarting, false, int, (const char* path, struct stat* st), (path, st), ::lstat(path, st))   \
    X(stat, "stat", restarting, false, int, (const char* path, struct stat* st), (path, st),                        \
      ::stat(path, st)) /* follows links */                                                                         \
    X(readlinkat, "readlinkat", restarting, false, ssize_t, (int dir, const char* path, char* buffer, size_t n),   \
      (dir, path, buffer, n), ::readlinkat(dir, path, buffer, n))                                                   \
    X(access, "access", restarting, false, int, (const char* path, int mode), (path, mode), ::access(path, mode))   \
    X(faccessat, "faccessat", restarting, false, int, (int dir, const char* path, int mode, int flags),            \
      (dir, path, mode, flags), ::faccessat(dir, path, mode, flags))                                                \
    X(unlink, "unlink", restarting, false, int, (const char* path), (path), ::unlink(path))                         \
    X(readlink, "readlink", restarting, false, ssize_t, (const char* path, char* out, size_t size),                  \
      (path, out, size), ::readlink(path, out, size))                                                               \
    /* F_SETLK, F_GETLK and their OFD forms */                                                                      \
    X(fcntl_lock, "fcntl(lock)", lock, false, int, (int fd, int command, struct flock* lock), (fd, command, lock),  \
      ::fcntl(fd, command, lock))                                                                                   \
    X(fcntl_getfl, "fcntl(F_GETFL)", restarting, false, int, (int fd), (fd), ::fcntl(fd, F_GETFL))                  \
    X(futimens, "futimens", restarting, false, int, (int fd, const struct timespec* times), (fd, times),            \
      ::futimens(fd, times))                                                                                        \
    X(fdopendir, "fdopendir", restarting, false, DIR*, (int fd), (fd), ::fdopendir(fd))                             \
    X(opendir, "opendir", restarting, false, DIR*, (const char* path), (path), ::opendir(path))                     \
    X(readdir, "readdir", restarting, false, struct dirent*, (DIR* dir), (dir), ::readdir(dir))                     \
    X(closedir, "closedir", freeing, false, int, (DIR* dir), (dir), ::closedir(dir))                                \
    X(rename, "rename", restarting, true, int, (const char* from, const char* to), (from, to), ::rename(from, to))   \
    X(fdatasync, "fdatasync", restarting, true, int, (int fd), (fd), ::fdatasync(fd))                               \
    /* F_SETLEASE and F_GETLEASE */                                                                                 \
    X(fcntl_lease, "fcntl(lease)", restarting, false, int, (int fd, int command, int type), (fd, command, type),    \
      ::fcntl(fd, command, type))                                                                                   \
    X(sigprocmask, "sigprocmask", restarting, false, int, (int how, const sigset_t* set, sigset_t* before),         \
      (how, set, before), ::sigprocmask(how, set, before))                                                          \
    X(sigpending, "sigpending", restarting, false, int, (sigset_t* set), (set), ::sigpending(set))                  \
    X(sigtimedwait, "sigtimedwait", restarting, false, int,                                                         \
      (const sigset_t* set, siginfo_t* info, const struct timespec* timeout), (set, info, timeout),                 \
      ::sigtimedwait(set, info, timeout))
