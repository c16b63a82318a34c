// How long a search of the name index waits when others crowd the same run
// of slots: checking peers that hold the whole run for a moment again and
// again (as a check's reading of the index does), and finding peers that
// look up and rename names of that run through the library. Each
// finding peer times every call of its own; the longest wait of any, and
// the 99th percentile, are printed against the bound of one second. Each
// number of finders given is a run of its own: by default 2 and 6 finders
// beside the 2 checkers, 4 and 8 peers.
//
// fairness_bench [--seconds N] [--finders N[,N...]] [--checkers N]   (default: 3, 2,6, 2)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include <kxboard/board/hostfiles.h>
#include <kxboard/board/name_index.h>

using namespace kxboard;

namespace {

constexpr std::size_t kSlotSize = 65;

// Names of four bytes that share one home slot (65536 is 15 mod 65521).
std::vector<std::string> one_run_names(std::size_t count) {
    std::vector<std::string> names;
    for (int c2 = 0x21; c2 <= 0xFF && names.size() < count; ++c2) {
        const int rest = 0xB000 - 15 * c2;
        const int c3 = rest / 256, c4 = rest % 256;
        if (c4 == 0 || (c4 >= 'a' && c4 <= 'z') || (c2 >= 'a' && c2 <= 'z')) continue;
        names.push_back(std::string("F") + static_cast<char>(c2) + static_cast<char>(c3) + static_cast<char>(c4));
    }
    return names;
}

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// A checking peer: the run's slots held shared for about 2 ms, then 8 ms
// without, and again, until stopped.
[[noreturn]] void checker(const std::string& path, std::int32_t first, std::int32_t count) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::vector<char> bytes(static_cast<std::size_t>(count) * kSlotSize);
    for (;;) {
        if (bench::lock(fd, static_cast<off_t>(first - 1) * kSlotSize, static_cast<off_t>(bytes.size()), F_RDLCK, true)) {
            const auto start = clock_type::now();
            while (ms_since(start) < 2.0)
                if (::pread(fd, bytes.data(), bytes.size(), static_cast<off_t>(first - 1) * kSlotSize) < 0) break;
            bench::lock(fd, static_cast<off_t>(first - 1) * kSlotSize, static_cast<off_t>(bytes.size()), F_UNLCK);
        }
        ::usleep(8000);
    }
}

// A finding peer: finds, and now and then renames a name back and forth;
// writes its calls' waits (ms) to the pipe when the time is up.
[[noreturn]] void finder(const std::string& dos_index, const std::vector<std::string>& names, int seconds, int seed,
                         int out) {
    USERS_IDX index;
    index.open(dos_index.c_str());
    std::vector<double> waits;
    std::srand(static_cast<unsigned>(seed));
    const auto end = clock_type::now() + std::chrono::seconds(seconds);
    const std::string mine = names[static_cast<std::size_t>(seed) % names.size()];
    std::string other = mine;
    other[0] = 'G';  // another run: the rename adds there and frees a slot of this one
    bool renamed = false;
    while (clock_type::now() < end) {
        const auto start = clock_type::now();
        const bool renaming = std::rand() % 8 == 0;
        if (renaming) {
            renamed = index.rename(renamed ? other.c_str() : mine.c_str(), renamed ? mine.c_str() : other.c_str()) != 0
                          ? !renamed
                          : renamed;
        } else {
            (void)index.find(names[static_cast<std::size_t>(std::rand()) % names.size()].c_str());
        }
        // A rename's wait is told apart by its sign.
        waits.push_back(renaming ? -ms_since(start) : ms_since(start));
    }
    const std::size_t n = waits.size();
    if (::write(out, &n, sizeof n) != sizeof n ||
        ::write(out, waits.data(), n * sizeof(double)) != static_cast<ssize_t>(n * sizeof(double)))
        std::_Exit(1);
    std::_Exit(0);
}

// One run: 0 when it was measured and printed.
int run(int seconds, int finders, int checkers) {
    char dir_template[] = "/tmp/kxfbXXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return 1;
    const std::string dir = dir_template, path = dir + "/USERS.IDX";
    const std::vector<std::string> names = one_run_names(90);
    {
        std::vector<index_name> entries;
        for (std::size_t i = 0; i < names.size(); ++i) entries.push_back({names[i].c_str(), static_cast<std::uint16_t>(i + 1)});
        std::vector<USERSINDEX> table(static_cast<std::size_t>(kIndexSlots));
        build_index_table(entries.data(), static_cast<std::int32_t>(entries.size()), table.data());
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(table.data(), sizeof(USERSINDEX), table.size(), f);
        std::fclose(f);
    }
    const std::int32_t home = name_hash(names[0].c_str()) + 1;
    std::vector<pid_t> checking;
    for (int i = 0; i < checkers; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) checker(path, home, static_cast<std::int32_t>(names.size()) + 8);
        checking.push_back(pid);
    }
    std::vector<std::pair<pid_t, int>> finding;
    for (int i = 0; i < finders; ++i) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return 1;
        const pid_t pid = ::fork();
        if (pid == 0) finder(bench::dos_path(path), names, seconds, i + 1, pipe_fds[1]);
        ::close(pipe_fds[1]);
        finding.emplace_back(pid, pipe_fds[0]);
    }
    std::vector<double> waits;
    for (const auto& [pid, fd] : finding) {
        std::size_t n = 0;
        if (::read(fd, &n, sizeof n) == sizeof n) {
            std::vector<double> some(n);
            std::size_t got = 0;
            while (got < n * sizeof(double)) {
                const ssize_t r = ::read(fd, reinterpret_cast<char*>(some.data()) + got, n * sizeof(double) - got);
                if (r <= 0) break;
                got += static_cast<std::size_t>(r);
            }
            waits.insert(waits.end(), some.begin(), some.end());
        }
        ::close(fd);
        ::waitpid(pid, nullptr, 0);
    }
    for (const pid_t pid : checking) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir);
    if (waits.empty()) return 1;
    double longest_rename = 0, longest_find = 0;
    for (double& w : waits) {
        if (w < 0) longest_rename = std::max(longest_rename, w = -w);
        else longest_find = std::max(longest_find, w);
    }
    std::sort(waits.begin(), waits.end());
    const double longest = waits.back(), p99 = waits[waits.size() * 99 / 100];
    std::printf("name index beside %d checking and %d finding peers on one run of %zu slots, %d s:\n", checkers,
                finders, names.size(), seconds);
    std::printf("  %zu calls; median %.3f ms, 99th percentile %.1f ms, longest %.1f ms: %.2f of the 1 s bound\n",
                waits.size(), waits[waits.size() / 2], p99, longest, longest / 1000.0);
    std::printf("  longest find %.1f ms, longest rename %.1f ms\n", longest_find, longest_rename);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 3, checkers = 2;
    std::vector<int> finder_counts = {2, 6};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--checkers") == 0) checkers = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--finders") == 0) {
            finder_counts.clear();
            for (const char* p = argv[i + 1]; *p != '\0';) {
                char* end = nullptr;
                const long n = std::strtol(p, &end, 10);
                if (end == p || n < 1) return 2;
                finder_counts.push_back(static_cast<int>(n));
                p = *end == ',' ? end + 1 : end;
            }
        }
    }
    for (const int finders : finder_counts)
        if (run(seconds, finders, checkers) != 0) return 1;
    return 0;
}
