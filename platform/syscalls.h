// The system calls under the DOS services, as one table of function
// pointers. The layer calls POSIX only through it, so a test can put a
// failing or slow call in place of one entry and see the fault handled.
// Only platform code and tests include this header.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace dos::sys {

struct Table {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*close)(int fd);
    ssize_t (*pread)(int fd, void* buffer, size_t n, off_t offset);
    ssize_t (*pwrite)(int fd, const void* buffer, size_t n, off_t offset);
    ssize_t (*write)(int fd, const void* buffer, size_t n);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*ftruncate)(int fd, off_t size);
    int (*fstat)(int fd, struct stat* st);
    int (*lstat)(const char* path, struct stat* st);
    int (*stat)(const char* path, struct stat* st);  // follows links
    int (*access)(const char* path, int mode);
    int (*fcntl_lock)(int fd, int command, struct flock* lock);  // F_SETLK, F_GETLK and their OFD forms
    int (*fcntl_getfl)(int fd);
    int (*futimens)(int fd, const struct timespec times[2]);
    DIR* (*opendir)(const char* path);
    struct dirent* (*readdir)(DIR* dir);
    int (*closedir)(DIR* dir);
};

// The table in use, and the real calls it starts with.
extern Table table;
extern const Table real;

// Puts the real calls back when it goes out of scope.
struct Restore {
    Restore() = default;
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    ~Restore() { table = real; }
};

}  // namespace dos::sys
