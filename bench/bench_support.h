// Small pieces the benchmarks share: a process's peak memory, the median
// of the timed runs, the region lock a floor takes, a host path as the
// toolkit's DOS path, a whole write, and a program run as a whole process
// and measured; a list of numbers given as an option.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// "32767,262143" as its numbers; empty when the text is not such a list.
inline std::vector<long> number_list(const char* text) {
    std::vector<long> numbers;
    for (const char* p = text;;) {
        char* end = nullptr;
        const long n = std::strtol(p, &end, 10);
        if (end == p || (*end != ',' && *end != '\0')) return {};
        numbers.push_back(n);
        if (*end == '\0') return numbers;
        p = end + 1;
    }
}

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

// All of size bytes written to fd, however many writes it takes.
inline bool write_all(int fd, const void* bytes, std::size_t size) {
    const char* at = static_cast<const char*>(bytes);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

struct measured {
    double seconds;
    long peak_kib;  // ru_maxrss of the process
    int status;     // its exit status; -1 when it did not exit
};

// args[0] run as a whole process, its standard output to the file out (its
// standard error too with errors_too): wall time from fork to its end, and
// its own peak memory.
inline measured run_measured(const std::vector<std::string>& args, const std::string& out, bool errors_too = false) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int sink = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(sink, 1);
        if (errors_too) ::dup2(sink, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int raw = 0;
    struct rusage usage = {};
    ::wait4(pid, &raw, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, usage.ru_maxrss, WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
}

}  // namespace bench
