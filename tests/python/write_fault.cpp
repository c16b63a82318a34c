// Preloaded into a Python process that uses the module: once KX_WRITE_FAULT
// ("NAME:N") is set, the first N writes to files whose path ends in NAME go
// through and every later one fails with EIO, as a failing disk makes them.
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

using pwrite_call = ssize_t (*)(int, const void*, size_t, off_t);
using write_call = ssize_t (*)(int, const void*, size_t);

long g_writes_left = -1;  // -1: not read yet
const char* g_name = nullptr;

bool faulted_file(int fd) {
    if (g_writes_left == -1) {
        const char* fault = getenv("KX_WRITE_FAULT");
        const char* colon = fault != nullptr ? strrchr(fault, ':') : nullptr;
        if (colon == nullptr) {
            g_writes_left = -2;  // no fault asked for
        } else {
            static char name[256];
            snprintf(name, sizeof name, "%.*s", static_cast<int>(colon - fault), fault);
            g_name = name;
            g_writes_left = atol(colon + 1);
        }
    }
    if (g_writes_left == -2) return false;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const size_t length = strlen(g_name);
    return static_cast<size_t>(n) >= length && strcmp(path + n - length, g_name) == 0;
}

// False when this write is to fail.
bool passes(int fd) {
    if (!faulted_file(fd)) return true;
    if (g_writes_left == 0) {
        errno = EIO;
        return false;
    }
    --g_writes_left;
    return true;
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    static const auto real = reinterpret_cast<pwrite_call>(dlsym(RTLD_NEXT, "pwrite"));
    return passes(fd) ? real(fd, buffer, count, offset) : -1;
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    static const auto real = reinterpret_cast<pwrite_call>(dlsym(RTLD_NEXT, "pwrite64"));
    return passes(fd) ? real(fd, buffer, count, offset) : -1;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
    static const auto real = reinterpret_cast<write_call>(dlsym(RTLD_NEXT, "write"));
    return passes(fd) ? real(fd, buffer, count) : -1;
}
