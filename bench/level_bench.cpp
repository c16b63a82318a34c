// Times kx_grd10 on generated user bases against two floors on the same
// file, each a minimal loop of plain POSIX calls:
//   plain:  pread every record, pwrite back the matching ones;
//   locked: the same with one region lock per record around the pair.
// Every pass starts from a fresh copy of the same generated file. The tool
// runs in a new session without a terminal, so its console is off; its
// peak memory is the high-water mark of its own address space at exit.
// A further pass runs the tool on a pseudo-terminal and counts the bytes
// it sends there: they follow the run's duration, not its record count.
// Everything runs on one CPU, the one the benchmark started on.
//
// level_bench [RECORDS...] [--runs N]   (default: 32767 1000000, 3 runs)
// level_bench scan [--runs N] [--records N]: the scan in process, below.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sched.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/dos.h"
#include "platform/syscalls.h"
#include "tool/config.h"
#include "tool/run.h"
#include "toolkit/datafile.h"
#include "toolkit/share.h"
namespace {

constexpr std::size_t kRecord = 1024;
constexpr std::size_t kLevelAt = 408;
constexpr std::int16_t kOld = 10, kNew = 20;
constexpr std::size_t kMatchEvery = 100;  // 1% of the users match
constexpr double kAllowedOverLocked = 1.25;

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "level_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

std::int16_t level(const unsigned char* r) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(r[kLevelAt] | (r[kLevelAt + 1] << 8)));
}

// The tool's change: the new level, flag bits 10..79 cleared, the reserved
// tail zeroed.
void change(unsigned char* r, std::int16_t to = kNew) {
    r[kLevelAt] = static_cast<unsigned char>(to & 0xFF);
    r[kLevelAt + 1] = static_cast<unsigned char>((to >> 8) & 0xFF);
    r[459] &= 0x03;
    std::memset(r + 460, 0, kRecord - 460);
}

void write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0) die("write");
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

void generate(const std::string& path, std::size_t records) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("create " + path);
    std::vector<unsigned char> block(kRecord * 1024);
    for (std::size_t done = 0; done < records;) {
        const std::size_t take = std::min<std::size_t>(1024, records - done);
        for (std::size_t i = 0; i < take; ++i) {
            unsigned char* r = block.data() + i * kRecord;
            const std::size_t n = done + i + 1;
            for (std::size_t b = 0; b < kRecord; ++b) r[b] = static_cast<unsigned char>((b * 7 + n) % 251 + 1);
            std::snprintf(reinterpret_cast<char*>(r), 32, "User %zu", n);
            const std::int16_t l = n % kMatchEvery == 0 ? kOld : static_cast<std::int16_t>(kOld + 1 + n % 50);
            r[kLevelAt] = static_cast<unsigned char>(l & 0xFF);
            r[kLevelAt + 1] = static_cast<unsigned char>((l >> 8) & 0xFF);
        }
        write_all(fd, block.data(), take * kRecord);
        done += take;
    }
    ::close(fd);
}

void copy(const std::string& from, const std::string& to) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) die("copy to " + to);
}

bool lock(int fd, std::size_t n, short type) {
    struct flock region;
    std::memset(&region, 0, sizeof region);
    region.l_type = type;
    region.l_whence = SEEK_SET;
    region.l_start = static_cast<off_t>(n * kRecord);
    region.l_len = static_cast<off_t>(kRecord);
    return ::fcntl(fd, F_OFD_SETLK, &region) == 0;
}

