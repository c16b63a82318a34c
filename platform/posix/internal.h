// What the POSIX services share among themselves: the error numbers, the
// restarting system calls and the helpers one service lends another; the
// stream object and the common services come from platform/common/os.h.
// Only platform/posix/ includes it.
#pragma once

#include "platform/common/os.h"
#include "platform/dos.h"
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

namespace dos::posix {

using dos::Stream;
using namespace dos::common;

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

// system.cpp
int dos_error_of(int e);
void fail_errno(int e);
int sys_open(const char* path, int flags);
int sys_close(int fd);
int sys_fcntl_lock(int fd, int cmd, struct flock* fl);
int sys_ftruncate(int fd, off_t size);
int sys_fstat(int fd, struct stat* st);
int sys_lstat(const char* path, struct stat* st);
int sys_stat(const char* path, struct stat* st);
int sys_access(const char* path, int mode);
off_t sys_lseek(int fd, off_t offset, int whence);
int sys_fcntl_getfl(int fd);
int sys_futimens(int fd, const struct timespec* times);
DIR* sys_opendir(const char* path);
struct dirent* sys_readdir(DIR* dir);
bool write_all(int fd, const void* buffer, std::size_t n);
void sys_sleep(unsigned ms);

// paths.cpp
bool map_path(const char* dos_path, char* out, std::size_t out_size, bool lenient);

// sharing.cpp
bool someone_denies_write(int fd);
int take_marker(int fd);

// console.cpp
void console_flush();

}  // namespace dos::posix
