// Put before the C library in a run of kx_grd10 (LD_PRELOAD) by the level
// benchmark: counts the run's fdatasync calls, and beside them its reads
// (read and pread) and its lock calls (fcntl's F_SETLK, F_SETLKW,
// F_OFD_SETLK and F_OFD_SETLKW), into the file named by
// KX_BENCH_SYNC_COUNT at exit ("SYNCS READS LOCKS"), and with
// KX_BENCH_SYNCS=skip makes the syncs return at once, for the same run's
// time without its syncs.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
long g_syncs = 0, g_reads = 0, g_locks = 0;

struct report_at_exit {
    ~report_at_exit() {
        const char* path = std::getenv("KX_BENCH_SYNC_COUNT");
        if (path == nullptr) return;
        if (std::FILE* out = std::fopen(path, "w")) {
            std::fprintf(out, "%ld %ld %ld\n", g_syncs, g_reads, g_locks);
            std::fclose(out);
        }
    }
} g_report;

template <typename Call>
Call next(const char* name) {
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fdatasync(int fd) {
    ++g_syncs;
    const char* mode = std::getenv("KX_BENCH_SYNCS");
    if (mode != nullptr && mode[0] == 's') return 0;
    using call = int (*)(int);
    static const call real = next<call>("fdatasync");
    return real(fd);
}

extern "C" ssize_t read(int fd, void* buffer, size_t n) {
    ++g_reads;
    using call = ssize_t (*)(int, void*, size_t);
    static const call real = next<call>("read");
    return real(fd, buffer, n);
}

extern "C" ssize_t pread(int fd, void* buffer, size_t n, off_t offset) {
    ++g_reads;
    using call = ssize_t (*)(int, void*, size_t, off_t);
    static const call real = next<call>("pread");
    return real(fd, buffer, n, offset);
}

extern "C" int fcntl(int fd, int command, ...) {
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK || command == F_OFD_SETLKW) ++g_locks;
    using call = int (*)(int, int, ...);
    static const call real = next<call>("fcntl");
    return real(fd, command, argument);
}
