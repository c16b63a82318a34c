// Put before the C library in a run of kx_grd10 (LD_PRELOAD) by the level
// benchmark: counts the run's fdatasync calls into the file named by
// KX_BENCH_SYNC_COUNT at exit, and with KX_BENCH_SYNCS=skip makes them
// return at once, for the same run's time without its syncs.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {
long g_syncs = 0;

struct report_at_exit {
    ~report_at_exit() {
        const char* path = std::getenv("KX_BENCH_SYNC_COUNT");
        if (path == nullptr) return;
        if (std::FILE* out = std::fopen(path, "w")) {
            std::fprintf(out, "%ld\n", g_syncs);
            std::fclose(out);
        }
    }
} g_report;
}  // namespace

extern "C" int fdatasync(int fd) {
    ++g_syncs;
    const char* mode = std::getenv("KX_BENCH_SYNCS");
    if (mode != nullptr && mode[0] == 's') return 0;
    using call = int (*)(int);
    static const call real = reinterpret_cast<call>(dlsym(RTLD_NEXT, "fdatasync"));
    return real(fd);
}
