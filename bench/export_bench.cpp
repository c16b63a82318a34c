// kx_board export of boards of 32,767 and 262,143 users (or the sizes
// told), each as a whole process writing a new file, against a floor that
// reads the same user base and writes the same base64: base64 -w0 of
// USERS.DAT into a file. Each time is the median of the interleaved runs;
// each program's peak memory (ru_maxrss, from wait4) is the largest of its
// runs. The export streams a block of the base and one output buffer at a
// time, so its peak memory must stay the same however many users there are.
// Usage: export_bench [--runs N] [--users N,M,...]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

constexpr std::size_t kUserSize = 1024;
constexpr std::size_t kSysdat1Size = 4096;

using bench::measured;
using bench::write_all;

// SYSDAT1.DAT and a user base of `users` records, every byte of each drawn
// from its number (the names among them, some bytes above 7Fh), written a
// part at a time.
bool make_board(const std::string& dir, long users) {
    if (::mkdir((dir + "/MWORK").c_str(), 0755) != 0) return false;
    std::string sysdat1(kSysdat1Size, '\0');
    sysdat1.replace(81, 11, "Bench Board");
    int fd = ::open((dir + "/SYSDAT1.DAT").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0 || !write_all(fd, sysdat1.data(), sysdat1.size()) || ::close(fd) != 0) return false;
    fd = ::open((dir + "/MWORK/USERS.DAT").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return false;
    std::vector<char> part;
    for (long n = 1; n <= users; ++n) {
        char record[kUserSize];
        for (std::size_t i = 0; i < kUserSize; ++i) record[i] = static_cast<char>((n * 31 + static_cast<long>(i) * 7) % 251 + 1);
        const int size = std::snprintf(record, 40, "Caller %07ld \x82\x9A", n);
        record[size] = '\0';
        part.insert(part.end(), record, record + kUserSize);
        if (part.size() >= (1u << 20) || n == users) {
            if (!write_all(fd, part.data(), part.size())) return false;
            part.clear();
        }
    }
    return ::close(fd) == 0;
}

// A whole process, its standard output and error to /dev/null, after the
// file it makes is removed: wall time from fork to its end, and its own
// peak memory.
measured run(const std::vector<std::string>& args, const std::string& made) {
    ::unlink(made.c_str());
    return bench::run_measured(args, "/dev/null", true);
}

// The floor's process: base64 -w0 of the user base into out, through sh so
// that out is the shell's new file.
std::vector<std::string> floor_args(const std::string& users_dat, const std::string& out) {
    return {"/bin/sh", "-c", "exec base64 -w0 \"$0\" > \"$1\"", users_dat, out};
}

struct board_figures {
    long users;
    std::vector<double> export_seconds, floor_seconds;
    long export_peak = 0, floor_peak = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::vector<long> sizes = {32767, 262143};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::atoi(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--users") == 0) {
            sizes = bench::number_list(argv[i + 1]);
        }
    }
    bool sizes_ok = !sizes.empty();
    for (const long n : sizes) sizes_ok = sizes_ok && n >= 1 && n <= 2097151;
    if (runs < 1 || !sizes_ok) {
        std::fprintf(stderr, "usage: export_bench [--runs N] [--users N,M,... (each 1 to 2097151)]\n");
        return 2;
    }
    std::vector<board_figures> boards;
    for (const long users : sizes) {
        char dir[] = "/tmp/kxeb.XXXXXX";
        if (::mkdtemp(dir) == nullptr || !make_board(dir, users)) {
            std::fprintf(stderr, "export_bench: cannot make the board under /tmp\n");
            return 1;
        }
        const std::string board = dir, out = board + "/out", users_dat = board + "/MWORK/USERS.DAT";
        const auto remove_board = [&] {
            ::unlink(out.c_str());
            ::unlink(users_dat.c_str());
            ::unlink((board + "/SYSDAT1.DAT").c_str());
            ::rmdir((board + "/MWORK").c_str());
            ::rmdir(board.c_str());
        };
        board_figures figures{users, {}, {}};
        for (int i = 0; i < runs; ++i) {
            const measured exported = run({KX_BOARD_PATH, "export", board, "--output", out}, out);
            const measured floor = run(floor_args(users_dat, out), out);
            if (exported.status != 0 || floor.status != 0) {
                std::fprintf(stderr, "export_bench: a run failed (export %d, floor %d)\n", exported.status, floor.status);
                remove_board();
                return 1;
            }
            figures.export_seconds.push_back(exported.seconds);
            figures.floor_seconds.push_back(floor.seconds);
            figures.export_peak = std::max(figures.export_peak, exported.peak_kib);
            figures.floor_peak = std::max(figures.floor_peak, floor.peak_kib);
        }
        struct stat st = {};
        ::stat(out.c_str(), &st);
        remove_board();
        const double e = bench::median(figures.export_seconds), f = bench::median(figures.floor_seconds);
        std::printf("%ld users (export %.1f MB): kx_board export --output %.3f s, %ld KiB peak; "
                    "floor base64 -w0 %.3f s, %ld KiB peak; time %.2f x the floor\n",
                    users, static_cast<double>(st.st_size) / 1e6, e, figures.export_peak, f, figures.floor_peak,
                    e / f);
        boards.push_back(figures);
    }
    const board_figures& least = boards.front();
    const board_figures& most = boards.back();
    if (boards.size() > 1)
        std::printf("peak memory at %ld users over that at %ld: %.2f (flat: 1.00; the users grew %.1f x)\n", most.users,
                    least.users, static_cast<double>(most.export_peak) / static_cast<double>(least.export_peak),
                    static_cast<double>(most.users) / static_cast<double>(least.users));
    return 0;
}
