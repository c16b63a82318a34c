// kx_board check of a full board, 65535 users and a full index of 65521
// slots, as a whole process, against a whole process that only reads both
// files (the floor a check cannot beat: it must read every byte of them),
// under a shared lock on each as the check must. The floor reads in the
// check's own blocks of 256 KiB, and in blocks of 1 MiB; the ratio is to
// the faster of the two.
// Usage: check_bench [--runs N]
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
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

// The bytes of the parts kx_board check reads its files in.
constexpr std::size_t kCheckPart = 256 * 1024;

// The floor's process: reads both files to their ends under a shared lock
// on each, in blocks of whole records of at most block bytes, into one
// buffer that is never zero-filled.
int read_both(const char* dir, std::size_t block) {
    if (block < sizeof(USERSDATA)) return 1;
    const std::unique_ptr<char[]> buffer(new char[block]);
    long total = 0;
    for (const auto& [name, size] : {std::pair<const char*, std::size_t>{"/MWORK/USERS.DAT", sizeof(USERSDATA)},
                                     {"/MWORK/USERS.IDX", sizeof(USERSINDEX)}}) {
        const int fd = ::open((std::string(dir) + name).c_str(), O_RDONLY);
        if (fd < 0 || !bench::lock(fd, 0, 0, F_RDLCK)) return 1;
        const std::size_t part = block / size * size;
        ssize_t n = 0;
        while ((n = ::read(fd, buffer.get(), part)) > 0) total += n;
        ::close(fd);
        if (n < 0) return 1;
    }
    return total > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--read-both") == 0)
        return read_both(argv[2], std::strtoul(argv[3], nullptr, 10));
    int runs = 7;
    if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::atoi(argv[2]);
    char dir[] = "/tmp/kxcb.XXXXXX";
    if (::mkdtemp(dir) == nullptr || !make_board(dir)) {
        std::fprintf(stderr, "check_bench: cannot make the board under /tmp\n");
        return 1;
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 1;
    std::vector<double> check, floor, floor_mib;
    int check_status = 0, floor_status = 0, floor_mib_status = 0;
    for (int i = 0; i < runs; ++i) {
        check.push_back(run({KX_BOARD_PATH, "check", dir}, check_status));
        floor.push_back(run({self, "--read-both", dir, std::to_string(kCheckPart)}, floor_status));
        floor_mib.push_back(run({self, "--read-both", dir, std::to_string(1 << 20)}, floor_mib_status));
    }
    if (std::getenv("KX_KEEP_BOARD") == nullptr) std::system((std::string("rm -rf ") + dir).c_str());
    else std::printf("board kept in %s\n", dir);
    if (floor_status != 0 || floor_mib_status != 0 || check_status != 1) {  // the 14 users the full index cannot hold are problems
        std::fprintf(stderr, "check_bench: check ended %d, the floors %d and %d\n", check_status, floor_status,
                     floor_mib_status);
        return 1;
    }
    const double c = bench::median(check), f = bench::median(floor), f_mib = bench::median(floor_mib);
    std::printf("kx_board check:                 %8.1f ms (medians of %d interleaved runs)\n", c * 1000, runs);
    std::printf("read both files, 256 KiB reads: %8.1f ms\n", f * 1000);
    std::printf("read both files, 1 MiB reads:   %8.1f ms\n", f_mib * 1000);
    std::printf("ratio check / faster floor:     %8.2f (at most 2.00 asked)\n", c / std::min(f, f_mib));
    return 0;
}