// One floor pass; returns the number of records changed.
std::size_t floor_pass(const std::string& path, bool locked) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) die("open " + path);
    struct stat info;
    if (::fstat(fd, &info) != 0) die("fstat");
    const std::size_t records = static_cast<std::size_t>(info.st_size) / kRecord;
    unsigned char r[kRecord];
    std::size_t changed = 0;
    for (std::size_t n = 0; n < records; ++n) {
        const off_t at = static_cast<off_t>(n * kRecord);
        if (locked && !lock(fd, n, F_WRLCK)) die("lock");
        if (::pread(fd, r, kRecord, at) != static_cast<ssize_t>(kRecord)) die("pread");
        if (level(r) == kOld) {
            change(r);
            if (::pwrite(fd, r, kRecord, at) != static_cast<ssize_t>(kRecord)) die("pwrite");
            ++changed;
        }
        if (locked && !lock(fd, n, F_UNLCK)) die("unlock");
    }
    ::close(fd);
    return changed;
}

struct ToolResult {
    double seconds;
    long peak_kb;
    int status;
};

// The tool's own peak memory: a forked child counts the parent's pages
// until its exec, so wait4's ru_maxrss would show the benchmark's size.
// Instead the child is traced, stopped only at its exit, and the high-water
// mark of its own address space is read there.
ToolResult tool_pass(const std::string& dir) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::setsid();  // no controlling terminal: the console stays off
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execl(KX_GRD10_PATH, KX_GRD10_PATH, static_cast<char*>(nullptr));
        ::_exit(121);
    }
    long peak_kb = -1;
    int status = 0;
    struct rusage usage;
    bool options_set = false;
    for (;;) {
        if (::wait4(pid, &status, 0, &usage) != pid) die("wait4");
        if (!WIFSTOPPED(status)) break;
        int deliver = 0;
        if (!options_set && WSTOPSIG(status) == SIGTRAP) {  // the stop after exec
            ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT));
            options_set = true;
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            peak_kb = bench::peak_of(pid);
        } else {
            deliver = WSTOPSIG(status);
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (peak_kb < 0) peak_kb = usage.ru_maxrss;  // not traced: the upper bound
    return {seconds, peak_kb, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

struct TerminalResult {
    double seconds;
    std::size_t bytes;
    int status;
};

// The tool with a pseudo-terminal as its controlling terminal; everything
// it sends there is read from the master side and counted.
TerminalResult terminal_pass(const std::string& dir) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) die("pseudo-terminal");
    const std::string slave = ::ptsname(master);
    // Held here too, so that the master never reads as hung up before the
    // child has opened its side.
    const int held = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    if (held < 0) die("open " + slave);
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::close(master);
        ::close(held);
        ::setsid();
        const int tty = ::open(slave.c_str(), O_RDWR);
        const int null = ::open("/dev/null", O_RDWR);
        if (tty < 0 || null < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
        struct termios mode;
        if (::tcgetattr(tty, &mode) == 0) {
            ::cfmakeraw(&mode);
            ::tcsetattr(tty, TCSANOW, &mode);
        }
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::close(tty);
        ::setenv("TERM", "xterm", 1);
        ::unsetenv("NO_COLOR");
        ::execl(KX_GRD10_PATH, KX_GRD10_PATH, static_cast<char*>(nullptr));
        ::_exit(121);
    }
    std::size_t bytes = 0;
    char buffer[65536];
    auto drain = [&] {
        for (;;) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) bytes += static_cast<std::size_t>(n);
            if (n > 0 || (n < 0 && errno == EINTR)) continue;
            return;  // nothing more for now, or EIO once nobody holds the slave
        }
    };
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    int status = 0;
    for (;;) {
        struct pollfd ready = {master, POLLIN, 0};
        ::poll(&ready, 1, 50);
        drain();
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (done < 0 && errno != EINTR) die("waitpid");
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(held);
    drain();
    ::close(master);
    return {seconds, bytes, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::size_t count_level(const std::string& path, std::int16_t wanted) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) die("open " + path);
    std::vector<unsigned char> block(kRecord * 1024);
    std::size_t count = 0;
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got <= 0) break;
        for (std::size_t i = 0; i + kRecord <= static_cast<std::size_t>(got); i += kRecord)
            if (level(block.data() + i) == wanted) ++count;
    }
    ::close(fd);
    return count;
}

