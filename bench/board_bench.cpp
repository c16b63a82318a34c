// Times two board operations against floors of their own, each a minimal
// loop of plain POSIX calls doing the same locked transfers:
//   user_number: lookups of every name of an index holding 30000 names;
//     the floor hashes the name, and per probe locks the slot, preads its
//     65 bytes, unlocks it and compares, up to the match.
//   adjust_conference_counts: one conference over 32767 users; the floor
//     locks each counter record, preads it, pwrites it changed, unlocks it.
// Peak memory is the high-water mark of this process after a board a tenth
// the size and after the whole one: the operations add nothing to it for
// more names or users.
//
// board_bench [--runs N] [--names N] [--users N]   (default: 5 runs, 30000 names, 32767 users)
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include <kxboard/board/counters.h>
#include <kxboard/board/name_index.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kAllowed = 1.25;
constexpr std::size_t kSlot = 65;
constexpr std::size_t kCounter = 13;
constexpr std::int16_t kConferences = 10;
constexpr std::int16_t kConference = 7;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "board_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

using bench::lock;

template <typename Pass>
double seconds_of(Pass pass) {
    const auto start = Clock::now();
    pass();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Names of two words of letters drawn from the number, as varied as real
// names, so that the index holds runs of the usual length.
std::string name_of(int i) {
    std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u + 12345;
    auto word = [&x](int length) {
        std::string w;
        for (int k = 0; k < length; ++k) {
            x = x * 1103515245u + 12345;
            w += static_cast<char>((k == 0 ? 'A' : 'a') + (x >> 16) % 26);
        }
        return w;
    };
    return word(4 + i % 5) + " " + word(5 + i % 7) + std::to_string(i % 10);
}

int fold(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }

// ---------------------------------------------------------------- floors

// One lookup: the number, or -1.
int floor_lookup(int fd, const char* name) {
    std::int32_t h = 0;
    for (const char* p = name; *p; ++p) h = (h * 256 + fold(static_cast<unsigned char>(*p))) % 65521;
    std::int32_t s = h + 1;
    unsigned char slot[kSlot];
    for (int probe = 0; probe < 65521; ++probe, s = s == 65521 ? 1 : s + 1) {
        const off_t at = static_cast<off_t>(s - 1) * kSlot;
        if (!lock(fd, at, kSlot, F_WRLCK)) die("lock");
        if (::pread(fd, slot, kSlot, at) != static_cast<ssize_t>(kSlot)) die("pread");
        if (!lock(fd, at, kSlot, F_UNLCK)) die("unlock");
        if (slot[0] == 0) return -1;
        std::size_t i = 0;
        while (i < 61 && fold(slot[i]) == fold(static_cast<unsigned char>(name[i])) && slot[i] != 0) ++i;
        if (i < 61 && slot[i] == 0 && name[i] == 0) return slot[61] | slot[62] << 8;
    }
    return -1;
}

long floor_lookups(const std::string& path, int names) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) die("open " + path);
    long found = 0;
    for (int i = 1; i <= names; ++i) found += floor_lookup(fd, name_of(i).c_str()) == i;
    ::close(fd);
    return found;
}

void floor_conference(const std::string& users_path, const std::string& spm_path) {
    struct stat info;
    if (::stat(users_path.c_str(), &info) != 0) die("stat");
    const long users = info.st_size / 1024;
    const int fd = ::open(spm_path.c_str(), O_RDWR);
    if (fd < 0) die("open " + spm_path);
    unsigned char r[kCounter];
    for (long u = 1; u <= users; ++u) {
        const off_t at = static_cast<off_t>((u - 1) * kConferences + kConference - 1) * kCounter;
        if (!lock(fd, at, kCounter, F_WRLCK)) die("lock");
        if (::pread(fd, r, kCounter, at) != static_cast<ssize_t>(kCounter)) die("pread");
        int count = static_cast<std::int16_t>(r[8] | r[9] << 8) + 1;
        count = std::clamp(count, 0, 32767);
        r[8] = static_cast<unsigned char>(count & 0xFF);
        r[9] = static_cast<unsigned char>(count >> 8);
        r[12] &= 0x03;
        if (::pwrite(fd, r, kCounter, at) != static_cast<ssize_t>(kCounter)) die("pwrite");
        if (!lock(fd, at, kCounter, F_UNLCK)) die("unlock");
    }
    ::close(fd);
}

// ---------------------------------------------------------------- set-up

void make_sized(const std::string& path, off_t size) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) die("create " + path);
    ::close(fd);
}

struct Measured {
    double lookup_floor, lookup_tool, counts_floor, counts_tool;
    long peak_kb;
};

