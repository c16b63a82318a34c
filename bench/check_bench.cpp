// kx_board check (as text and as JSON) and users on a board of N users
// (65535 unless told) and a full index of 65521 slots, each as a whole
// process, against floors that
// must read the same files: a process that reads USERS.DAT and USERS.IDX
// to their ends in blocks of 1 MiB, each block under a shared lock of its
// own as a reader beside live nodes takes it, and cat of USERS.DAT. Each
// figure is the median of the interleaved runs; each program's peak memory
// (ru_maxrss, from wait4) is the largest of its runs. On a board of more
// users than the index holds, every user past it is a problem the check
// reports: its output is the bulk of what the check writes. For context
// beside each floor, a second one that also writes as many bytes as the
// command wrote to its file, in 1 MiB writes: what writing that output
// costs on its own. Every file output goes to a new file.
// With --baseline, another kx_board's check and users run interleaved
// with the rest, for a before and after under the same load.
// Usage: check_bench [--runs N] [--users N] [--program KX_BOARD] [--baseline KX_BOARD]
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

using bench::measured;
using bench::write_all;

bool write_file(const std::string& path, const void* bytes, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const bool done = write_all(fd, bytes, size);
    return ::close(fd) == 0 && done;
}

std::string name_of(long n) {
    char name[32];
    std::snprintf(name, sizeof name, "Caller %07ld", n);
    return name;
}