struct Row {
    std::size_t records;
    double plain, locked, tool;
    long peak_kb;
    double terminal_seconds;
    std::size_t terminal_bytes;
};

Row measure(std::size_t records, int runs) {
    char pattern[] = "/tmp/kxbXXXXXX";
    if (!::mkdtemp(pattern)) die("mkdtemp");
    const std::string dir = pattern;
    const std::string board = dir + "/bbs";
    std::filesystem::create_directories(board + "/MWORK");
    {
        std::string sysdat1(4096, '\0');
        std::memcpy(&sysdat1[81], "Bench Board", 11);
        const int fd = ::open((board + "/SYSDAT1.DAT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) die("create SYSDAT1.DAT");
        write_all(fd, sysdat1.data(), sysdat1.size());
        ::close(fd);
        std::string dos = "C:" + board;
        std::replace(dos.begin(), dos.end(), '/', '\\');
        const std::string config = dos + "\r\n10\r\n20\r\n";
        const int cfg = ::open((dir + "/KX_GRD10.CFG").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (cfg < 0) die("create KX_GRD10.CFG");
        write_all(cfg, config.data(), config.size());
        ::close(cfg);
    }
    const std::string master = dir + "/users.master";
    const std::string users = board + "/MWORK/USERS.DAT";
    generate(master, records);
    const std::size_t matching = records / kMatchEvery;

    std::vector<double> plain, locked, tool;
    long peak_kb = 0;
    for (int run = 0; run < runs; ++run) {
        for (bool with_locks : {false, true}) {
            copy(master, users);
            const auto start = Clock::now();
            const std::size_t changed = floor_pass(users, with_locks);
            (with_locks ? locked : plain).push_back(std::chrono::duration<double>(Clock::now() - start).count());
            if (changed != matching) die("floor changed a wrong number of records");
        }
        copy(master, users);
        std::filesystem::remove(dir + "/KX_GRD10.LOG");
        const ToolResult result = tool_pass(dir);
        if (result.status != 0) {
            errno = 0;
            die("kx_grd10 exited with " + std::to_string(result.status));
        }
        if (count_level(users, kNew) != matching + count_level(master, kNew)) {
            errno = 0;
            die("kx_grd10 changed a wrong number of records");
        }
        tool.push_back(result.seconds);
        peak_kb = std::max(peak_kb, result.peak_kb);
    }
    copy(master, users);
    const TerminalResult screen = terminal_pass(dir);
    if (screen.status != 0) {
        errno = 0;
        die("kx_grd10 on a terminal exited with " + std::to_string(screen.status));
    }
    std::filesystem::remove_all(dir);
    return {records, bench::median(plain), bench::median(locked), bench::median(tool), peak_kb, screen.seconds, screen.bytes};
}


// ---------------------------------------------------------------- the scan
// level_bench scan [--runs N] [--records N]: the tool's scan in this
// process (scan_user_base with the run's change rule, no report), timed
//   alone against the physical limit (64 KiB reads, a pwrite per match, no
//   locks) at 1 in 7 and 1 in 1000 matching, and against locked floors (the
//   same in raw calls with the scan's locks, with a lock and a re-read per
//   match, and with each match's record alone turned exclusive);
//   beside 8 peers that each hold a random record's lock for 2 ms every 7 ms;
//   as the nodes see it: two nodes' locked read-and-write rate while scans
//   run, against without;
//   with 200 us added to every lock call and transfer (a file server's round
//   trip), against the per-record scan, on a smaller base.
// Ratios are printed, not checked.

void generate_matching(const std::string& path, std::size_t records, std::size_t every) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("create " + path);
    std::vector<unsigned char> r(kRecord);
    for (std::size_t n = 1; n <= records; ++n) {
        for (std::size_t b = 0; b < kRecord; ++b) r[b] = static_cast<unsigned char>((b * 7 + n) % 251 + 1);
        std::snprintf(reinterpret_cast<char*>(r.data()), 32, "User %zu", n);
        // Other levels avoid the new one too: a pass back from it takes the same records.
        const std::int16_t l = n % every == 0 ? kOld : static_cast<std::int16_t>(kNew + 1 + n % 50);
        r[kLevelAt] = static_cast<unsigned char>(l & 0xFF);
        r[kLevelAt + 1] = static_cast<unsigned char>((l >> 8) & 0xFF);
        write_all(fd, r.data(), kRecord);
    }
    ::close(fd);
}

// The locks of a pass, in raw calls. per_match: each block read under a
// shared lock on it, each match locked alone, read again and checked before
// its write (the floor of a scan that locks each record it changes).
// block: each block read under a shared lock on it (256 records, as the
// scan), turned exclusive when it holds a match, the matches written under
// it (the floor of the scan). record_upgrade: as block, but each match
// alone turned exclusive, its record's bytes only.
enum class pass_locks { none, per_match, block, record_upgrade };

std::size_t physical_pass(const std::string& path, pass_locks locks = pass_locks::none, std::int16_t from = kOld,
                          std::int16_t to = kNew) {
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) die("open " + path);
    const bool per_match = locks == pass_locks::per_match;
    const bool whole_block = locks == pass_locks::block || locks == pass_locks::record_upgrade;
    const std::size_t in_block = whole_block ? 256 : 64;
    std::vector<unsigned char> block(in_block * kRecord);
    const auto length = static_cast<off_t>(block.size());
    unsigned char again[kRecord];
    std::size_t changed = 0;
    for (off_t at = 0;; at += length) {
        if (locks != pass_locks::none && !bench::lock(fd, at, length, F_RDLCK)) die("shared lock");
        const ssize_t got = ::pread(fd, block.data(), block.size(), at);
        bool upgraded = false;
        if (whole_block && got > 0) {
            for (ssize_t i = 0; i + static_cast<ssize_t>(kRecord) <= got && !upgraded; i += kRecord)
                upgraded = level(block.data() + i) == from;
            if (upgraded && locks == pass_locks::block && !bench::lock(fd, at, length, F_WRLCK)) die("upgrade");
        }
        if (locks != pass_locks::none && !upgraded) bench::lock(fd, at, length, F_UNLCK);
        if (got <= 0) break;
        for (std::size_t i = 0; i + kRecord <= static_cast<std::size_t>(got); i += kRecord) {
            unsigned char* r = block.data() + i;
            if (level(r) != from) continue;
            const off_t record_at = at + static_cast<off_t>(i);
            if (per_match) {
                if (!bench::lock(fd, record_at, kRecord, F_WRLCK)) die("record lock");
                if (::pread(fd, again, kRecord, record_at) != static_cast<ssize_t>(kRecord)) die("pread");
                r = again;
            }
            if (locks == pass_locks::record_upgrade && !bench::lock(fd, record_at, kRecord, F_WRLCK))
                die("record upgrade");
            if (level(r) == from) {
                change(r, to);
                if (::pwrite(fd, r, kRecord, record_at) != static_cast<ssize_t>(kRecord)) die("pwrite");
                ++changed;
            }
            if (per_match) bench::lock(fd, record_at, kRecord, F_UNLCK);
        }
        if (upgraded) bench::lock(fd, at, length, F_UNLCK);
    }
    ::close(fd);
    return changed;
}

std::size_t tool_scan(const std::string& path, bool per_record) {
    char dos_path[512];
    if (!dos::dos_path_of(path.c_str(), dos_path, sizeof dos_path)) die("dos path");
    users.open(dos_path);
    const std::int32_t count = users.records();
    std::size_t changed = 0;
    auto go_on = [] { return true; };
    auto sink = [](std::int32_t, USERSDATA& user) {
        if (!changes(user)) return false;
        apply_change(user);
        return true;
    };
    auto after = [&changed](std::int32_t, bool written) {
        changed += written ? 1 : 0;
        return true;
    };
    if (per_record) scan_user_base_per_record(count, go_on, sink, after);
    else scan_user_base(count, go_on, sink, after);
    users.close();
    return changed;
}

template <typename Pass>
double timed(const std::string& master, const std::string& path, std::size_t expected, Pass pass) {
    copy(master, path);
    const auto start = Clock::now();
    const std::size_t changed = pass();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (changed != expected) {
        errno = 0;
        die("a pass changed " + std::to_string(changed) + " records, not " + std::to_string(expected));
    }
    return seconds;
}

void sleep_us(long us) {
    struct timespec t = {us / 1000000, (us % 1000000) * 1000};
    while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

// Processes of their own (forked, each with its own open) until stop().
struct Peers {
    std::vector<pid_t> pids;
    std::atomic<long>* counters = nullptr;  // shared, one per peer

    template <typename Body>
    Peers(int n, Body body) {
        void* shared = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) die("mmap");
        counters = new (shared) std::atomic<long>[16]();
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) die("fork");
            if (pid == 0) {
                body(i, counters[i]);
                ::_exit(0);
            }
            pids.push_back(pid);
        }
    }
    long total() const {
        long sum = 0;
        for (std::size_t i = 0; i < pids.size(); ++i) sum += counters[i].load();
        return sum;
    }
    void stop() {
        for (pid_t pid : pids) ::kill(pid, SIGTERM);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
        pids.clear();
    }
    ~Peers() { stop(); }
};

