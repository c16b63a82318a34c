// The system calls under the POSIX services, one line each:
// X(entry, name, result, (parameters), the real call). The table of
// platform/syscalls.h, its real calls and the fault suite's entries and
// names are all made from this list. Only platform code and tests include it.
#pragma once

// fallocate is Linux's; elsewhere its entry fails as a call the system lacks.
#if defined(__linux__)
#define KX_FALLOCATE(fd, mode, offset, length) ::fallocate(fd, mode, offset, length)
#else
#define KX_FALLOCATE(fd, mode, offset, length) ((void)(fd), (void)(mode), (void)(offset), (void)(length), errno = ENOSYS, -1)
#endif

// fcntl is variadic: its two entries take the argument their commands need.
#define KX_SYSCALLS(X)                                                                                           \
    X(open, "open", int, (const char* path, int flags, mode_t mode), ::open(path, flags, mode))                  \
    X(close, "close", int, (int fd), ::close(fd))                                                                \
    X(pread, "pread", ssize_t, (int fd, void* buffer, size_t n, off_t offset), ::pread(fd, buffer, n, offset))   \
    X(pwrite, "pwrite", ssize_t, (int fd, const void* buffer, size_t n, off_t offset),                           \
      ::pwrite(fd, buffer, n, offset))                                                                           \
    X(write, "write", ssize_t, (int fd, const void* buffer, size_t n), ::write(fd, buffer, n))                   \
    X(lseek, "lseek", off_t, (int fd, off_t offset, int whence), ::lseek(fd, offset, whence))                    \
    X(ftruncate, "ftruncate", int, (int fd, off_t size), ::ftruncate(fd, size))                                  \
    X(fallocate, "fallocate", int, (int fd, int mode, off_t offset, off_t length),                               \
      KX_FALLOCATE(fd, mode, offset, length))                                                                    \
    X(fstat, "fstat", int, (int fd, struct stat* st), ::fstat(fd, st))                                           \
    X(lstat, "lstat", int, (const char* path, struct stat* st), ::lstat(path, st))                               \
    X(stat, "stat", int, (const char* path, struct stat* st), ::stat(path, st)) /* follows links */              \
    X(access, "access", int, (const char* path, int mode), ::access(path, mode))                                 \
    X(unlink, "unlink", int, (const char* path), ::unlink(path))                                                 \
    /* F_SETLK, F_GETLK and their OFD forms */                                                                   \
    X(fcntl_lock, "fcntl(lock)", int, (int fd, int command, struct flock* lock), ::fcntl(fd, command, lock))     \
    X(fcntl_getfl, "fcntl(F_GETFL)", int, (int fd), ::fcntl(fd, F_GETFL))                                        \
    X(futimens, "futimens", int, (int fd, const struct timespec* times), ::futimens(fd, times))                  \
    X(opendir, "opendir", DIR*, (const char* path), ::opendir(path))                                             \
    X(readdir, "readdir", struct dirent*, (DIR* dir), ::readdir(dir))                                            \
    X(closedir, "closedir", int, (DIR* dir), ::closedir(dir))