// The user base written a part at a time; the index holds the first users,
// as many as it takes.
bool make_board(const std::string& dir, long users) {
    if (::mkdir((dir + "/MWORK").c_str(), 0755) != 0) return false;
    std::vector<unsigned char> sysdat(4096, 0);
    const int fd = ::open((dir + "/MWORK/USERS.DAT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    constexpr long kPart = 4096;
    std::vector<USERSDATA> part(kPart);
    for (long first = 1; first <= users; first += kPart) {
        const long n = std::min(kPart, users - first + 1);
        std::memset(part.data(), 0, part.size() * sizeof(USERSDATA));
        for (long i = 0; i < n; ++i) {
            const std::string name = name_of(first + i);
            std::memcpy(part[i].user_name, name.data(), name.size());
            part[i].security_level = static_cast<std::int16_t>(10 + (first + i) % 5);
        }
        if (!write_all(fd, part.data(), static_cast<std::size_t>(n) * sizeof(USERSDATA))) return false;
    }
    if (::close(fd) != 0) return false;
    const long indexed = std::min(users, 65535L);
    std::vector<std::string> names;
    std::vector<index_name> entries;
    for (long i = 1; i <= indexed; ++i) names.push_back(name_of(i));
    for (long i = 0; i < indexed; ++i) entries.push_back({names[i].c_str(), static_cast<std::uint16_t>(i + 1)});
    std::vector<USERSINDEX> table(kIndexSlots);
    const std::int32_t placed = build_index_table(entries.data(), static_cast<std::int32_t>(indexed), table.data());
    std::printf("board: %ld users, %ld of them in a full index of %ld slots\n", users, static_cast<long>(placed),
                static_cast<long>(kIndexSlots));
    std::vector<unsigned char> whoson(8 * 4096, 0);
    return write_file(dir + "/SYSDAT1.DAT", sysdat.data(), sysdat.size()) &&
           write_file(dir + "/MWORK/USERS.IDX", table.data(), table.size() * sizeof(USERSINDEX)) &&
           write_file(dir + "/MWORK/WHOSON.DAT", whoson.data(), whoson.size());
}

// A whole process, its standard output to out: wall time from fork to its
// end, and its own peak memory. A file out is removed first, before the
// clock starts: each run writes a new file, and none pays for emptying
// the one the run before it left (freeing 150 MB of a file costs tens of
// milliseconds, which fell on whichever figure came next).
measured run(const std::vector<std::string>& args, const std::string& out) {
    if (out != "/dev/null") ::unlink(out.c_str());
    return bench::run_measured(args, out);
}

constexpr std::size_t kFloorBlock = 1 << 20;

// The floor's process: both files read to their ends in blocks of whole
// records of at most 1 MiB, each under a shared lock on exactly its bytes,
// let go before the next, into one buffer that is never zero-filled.
int read_both(const char* dir) {
    const std::unique_ptr<char[]> buffer(new char[kFloorBlock]);
    long total = 0;
    for (const auto& [name, size] : {std::pair<const char*, std::size_t>{"/MWORK/USERS.DAT", sizeof(USERSDATA)},
                                     {"/MWORK/USERS.IDX", sizeof(USERSINDEX)}}) {
        const int fd = ::open((std::string(dir) + name).c_str(), O_RDONLY);
        if (fd < 0) return 1;
        const std::size_t part = kFloorBlock / size * size;
        for (off_t at = 0;; at += static_cast<off_t>(part)) {
            if (!bench::lock(fd, at, static_cast<off_t>(part), F_RDLCK)) return 1;
            const ssize_t n = ::read(fd, buffer.get(), part);
            bench::lock(fd, at, static_cast<off_t>(part), F_UNLCK);
            if (n < 0) return 1;
            total += n;
            if (static_cast<std::size_t>(n) < part) break;
        }
        ::close(fd);
    }
    return total > 0 ? 0 : 1;
}

// The second floor's process: with both (the first floor's reads first),
// or with USERS.DAT read whole as cat reads it, then bytes written to
// standard output in writes of 1 MiB.
int read_and_write(const char* dir, bool both, long bytes) {
    if (both && read_both(dir) != 0) return 1;
    const std::unique_ptr<char[]> buffer(new char[kFloorBlock]);
    std::memset(buffer.get(), 'x', kFloorBlock);
    if (!both) {
        const int fd = ::open((std::string(dir) + "/MWORK/USERS.DAT").c_str(), O_RDONLY);
        if (fd < 0) return 1;
        for (ssize_t n; (n = ::read(fd, buffer.get(), kFloorBlock)) != 0;)
            if (n < 0) return 1;
        ::close(fd);
    }
    for (long left = bytes; left > 0; left -= static_cast<long>(kFloorBlock))
        if (!write_all(1, buffer.get(), std::min<std::size_t>(kFloorBlock, static_cast<std::size_t>(left)))) return 1;
    return 0;
}

long size_of(const std::string& path) {
    struct stat about = {};
    return ::stat(path.c_str(), &about) == 0 ? static_cast<long>(about.st_size) : -1;
}

struct figure {
    const char* title;
    std::vector<std::string> args;
    std::string out;       // where its standard output goes
    int status;            // the exit status it must end with
    bool against_cat;      // its ratio is to cat's time, else to the first floor's
    std::vector<double> times;
    long peak_kib = 0;
    int wrong_status = 0;  // a run that ended otherwise
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--read-both") == 0) return read_both(argv[2]);
    if (argc == 4 && (std::strcmp(argv[1], "--read-both-write") == 0 || std::strcmp(argv[1], "--cat-write") == 0))
        return read_and_write(argv[2], argv[1][2] == 'r', std::atol(argv[3]));
    int runs = 11;
    long users = 65535;
    std::string program = KX_BOARD_PATH, baseline;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--users") == 0) users = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--program") == 0) program = argv[i + 1];
        else if (std::strcmp(argv[i], "--baseline") == 0) baseline = argv[i + 1];
    }
    if (runs < 1 || users < 1 || users > 2097151) {
        std::fprintf(stderr, "usage: check_bench [--runs N] [--users N (1 to 2097151)]\n");
        return 2;
    }
    char dir[] = "/tmp/kxcb.XXXXXX";
    if (::mkdtemp(dir) == nullptr || !make_board(dir, users)) {
        std::fprintf(stderr, "check_bench: cannot make the board under /tmp\n");
        return 1;
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) < 0) return 1;
    const std::string board = dir, file_out = board + "/out", users_dat = board + "/MWORK/USERS.DAT";
    // A check of a board with users past the index finds problems: status 1.
    const int check_status = users > 65535 - 14 ? 1 : 0;
    // The bytes each command writes, for the floors that write as many.
    const auto output_bytes = [&](std::vector<std::string> args) {
        run(args, file_out);
        return std::to_string(size_of(file_out));
    };
    const std::string check_bytes = output_bytes({program, "check", board});
    const std::string csv_bytes = output_bytes({program, "users", board, "--csv"});
    const std::string json_bytes = output_bytes({program, "users", board, "--json"});
    std::vector<figure> figures = {
        {"floor: both files, 1 MiB blocks under shared locks", {self, "--read-both", board}, "/dev/null", 0, false, {}},
        {"kx_board check, output to /dev/null", {program, "check", board}, "/dev/null", check_status, false, {}},
        {"kx_board check, output to a file", {program, "check", board}, file_out, check_status, false, {}},
        {"kx_board check --json, output to a file", {program, "check", board, "--json"}, file_out, check_status, false, {}},
        {"floor: cat USERS.DAT", {"/bin/cat", users_dat}, "/dev/null", 0, true, {}},
        {"kx_board users --csv, output to a file", {program, "users", board, "--csv"}, file_out, 0, true, {}},
        {"kx_board users --json, output to a file", {program, "users", board, "--json"}, file_out, 0, true, {}},
        {"context: both files read, check's bytes to a file", {self, "--read-both-write", board, check_bytes}, file_out, 0, false, {}},
        {"context: USERS.DAT read, --csv's bytes to a file", {self, "--cat-write", board, csv_bytes}, file_out, 0, true, {}},
        {"context: USERS.DAT read, --json's bytes to a file", {self, "--cat-write", board, json_bytes}, file_out, 0, true, {}},
    };
    // Indexes of the figures compared below.
    constexpr std::size_t kFloor = 0, kCheckToFile = 2, kCat = 4, kCsv = 5, kJson = 6, kCheckBytes = 7, kCsvBytes = 8,
                          kJsonBytes = 9;
    if (!baseline.empty()) {
        figures.push_back({"baseline check, output to a file", {baseline, "check", board}, file_out, check_status, false, {}});
        figures.push_back({"baseline check --json, output to a file", {baseline, "check", board, "--json"}, file_out, check_status, false, {}});
        figures.push_back({"baseline users --csv, output to a file", {baseline, "users", board, "--csv"}, file_out, 0, true, {}});
        figures.push_back({"baseline users --json, output to a file", {baseline, "users", board, "--json"}, file_out, 0, true, {}});
    }
    for (int i = 0; i < runs; ++i)
        for (figure& f : figures) {
            const measured m = run(f.args, f.out);
            f.times.push_back(m.seconds);
            f.peak_kib = std::max(f.peak_kib, m.peak_kib);
            if (m.status != f.status) ++f.wrong_status;
        }
    if (std::getenv("KX_KEEP_BOARD") == nullptr) std::system(("rm -rf " + board).c_str());
    else std::printf("board kept in %s\n", dir);

    bool wrong = false;
    for (const figure& f : figures)
        if (f.wrong_status != 0) {
            std::fprintf(stderr, "check_bench: %s: %d of %d runs did not end with status %d\n", f.title,
                         f.wrong_status, runs, f.status);
            wrong = true;
        }
    if (wrong) return 1;
    const double floor = bench::median(figures[kFloor].times), cat = bench::median(figures[kCat].times);
    std::printf("%ld users, medians of %d interleaved runs; output: check %s, --csv %s, --json %s bytes\n", users,
                runs, check_bytes.c_str(), csv_bytes.c_str(), json_bytes.c_str());
    std::printf("%-52s %10s %8s %11s\n", "", "time", "ratio", "peak memory");
    for (const figure& f : figures) {
        const double t = bench::median(f.times);
        std::printf("%-52s %8.1f ms %8.2f %8.1f MiB\n", f.title, t * 1000, t / (f.against_cat ? cat : floor),
                    f.peak_kib / 1024.0);
    }
    // The commands against the floors that write their bytes as well.
    const auto to = [&](std::size_t command, std::size_t wrote) {
        return bench::median(figures[command].times) / bench::median(figures[wrote].times);
    };
    std::printf("against the floors that write as many bytes: check %.2f, --csv %.2f, --json %.2f\n",
                to(kCheckToFile, kCheckBytes), to(kCsv, kCsvBytes), to(kJson, kJsonBytes));
    std::printf("asked: check at most 2.00 x its floor, users at most 2.00 x cat, each at most 32 MiB\n");
    return 0;
}
