// Preloaded into a Python process that uses the module: once KX_WRITE_FAULT
// ("NAME:N", or "NAME:N:ERROR") is set, the first N writes to files whose
// path ends in NAME go through and every later one fails with ERROR (EIO,
// ENOSPC or EDQUOT; EIO when none is given), as a failing or a full disk
// makes them.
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

long g_writes_left = -1;  // -1: not read yet; -2: no fault asked for
const char* g_name = nullptr;
int g_errno = EIO;

struct named_error {
    const char* name;
    int value;
};
const named_error kErrors[] = {{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}};

// NAME:N or NAME:N:ERROR; false for anything else, which asks for no fault.
bool read_fault(const char* fault) {
    static char text[512];
    if (fault == nullptr || snprintf(text, sizeof text, "%s", fault) >= static_cast<int>(sizeof text)) return false;
    char* colon = strrchr(text, ':');
    if (colon == nullptr) return false;
    const char* last = colon + 1;
    if (*last < '0' || *last > '9') {  // an error's name
        bool known = false;
        for (const named_error& error : kErrors)
            if (strcmp(last, error.name) == 0) g_errno = error.value, known = true;
        if (!known) return false;
        *colon = '\0';
        colon = strrchr(text, ':');
        if (colon == nullptr) return false;
    }
    char* end = nullptr;
    g_writes_left = strtol(colon + 1, &end, 10);
    if (*end != '\0' || g_writes_left < 0) return false;
    *colon = '\0';
    g_name = text;
    return true;
}

bool faulted_file(int fd) {
    if (g_writes_left == -1) {
        const char* fault = getenv("KX_WRITE_FAULT");
        if (!read_fault(fault)) {
            g_writes_left = -2;  // before the message, whose own write comes here
            if (fault != nullptr) fprintf(stderr, "write_fault: KX_WRITE_FAULT is not NAME:N or NAME:N:ERROR\n");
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
        errno = g_errno;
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
