// kx_board set against kx_grd10 on the same change: boards of 32,767 and
// 262,143 users (or the sizes told), one user in seven at level 10, each
// program given them level 20 as a whole process, the user base, the
// journal and the log put back as they were before each run. Both go
// through the one change engine; the set's selection and edit are general
// where kx_grd10's are fixed, and the ratio tells what that costs. Each
// time is the median of the interleaved runs.
// Usage: set_bench [--runs N] [--users N,M,...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_support.h"

extern char** environ;

namespace {

constexpr std::size_t kUserSize = 1024;
constexpr std::size_t kSysdat1Size = 4096;

using bench::write_all;

[[noreturn]] void die(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

void write_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || !write_all(fd, bytes.data(), bytes.size()) || ::close(fd) != 0) die(path);
}

// A user base of `users` records as a node leaves them (prepared: flag
// bits 10 to 79 and the reserved tail clear), one in seven at level 10,
// the others at levels 11 to 16.
std::string user_base(long users) {
    std::string base(static_cast<std::size_t>(users) * kUserSize, '\0');
    for (long n = 1; n <= users; ++n) {
        char* record = &base[static_cast<std::size_t>(n - 1) * kUserSize];
        for (std::size_t i = 0; i < 460; ++i) record[i] = static_cast<char>((n * 31 + static_cast<long>(i) * 7) % 251 + 1);
        const int size = std::snprintf(record, 40, "Caller %07ld", n);
        record[size] = '\0';
        const int level = n % 7 == 0 ? 10 : 10 + static_cast<int>(n % 7);
        record[408] = static_cast<char>(level);
        record[409] = 0;
        record[459] = static_cast<char>(record[459] & 0x03);
    }
    return base;
}

// A whole process in dir, its output to /dev/null: its wall time.
double timed(const std::string& dir, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) die("posix_spawn");
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) die("waitpid");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "set_bench: %s ended with %d\n", args[0].c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        std::exit(1);
    }
    return seconds;
}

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
    for (const long n : sizes) sizes_ok = sizes_ok && n >= 7 && n <= 2097151;
    if (runs < 1 || !sizes_ok) {
        std::fprintf(stderr, "usage: set_bench [--runs N] [--users N,M,... (each 7 to 2097151)]\n");
        return 2;
    }
    for (const long users : sizes) {
        char dir[] = "/tmp/kxsb.XXXXXX";
        if (::mkdtemp(dir) == nullptr) die("mkdtemp");
        const std::string root = dir, board = root + "/bbs", work = root + "/work";
        if (::mkdir(board.c_str(), 0755) != 0 || ::mkdir((board + "/MWORK").c_str(), 0755) != 0 ||
            ::mkdir(work.c_str(), 0755) != 0)
            die(root);
        std::string sysdat1(kSysdat1Size, '\0');
        sysdat1.replace(81, 11, "Bench Board");
        write_file(board + "/SYSDAT1.DAT", sysdat1);
        write_file(work + "/KX_GRD10.CFG", bench::dos_path(board) + "\r\n10\r\n20\r\n");
        const std::string base = user_base(users);
        const std::string users_dat = board + "/MWORK/USERS.DAT";
        const std::vector<std::string> made = {users_dat, work + "/KX_GRD10.UND", work + "/KX_GRD10.LOG",
                                               board + "/KX_BOARD.UND", board + "/KX_BOARD.LOG"};
        // Each run from the same start: the base as it was, no journal, no log.
        const auto fresh = [&] {
            for (const std::string& path : made) ::unlink(path.c_str());
            write_file(users_dat, base);
            ::sync();
        };
        // The same users and the same change given as a general selection
        // (a level range and a name pattern that every name matches): the
        // engine's path for any edit, its journal lines made from the
        // records' bytes.
        std::vector<double> set_seconds, general_seconds, grd10_seconds;
        for (int i = 0; i < runs; ++i) {
            fresh();
            grd10_seconds.push_back(timed(work, {KX_GRD10_PATH}));
            fresh();
            set_seconds.push_back(timed(work, {KX_BOARD_PATH, "set", board, "--level", "10", "--to-level", "20"}));
            fresh();
            general_seconds.push_back(timed(
                work, {KX_BOARD_PATH, "set", board, "--level", "10-10", "--name", "*", "--to-level", "20"}));
        }
        for (const std::string& path : made) ::unlink(path.c_str());
        ::unlink((board + "/SYSDAT1.DAT").c_str());
        ::unlink((work + "/KX_GRD10.CFG").c_str());
        ::rmdir((board + "/MWORK").c_str());
        ::rmdir(board.c_str());
        ::rmdir(work.c_str());
        ::rmdir(root.c_str());
        const double s = bench::median(set_seconds), a = bench::median(general_seconds),
                     g = bench::median(grd10_seconds);
        std::printf("%ld users, %ld changed: kx_grd10 %.3f s; kx_board set --level 10 --to-level 20 %.3f s, "
                    "%.2f x kx_grd10's (target at most 1.10); as a general selection (--level 10-10 --name '*') "
                    "%.3f s, %.2f x\n",
                    users, users / 7, g, s, s / g, a, a / g);
    }
    return 0;
}
