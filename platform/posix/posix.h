// What the POSIX services share among themselves: the stream object, the
// error numbers, the restarting system calls and the helpers one service
// lends another. Only platform/posix/ includes it.
#pragma once

#include "platform/common/host.h"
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
namespace dos {

// An open file as the callers see it. Binary streams keep only a position;
// text streams also hold a read buffer and a write buffer.
class Stream {
public:
    Stream* prev = nullptr;  // registry links
    Stream* next = nullptr;
    int fd = -1;
    bool open = false;
    bool text = false;
    bool readable = false;
    bool writable = false;
    bool append = false;     // every write goes to the end of the file
    bool at_eof = false;
    bool error = false;      // a write of buffered text failed; kept until the close reports it
    std::int64_t pos = 0;    // file offset of the next byte to transfer (text: after the read buffer)
    unsigned char* rbuf = nullptr;  // text only
    std::size_t rlen = 0;
    std::size_t rpos = 0;
    unsigned char* wbuf = nullptr;  // text only
    std::size_t wlen = 0;
};

}  // namespace dos

namespace dos::posix {

using dos::Stream;
using common::fold;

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
void fail(int dos_error);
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
std::size_t read_at(int fd, void* buffer, std::size_t n, std::int64_t offset, int* err);
std::size_t write_at(int fd, const void* buffer, std::size_t n, std::int64_t offset, int* err);
bool write_all(int fd, const void* buffer, std::size_t n);
void sys_sleep(unsigned ms);
extern int g_error;

// paths.cpp
bool map_path(const char* dos_path, char* out, std::size_t out_size);

// sharing.cpp
bool someone_denies_write(int fd);
int take_marker(int fd);

// streams.cpp
Stream* stream_of_handle(int fd);
bool flush_text(Stream* s);
int close_all();

// console.cpp
void console_flush();

}  // namespace dos::posix