// A board of `names` index entries and `user_count` users in a fresh
// directory; one untimed run, then `runs` timed ones.
Measured measure(int names, int user_count, int runs) {
    char pattern[] = "/tmp/kxbbXXXXXX";
    if (!::mkdtemp(pattern)) die("mkdtemp");
    const std::string dir = pattern;
    std::filesystem::create_directories(dir + "/MWORK");
    std::string dos = "C:" + dir + "/";
    std::replace(dos.begin(), dos.end(), '/', '\\');
    std::strcpy(SYSPATH, dos.c_str());

    const std::string idx_path = dir + "/MWORK/USERS.IDX";
    const std::string users_path = dir + "/MWORK/USERS.DAT";
    const std::string spm_path = dir + "/MWORK/USERS.SPM";
    make_sized(dir + "/SYSDAT1.DAT", 4096);
    make_sized(dir + "/MWORK/MCONF.DAT", kConferences * 1024);
    make_sized(users_path, static_cast<off_t>(user_count) * 1024);
    make_sized(spm_path, static_cast<off_t>(user_count) * kConferences * kCounter);
    if (!toolkit_startup()) die("start-up");
    if (mconf_count != kConferences || share_installed != 1) die("start-up");
    for (int i = 1; i <= names; ++i)
        if (usersidx.add(name_of(i).c_str(), i) == 0) die("add");

    std::vector<double> lookup_floor, lookup_tool, counts_floor, counts_tool;
    for (int run = 0; run <= runs; ++run) {
        long found = 0;
        const double lf = seconds_of([&] {
            if (floor_lookups(idx_path, names) != names) die("floor lookups");
        });
        const double lt = seconds_of([&] {
            for (int i = 1; i <= names; ++i) found += user_number(name_of(i).c_str()) == static_cast<std::int16_t>(i);
        });
        if (found != names) die("user_number lookups");
        const double cf = seconds_of([&] { floor_conference(users_path, spm_path); });
        const double ct = seconds_of([&] { adjust_conference_counts(kConference, 1); });
        if (run == 0) continue;  // brings in the code and buffers of every pass
        lookup_floor.push_back(lf), lookup_tool.push_back(lt), counts_floor.push_back(cf), counts_tool.push_back(ct);
    }

    // Each run raised every user's count in the conference by one in each pass.
    const int fd = ::open(spm_path.c_str(), O_RDONLY);
    unsigned char b[2];
    const off_t at = static_cast<off_t>((user_count - 1) * kConferences + kConference - 1) * kCounter + 8;
    if (fd < 0 || ::pread(fd, b, 2, at) != 2 || (b[0] | b[1] << 8) != 2 * (runs + 1)) die("counts");
    ::close(fd);
    users.close(), usersspm.close(), usersspf.close(), usersidx.close(), aliasidx.close();
    std::filesystem::remove_all(dir);
    return {bench::median(lookup_floor), bench::median(lookup_tool), bench::median(counts_floor),
            bench::median(counts_tool), bench::peak_of(::getpid())};
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5, names = 30000, user_count = 32767;
    for (int i = 1; i + 1 < argc; i += 2) {
        const int value = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--runs") == 0) runs = value;
        else if (std::strcmp(argv[i], "--names") == 0) names = std::min(value, 60000);
        else if (std::strcmp(argv[i], "--users") == 0) user_count = std::min(value, 65534);
    }

    const int cpu = ::sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0) CPU_SET(cpu, &one);
    const bool pinned = cpu >= 0 && ::sched_setaffinity(0, sizeof one, &one) == 0;

    // A board a tenth the size first, twice, so that what a first board
    // costs once is paid: the peak memory after it and after the full board
    // must be the same.
    measure(std::max(1, names / 10), std::max(1, user_count / 10), 1);
    const Measured small = measure(std::max(1, names / 10), std::max(1, user_count / 10), runs);
    const Measured full = measure(names, user_count, runs);

    struct Row {
        const char* what;
        double floor, tool;
    };
    const Row rows[] = {
        {"user_number", full.lookup_floor, full.lookup_tool},
        {"adjust_conference_counts", full.counts_floor, full.counts_tool},
    };
    std::printf("median of %d runs, %d names, %d users, %s\n\n", runs, names, user_count,
                pinned ? ("all on CPU " + std::to_string(cpu)).c_str() : "not pinned to a CPU");
    std::printf("%-26s %10s %10s %8s\n", "operation", "floor ms", "board ms", "ratio");
    bool ok = true;
    for (const Row& r : rows) {
        const double ratio = r.tool / r.floor;
        std::printf("%-26s %10.1f %10.1f %8.2f\n", r.what, r.floor * 1e3, r.tool * 1e3, ratio);
        if (ratio > kAllowed) ok = false;
    }
    const bool flat = full.peak_kb - small.peak_kb <= 64;
    std::printf("\nwithin %.2fx of the floors: %s\n", kAllowed, ok ? "yes" : "NO");
    std::printf("peak memory %ld KiB after a tenth of the board, %ld KiB after the whole: %s\n", small.peak_kb,
                full.peak_kb, flat ? "flat" : "GROWS");
    return ok && flat ? 0 : 1;
}
