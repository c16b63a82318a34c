// Small pieces the benchmarks share: a process's peak memory, the median
// of the timed runs, the region lock a floor takes, and a host path as the
// toolkit's DOS path.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// VmHWM of a process, in KiB; -1 when it cannot be read.
inline long peak_of(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    std::FILE* status = std::fopen(path.c_str(), "r");
    if (!status) return -1;
    long kb = -1;
    char line[256];
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    std::fclose(status);
    return kb;
}

// An open-file-description lock of [at, at + length); with wait, waited
// for as the tool waits for a node's lock, else never waiting.
inline bool lock(int fd, off_t at, off_t length, short type, bool wait = false) {
    struct flock region;
    std::memset(&region, 0, sizeof region);
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = at;
    region.l_len = length;
    return ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &region) == 0;
}

// An absolute host path as a DOS path on drive C:, the host's root.
inline std::string dos_path(const std::string& host) {
    std::string text = "C:" + host;
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace bench