// 200 us before each lock call and transfer.
void round_trip() {
    const auto until = Clock::now() + std::chrono::microseconds(200);
    while (Clock::now() < until) {
    }
}
int slow_fcntl_lock(int fd, int command, struct flock* l) {
    round_trip();
    return dos::sys::real.fcntl_lock(fd, command, l);
}
ssize_t slow_pread(int fd, void* buffer, size_t n, off_t at) {
    round_trip();
    return dos::sys::real.pread(fd, buffer, n, at);
}
ssize_t slow_pwrite(int fd, const void* buffer, size_t n, off_t at) {
    round_trip();
    return dos::sys::real.pwrite(fd, buffer, n, at);
}

int scan_main(int argc, char** argv) {
    int runs = 5;
    std::size_t records = 32767;
    std::string part = "all";  // or one of: limit, peers, nodes, server
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--records") == 0) records = std::strtoull(argv[++i], nullptr, 10);
        else if (std::strcmp(argv[i], "--part") == 0) part = argv[++i];
    }
    auto wanted = [&part](const char* name) { return part == "all" || part == name; };
    char pattern[] = "/tmp/kxsXXXXXX";
    if (!::mkdtemp(pattern)) die("mkdtemp");
    const std::string dir = pattern;
    const std::string path = dir + "/USERS.DAT";
    old_level = kOld;
    new_level = kNew;
    detect_share();
    datafile_error = fatal_error;
    std::printf("the scan of %zu users, medians of %d runs\n\n", records, runs);

    for (std::size_t every : {std::size_t{7}, std::size_t{1000}}) {
        const std::string master = dir + "/master." + std::to_string(every);
        generate_matching(master, records, every);
        if (!wanted("limit")) continue;
        const std::size_t matching = records / every;
        std::vector<double> limit, scan, floor, per_match, record_upgrade;
        for (int run = 0; run < runs; ++run) {
            limit.push_back(timed(master, path, matching, [&] { return physical_pass(path); }));
            scan.push_back(timed(master, path, matching, [&] { return tool_scan(path, false); }));
            floor.push_back(timed(master, path, matching, [&] { return physical_pass(path, pass_locks::block); }));
            per_match.push_back(
                timed(master, path, matching, [&] { return physical_pass(path, pass_locks::per_match); }));
            record_upgrade.push_back(
                timed(master, path, matching, [&] { return physical_pass(path, pass_locks::record_upgrade); }));
        }
        const double at_limit = bench::median(limit);
        std::printf("1 in %-4zu scan %8.1f ms  physical limit %8.1f ms  scan/limit %5.2f  (target <= %.1f)\n", every,
                    bench::median(scan) * 1e3, at_limit * 1e3, bench::median(scan) / at_limit,
                    every == 7 ? 1.6 : 1.2);
        std::printf("          block floor %8.1f ms (raw calls: shared block lock, turned exclusive over a match, "
                    "pwrite per match)  floor/limit %5.2f  scan/floor %5.2f\n",
                    bench::median(floor) * 1e3, bench::median(floor) / at_limit,
                    bench::median(scan) / bench::median(floor));
        std::printf("          a lock per match %8.1f ms (raw calls: shared block lock, per match lock, pread, pwrite, "
                    "unlock)  /limit %5.2f\n",
                    bench::median(per_match) * 1e3, bench::median(per_match) / at_limit);
        std::printf("          each match's record turned exclusive alone %8.1f ms  /limit %5.2f\n",
                    bench::median(record_upgrade) * 1e3, bench::median(record_upgrade) / at_limit);
    }

    const std::string master = dir + "/master.7";
    const std::size_t matching = records / 7;
    if (wanted("peers")) {
        std::vector<double> alone, beside;
        for (int run = 0; run < runs; ++run) {
            alone.push_back(timed(master, path, matching, [&] { return tool_scan(path, false); }));
            copy(master, path);
            Peers peers(8, [&](int i, std::atomic<long>& held) {
                const int fd = ::open(path.c_str(), O_RDWR);
                unsigned seed = static_cast<unsigned>(i * 7919 + 1);
                for (;;) {
                    const off_t at = static_cast<off_t>(rand_r(&seed) % records * kRecord);
                    if (bench::lock(fd, at, kRecord, F_WRLCK)) {
                        ++held;
                        sleep_us(2000);
                        bench::lock(fd, at, kRecord, F_UNLCK);
                    }
                    sleep_us(5000);
                }
            });
            while (peers.total() < 8) sleep_us(500);  // every peer is at work
            const auto start = Clock::now();
            const std::size_t changed = tool_scan(path, false);
            beside.push_back(std::chrono::duration<double>(Clock::now() - start).count());
            peers.stop();
            if (changed != matching) die("the scan beside peers changed a wrong number of records");
        }
        std::printf("beside 8 peers locking for 2 ms every 7 ms: %8.1f ms, alone %8.1f ms, ratio %5.2f (target <= 2)\n",
                    bench::median(beside) * 1e3, bench::median(alone) * 1e3, bench::median(beside) / bench::median(alone));
    }
    // Pinned: the scan and each node on a CPU of its own, so that what the
    // nodes lose is the scan's locks, not a shared CPU.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) die("sched_getaffinity");
    auto pin_to = [&allowed](int k) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed) || k-- > 0) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            return ::sched_setaffinity(0, sizeof one, &one) == 0;
        }
        return false;
    };
    // The nodes' rate while passes run back to back over one copy of the
    // base, against their rate while this process sleeps as long: each
    // pass takes the records the last one changed back to the other level,
    // so no copy of the base (and none of its writeback) weighs on either
    // side. Windows of the two kinds alternate; the scan and the unlocked
    // pass each get nodes and a copy of the base of their own.
    for (bool pinned : {false, true})
    for (std::size_t every : {std::size_t{7}, std::size_t{1000}}) {
        if (!wanted("nodes")) break;
        const std::string master = dir + "/master." + std::to_string(every);
        const std::size_t matching = records / every;
        // What the nodes keep of their rate while passes of each kind run,
        // and what they lose per pass: the rate they lack times the pass's
        // duration, as milliseconds of their work.
        enum kind { scan_kind, per_record_kind, unlocked_kind, kinds };
        std::vector<double> kept[kinds], lost_ms[kinds];
        if (pinned && !pin_to(0)) die("sched_setaffinity");
        for (int run = 0; run < runs; ++run)
        for (int kind : {scan_kind, per_record_kind, unlocked_kind}) {
            copy(master, path);
            Peers nodes(2, [&](int i, std::atomic<long>& done) {
                if (pinned && !pin_to(1 + i)) die("sched_setaffinity");
                const int fd = ::open(path.c_str(), O_RDWR);
                unsigned seed = static_cast<unsigned>(i * 104729 + 3);
                unsigned char r[kRecord];
                for (;;) {
                    const off_t at = static_cast<off_t>(rand_r(&seed) % records * kRecord);
                    while (!bench::lock(fd, at, kRecord, F_WRLCK)) {
                    }
                    if (::pread(fd, r, kRecord, at) == static_cast<ssize_t>(kRecord)) {
                        r[410] = static_cast<unsigned char>(r[410] + 1);  // bytes the scan leaves alone
                        (void)!::pwrite(fd, r, kRecord, at);
                    }
                    bench::lock(fd, at, kRecord, F_UNLCK);
                    ++done;
                }
            });
            while (nodes.total() < 2) sleep_us(100);
            bool forth = true;  // the next pass goes from kOld to kNew
            // The unlocked pass loses a change now and then to a node's
            // write of the whole record; only the scans' counts are exact.
            auto one_pass = [&] {
                old_level = forth ? kOld : kNew;
                new_level = forth ? kNew : kOld;
                const std::size_t changed = kind == unlocked_kind
                                                ? physical_pass(path, pass_locks::none, old_level, new_level)
                                                : tool_scan(path, kind == per_record_kind);
                if (kind != unlocked_kind && changed != matching)
                    die("a scan beside the nodes changed a wrong number of records");
                forth = !forth;
            };
            // Node operations per second over passes adding up to 0.1 s, and
            // over a sleep as long.
            auto window = [&] {
                long operations = 0;
                double elapsed = 0;
                int passes = 0;
                while (elapsed < 0.1) {
                    const long before = nodes.total();
                    const auto start = Clock::now();
                    one_pass();
                    elapsed += std::chrono::duration<double>(Clock::now() - start).count();
                    operations += nodes.total() - before;
                    ++passes;
                }
                const long before = nodes.total();
                const auto start = Clock::now();
                sleep_us(static_cast<long>(elapsed * 1e6));
                const double slept = std::chrono::duration<double>(Clock::now() - start).count();
                const double ratio = (static_cast<double>(operations) / elapsed) /
                                     (static_cast<double>(nodes.total() - before) / slept);
                kept[kind].push_back(ratio);
                lost_ms[kind].push_back((1 - ratio) * elapsed / passes * 1e3);
            };
            for (int w = 0; w < 3; ++w) window();
            nodes.stop();
        }
        old_level = kOld;
        new_level = kNew;
        if (pinned && ::sched_setaffinity(0, sizeof allowed, &allowed) != 0) die("sched_setaffinity");
        std::printf("two nodes' locked read-and-write rate during the scan / without it, 1 in %zu%s: %5.2f "
                    "(target >= 0.9; during the unlocked physical pass %5.2f, the per-record scan %5.2f)\n",
                    every, pinned ? ", pinned" : "", bench::median(kept[scan_kind]), bench::median(kept[unlocked_kind]),
                    bench::median(kept[per_record_kind]));
        std::printf("    their work lost per pass: scan %6.2f ms, unlocked physical pass %6.2f ms, per-record scan "
                    "%6.2f ms\n",
                    bench::median(lost_ms[scan_kind]), bench::median(lost_ms[unlocked_kind]),
                    bench::median(lost_ms[per_record_kind]));
    }
    if (wanted("server")) {
        const std::size_t small = std::min<std::size_t>(records, 2048);
        const std::string small_master = dir + "/master.small";
        generate_matching(small_master, small, 7);
        std::vector<double> blocks, per_record;
        for (int run = 0; run < std::min(runs, 3); ++run) {
            dos::sys::Restore restore;
            dos::sys::table.fcntl_lock = slow_fcntl_lock;
            dos::sys::table.pread = slow_pread;
            dos::sys::table.pwrite = slow_pwrite;
            blocks.push_back(timed(small_master, path, small / 7, [&] { return tool_scan(path, false); }));
            per_record.push_back(timed(small_master, path, small / 7, [&] { return tool_scan(path, true); }));
        }
        std::printf("200 us per lock call and transfer, %zu users, 1 in 7: scan %8.1f ms, per record %8.1f ms, "
                    "per record/scan %5.2f (target >= 3)\n",
                    small, bench::median(blocks) * 1e3, bench::median(per_record) * 1e3,
                    bench::median(per_record) / bench::median(blocks));
    }
    std::filesystem::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "scan") == 0) return scan_main(argc, argv);
    std::vector<std::size_t> sizes;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else
            sizes.push_back(static_cast<std::size_t>(std::strtoull(argv[i], nullptr, 10)));
    }
    if (sizes.empty()) sizes = {32767, 1000000};

    // One CPU for the floors and the tool alike: a freshly started tool
    // placed on an idle CPU would otherwise pay for waking it up.
    const int cpu = ::sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0) CPU_SET(cpu, &one);
    const bool pinned = cpu >= 0 && ::sched_setaffinity(0, sizeof one, &one) == 0;

    std::vector<Row> rows;
    for (std::size_t records : sizes) rows.push_back(measure(records, runs));

    std::printf("median of %d runs, 1%% of the users matching, %s\n\n", runs,
                pinned ? ("all on CPU " + std::to_string(cpu)).c_str() : "not pinned to a CPU");
    std::printf("%10s %10s %10s %10s %12s %11s %10s\n", "records", "plain ms", "locked ms", "tool ms", "tool/locked",
                "tool/plain", "peak KiB");
    bool ok = true;
    for (const Row& r : rows) {
        const double over_locked = r.tool / r.locked;
        std::printf("%10zu %10.1f %10.1f %10.1f %12.2f %11.2f %10ld\n", r.records, r.plain * 1e3, r.locked * 1e3,
                    r.tool * 1e3, over_locked, r.tool / r.plain, r.peak_kb);
        if (over_locked > kAllowedOverLocked) ok = false;
    }
    // The spinner turned once per record used to cost 14 bytes a record;
    // now the terminal gets the latest state once per 40 ms refresh.
    std::printf("\n%10s %12s %10s %14s %12s\n", "records", "on tty ms", "tty bytes", "bytes/record", "bytes/s");
    bool bounded = true;
    for (const Row& r : rows) {
        const double per_second = r.terminal_bytes / r.terminal_seconds;
        std::printf("%10zu %12.1f %10zu %14.4f %12.0f\n", r.records, r.terminal_seconds * 1e3, r.terminal_bytes,
                    static_cast<double>(r.terminal_bytes) / static_cast<double>(r.records), per_second);
        // A fixed few hundred bytes, then at most one spinner update (about
        // a dozen bytes) per 40 ms refresh.
        if (r.terminal_bytes > 500 + 24 * (r.terminal_seconds / 0.040 + 2)) bounded = false;
    }
    const auto [least, most] =
        std::minmax_element(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.peak_kb < b.peak_kb; });
    // Peak memory may differ by allocator noise, never by the size of the base.
    const bool flat = most->peak_kb - least->peak_kb <= 1024;
    std::printf("\ntool within %.2fx of the locked pass: %s\n", kAllowedOverLocked, ok ? "yes" : "NO");
    std::printf("peak memory independent of the user base: %s\n", flat ? "yes" : "NO");
    std::printf("terminal bytes bounded by the run's duration: %s\n", bounded ? "yes" : "NO");
    return ok && flat && bounded ? 0 : 1;
}
