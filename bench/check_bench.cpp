// kx_board check of a full board, 65535 users and a full index of 65521
// slots, as a whole process, against a whole process that only reads both
// files (the floor a check cannot beat: it must read every byte of them).
// Usage: check_bench [--runs N]
#include <fcntl.h>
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
#include <kxboard/board/name_index.h>
#include <kxboard/records/index.h>
#include <kxboard/records/users.h>

using namespace kxboard;

namespace {

constexpr std::int32_t kUsers = 65535;

bool write_all(const std::string& path, const void* bytes, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool done = ::write(fd, bytes, size) == static_cast<ssize_t>(size);
    return ::close(fd) == 0 && done;
}

bool make_board(const std::string& dir) {
    if (::mkdir((dir + "/MWORK").c_str(), 0755) != 0) return false;
    std::vector<unsigned char> sysdat(4096, 0);
    std::vector<USERSDATA> base(kUsers);
    std::vector<std::string> names(kUsers);
    std::vector<index_name> entries(kUsers);
    std::memset(base.data(), 0, base.size() * sizeof(USERSDATA));
    for (std::int32_t i = 0; i < kUsers; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Caller %05ld", static_cast<long>(i + 1));
        names[i] = name;
        std::memcpy(base[i].user_name, name, std::strlen(name));
        base[i].security_level = static_cast<std::int16_t>(10 + i % 5);
        entries[i] = {names[i].c_str(), static_cast<std::uint16_t>(i + 1)};
    }
    std::vector<USERSINDEX> table(kIndexSlots);
    const std::int32_t placed = build_index_table(entries.data(), kUsers, table.data());
    std::printf("board: %ld users, %ld of them in a full index of %ld slots\n", static_cast<long>(kUsers),
                static_cast<long>(placed), static_cast<long>(kIndexSlots));
    std::vector<unsigned char> whoson(8 * 4096, 0);
    return write_all(dir + "/SYSDAT1.DAT", sysdat.data(), sysdat.size()) &&
           write_all(dir + "/MWORK/USERS.DAT", base.data(), base.size() * sizeof(USERSDATA)) &&
           write_all(dir + "/MWORK/USERS.IDX", table.data(), table.size() * sizeof(USERSINDEX)) &&
           write_all(dir + "/MWORK/WHOSON.DAT", whoson.data(), whoson.size());
}

// A whole process: wall time from fork to its end; its status in status.
double run(const std::vector<std::string>& args, int& status) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int raw = 0;
    ::waitpid(pid, &raw, 0);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The floor's process: reads both files to their ends, 1 MiB at a time.
int read_both(const char* dir) {
    std::vector<char> buffer(1 << 20);
    long total = 0;
    for (const char* name : {"/MWORK/USERS.DAT", "/MWORK/USERS.IDX"}) {
        const int fd = ::open((std::string(dir) + name).c_str(), O_RDONLY);
        if (fd < 0) return 1;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += n;
        ::close(fd);
    }
    return total > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--read-both") == 0) return read_both(argv[2]);
    int runs = 7;
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::atoi(argv[2]);
    char dir[] = "/tmp/kxcb.XXXXXX";
    if (::mkdtemp(dir) == nullptr || !make_board(dir)) {
        std::fprintf(stderr, "check_bench: cannot make the board under /tmp\n");
        return 1;
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 1;
    std::vector<double> check, floor;
    int check_status = 0, floor_status = 0;
    for (int i = 0; i < runs; ++i) {
        check.push_back(run({KX_BOARD_PATH, "check", dir}, check_status));
        floor.push_back(run({self, "--read-both", dir}, floor_status));
    }
    if (std::getenv("KX_KEEP_BOARD") == nullptr) std::system((std::string("rm -rf ") + dir).c_str());
    else std::printf("board kept in %s\n", dir);
    if (floor_status != 0 || check_status != 1) {  // the 14 users the full index cannot hold are problems
        std::fprintf(stderr, "check_bench: check ended %d, the floor %d\n", check_status, floor_status);
        return 1;
    }
    const double c = bench::median(check), f = bench::median(floor);
    std::printf("kx_board check:          %8.1f ms (median of %d)\n", c * 1000, runs);
    std::printf("read both files (floor): %8.1f ms\n", f * 1000);
    std::printf("ratio check / floor:     %8.2f (at most 2.00 asked)\n", c / f);
    return 0;
}
