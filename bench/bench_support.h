// Small pieces the benchmarks share: a process's peak memory and the
// median of the timed runs.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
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

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace bench
