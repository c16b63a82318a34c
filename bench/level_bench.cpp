// Times kx_grd10 as a whole process, started as a sysop starts it, against
// two floors that are whole processes too (bench/level_floor.cpp), on the
// same generated board, 1 in 7 and 1 in 1000 users changed:
//   physical:   the unlocked physical pass: the user base read in 1 MiB
//               blocks, a pwrite per change, the same report rows and
//               journal lines written in large buffered writes;
//   same calls: the tool's own system calls made raw.
// The runs of the three kinds are interleaved and the medians compared.
// Then two nodes lock and rewrite random records flat out while passes of
// each kind run back to back, and the work they lose per pass is printed,
// beside that of the same calls with the lock calls left out (the part of
// the nodes' loss that the locks themselves make);
// the tool's peak memory (the high-water mark of its own address space at
// exit) on user bases of several sizes; and the bytes it sends to a
// terminal, which follow the run's duration, not its record count.
//
// level_bench [--runs N] [--records N] [--memory N,N,...]
//   (default: 7 runs, 32767 records, memory at 1000 and 2097151 records)
// level_bench scan [--runs N] [--records N]: the scan in process, below.
// level_bench syncs [RECORDS]: only the syncs per run, and the run's time
//   with and without them (default 32767 records).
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
#include <type_traits>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include <kxboard/platform/dos.h>
#include "platform/syscalls.h"
#include "tool/config.h"
#include "tool/run.h"
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;
namespace {

constexpr std::size_t kRecord = 1024;
constexpr std::size_t kLevelAt = 408;
constexpr std::int16_t kOld = 10, kNew = 20;
using Clock = std::chrono::steady_clock;

// The processes a failure must not leave behind (the nodes and peers).
std::vector<pid_t> g_helpers;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "level_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    for (const pid_t pid : g_helpers) ::kill(pid, SIGKILL);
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

void copy(const std::string& from, const std::string& to) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    if (error) die("copy to " + to);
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
// block: each block read under a shared lock on it (kScanBlock records, as the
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
    const std::size_t in_block = whole_block ? static_cast<std::size_t>(kScanBlock) : 64;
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

// The scan with every record read under its own exclusive lock, as the
// tool goes through a block a peer keeps: the floor the block scan is
// measured against over a slow file server.
template <typename GoOn, typename Sink, typename After>
void scan_user_base_per_record(std::int32_t count, GoOn go_on, Sink sink, After after) {
    for (std::int32_t n = 1; n <= count; ++n)
        if (!scan_record(n, go_on, sink, after)) return;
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
// A body that takes a second counter is handed one more of its own
// (waited(i)), for the time it spent kept out.
struct Peers {
    static constexpr int kMost = 8;
    std::vector<pid_t> pids;
    std::atomic<long>* counters = nullptr;  // shared, one per peer, then one more per peer

    template <typename Body>
    Peers(int n, Body body) {
        if (n > kMost) {
            errno = 0;
            die("more peers than counters");
        }
        void* shared = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) die("mmap");
        counters = new (shared) std::atomic<long>[16]();
        for (int i = 0; i < n; ++i) {
            const pid_t pid = ::fork();
            if (pid < 0) die("fork");
            if (pid == 0) {
                if constexpr (std::is_invocable_v<Body, int, std::atomic<long>&, std::atomic<long>&>)
                    body(i, counters[i], counters[kMost + i]);
                else
                    body(i, counters[i]);
                ::_exit(0);
            }
            pids.push_back(pid);
            g_helpers.push_back(pid);
        }
    }
    long total() const {
        long sum = 0;
        for (std::size_t i = 0; i < pids.size(); ++i) sum += counters[i].load();
        return sum;
    }
    // The second counters' sum.
    long waited() const {
        long sum = 0;
        for (std::size_t i = 0; i < pids.size(); ++i) sum += counters[kMost + i].load();
        return sum;
    }
    void stop() {
        for (pid_t pid : pids) ::kill(pid, SIGTERM);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
        for (pid_t pid : pids) g_helpers.erase(std::remove(g_helpers.begin(), g_helpers.end(), pid), g_helpers.end());
        pids.clear();
    }
    ~Peers() { stop(); }
};

// A node's work, flat out until it is stopped: lock a random record of the
// user base, read it, rewrite it with one byte the passes leave alone
// raised, let it go; done counts the rounds, and waited_ns adds up the time
// from a refused lock to the lock had.
[[noreturn]] void rewrite_random_records(const std::string& path, std::size_t records, int node,
                                         std::atomic<long>& done, std::atomic<long>& waited_ns) {
    const int fd = ::open(path.c_str(), O_RDWR);
    unsigned seed = static_cast<unsigned>(node * 104729 + 3);
    unsigned char r[kRecord];
    for (;;) {
        const off_t at = static_cast<off_t>(rand_r(&seed) % records * kRecord);
        if (!bench::lock(fd, at, kRecord, F_WRLCK)) {
            const auto refused = Clock::now();
            while (!bench::lock(fd, at, kRecord, F_WRLCK)) {
            }
            waited_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - refused).count();
        }
        if (::pread(fd, r, kRecord, at) == static_cast<ssize_t>(kRecord)) {
            r[410] = static_cast<unsigned char>(r[410] + 1);
            (void)!::pwrite(fd, r, kRecord, at);
        }
        bench::lock(fd, at, kRecord, F_UNLCK);
        ++done;
    }
}

// The nodes' operations over passes taking elapsed seconds, against their
// rate while this process sleeps as long: the share of their rate kept, and
// what they lost per pass as milliseconds of their work.
void keep_window(const Peers& nodes, long operations, double elapsed, int passes, std::vector<double>& kept,
                 std::vector<double>& lost_ms) {
    const long before = nodes.total();
    const auto start = Clock::now();
    sleep_us(static_cast<long>(elapsed * 1e6));
    const double slept = std::chrono::duration<double>(Clock::now() - start).count();
    const double ratio =
        (static_cast<double>(operations) / elapsed) / (static_cast<double>(nodes.total() - before) / slept);
    kept.push_back(ratio);
    lost_ms.push_back((1 - ratio) * elapsed / passes * 1e3);
}

// This process (and what it starts from here on) on the k-th CPU it may
// use; false when there is none.
bool pin_to_nth(const cpu_set_t& allowed, int k) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed) || k-- > 0) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    return false;
}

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
        if (pinned && !pin_to_nth(allowed, 0)) die("sched_setaffinity");
        for (int run = 0; run < runs; ++run)
        for (int kind : {scan_kind, per_record_kind, unlocked_kind}) {
            copy(master, path);
            Peers nodes(2, [&](int i, std::atomic<long>& done, std::atomic<long>& waited) {
                if (pinned && !pin_to_nth(allowed, 1 + i)) die("sched_setaffinity");
                rewrite_random_records(path, records, i, done, waited);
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
                keep_window(nodes, operations, elapsed, passes, kept[kind], lost_ms[kind]);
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

// ---------------------------------------------------------------- whole processes

enum pass_kind { tool_kind, physical_kind, same_calls_kind, unlocked_calls_kind, pass_kinds };
const char* const kKindNames[pass_kinds] = {"tool", "physical", "same calls", "same calls unlocked"};

// A board in a short temporary directory: <dir>/bbs with SYSDAT1.DAT and
// MWORK/, the run directory <dir> with KX_GRD10.CFG; master, the user base
// to copy in before each pass.
struct BenchBoard {
    std::string dir, users, master;

    BenchBoard(std::size_t records, std::size_t every) {
        char pattern[] = "/tmp/kxbXXXXXX";
        if (!::mkdtemp(pattern)) die("mkdtemp");
        dir = pattern;
        std::filesystem::create_directories(dir + "/bbs/MWORK");
        std::string sysdat1(4096, '\0');
        std::memcpy(&sysdat1[81], "Bench Board", 11);
        const int fd = ::open((dir + "/bbs/SYSDAT1.DAT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) die("create SYSDAT1.DAT");
        write_all(fd, sysdat1.data(), sysdat1.size());
        ::close(fd);
        configure(kOld, kNew);
        users = dir + "/bbs/MWORK/USERS.DAT";
        master = dir + "/users.master";
        if (every > 0) generate_matching(master, records, every);
    }
    ~BenchBoard() { std::filesystem::remove_all(dir); }
    void configure(std::int16_t from, std::int16_t to) const {
        const std::string config = bench::dos_path(dir + "/bbs") + "\r\n" + std::to_string(from) + "\r\n" +
                                   std::to_string(to) + "\r\n";
        const int cfg = ::open((dir + "/KX_GRD10.CFG").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (cfg < 0) die("create KX_GRD10.CFG");
        write_all(cfg, config.data(), config.size());
        ::close(cfg);
    }
    // A fresh user base, no log and no journal. The copy is put on the
    // disk before the pass: else the first commit of whichever pass syncs
    // (the tool's journal) writes the whole copy out as well, on a file
    // system that orders data before its commits (ext4's default), and
    // the benchmark's own copy is billed to the tool (about 4.5 ms a run
    // at 32767 users).
    void reset() const {
        copy(master, users);
        const int fd = ::open(users.c_str(), O_RDONLY);
        if (fd < 0 || ::fdatasync(fd) != 0) die("put the fresh " + users + " on the disk");
        ::close(fd);
        clear_reports();
    }
    void clear_reports() const {
        std::filesystem::remove(dir + "/KX_GRD10.LOG");
        std::filesystem::remove(dir + "/KX_GRD10.UND");
    }
};

// The calls a pass of the tool made, counted by the sync shim.
struct PassCalls {
    long syncs = -1, reads = -1, locks = -1;
};

// One pass of the kind as a process of its own, in dir, without a
// terminal; its wall time from the fork to its end. With calls, a pass of
// the tool runs with the sync shim before the C library, and its calls
// are counted there.
double process_pass(const std::string& dir, int kind, PassCalls* calls = nullptr) {
    const std::string count_file = dir + "/calls.count";
    const bool counted = calls != nullptr && kind == tool_kind;
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (counted) {
            ::setenv("LD_PRELOAD", KX_SYNC_SHIM_PATH, 1);
            ::setenv("KX_BENCH_SYNC_COUNT", count_file.c_str(), 1);
        }
        if (kind == tool_kind) ::execl(KX_GRD10_PATH, KX_GRD10_PATH, static_cast<char*>(nullptr));
        else if (kind == physical_kind)
            ::execl(KX_FLOOR_PATH, KX_FLOOR_PATH, "physical", static_cast<char*>(nullptr));
        else
            ::execl(KX_FLOOR_PATH, KX_FLOOR_PATH, "same-calls", std::to_string(kScanBlock).c_str(),
                    std::to_string(kLetGoRun).c_str(), kind == unlocked_calls_kind ? "unlocked" : nullptr,
                    static_cast<char*>(nullptr));
        ::_exit(121);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) die("waitpid");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        die(std::string(kKindNames[kind]) + " exited with " + std::to_string(WEXITSTATUS(status)));
    }
    if (counted) {
        *calls = PassCalls{};
        if (std::FILE* in = std::fopen(count_file.c_str(), "r")) {
            if (std::fscanf(in, "%ld %ld %ld", &calls->syncs, &calls->reads, &calls->locks) != 3) *calls = PassCalls{};
            std::fclose(in);
        }
        ::unlink(count_file.c_str());
    }
    return seconds;
}

// The nodes' work lost per pass of each kind: two nodes lock, read and
// rewrite random records flat out while passes of the kind run back to
// back (each takes the records the last one changed back to the other
// level, so no copy of the base weighs on either side), against their rate
// while this process sleeps as long. Windows of the kinds alternate. The
// passes and each node run on a CPU of their own, so that what the nodes
// lose is the passes' locks, not a shared CPU. Beside it, the part of it
// that the locks make: the time the nodes spent from a refused lock to the
// lock had, per pass, which a CPU shared with other work does not blur.
void nodes_lost(std::size_t records, std::size_t every, int runs) {
    BenchBoard board(records, every);
    board.reset();
    const std::string path = board.users;
    std::vector<double> lost_ms[pass_kinds], kept[pass_kinds], kept_out_ms[pass_kinds], pass_ms[pass_kinds];
    std::vector<double> syncs, reads, locks;  // of each pass of the tool
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) die("sched_getaffinity");
    Peers nodes(2, [&](int i, std::atomic<long>& done, std::atomic<long>& waited) {
        if (!pin_to_nth(allowed, 1 + i)) die("sched_setaffinity");
        rewrite_random_records(path, records, i, done, waited);
    });
    while (nodes.total() < 2) sleep_us(100);
    if (!pin_to_nth(allowed, 0)) die("sched_setaffinity");
    bool forth = true;
    for (int run = 0; run < runs; ++run)
        for (int kind : {tool_kind, physical_kind, same_calls_kind, unlocked_calls_kind}) {
            long operations = 0, waited_ns = 0;
            double elapsed = 0;
            int passes = 0;
            while (elapsed < 0.2) {
                board.configure(forth ? kOld : kNew, forth ? kNew : kOld);
                board.clear_reports();
                forth = !forth;
                const long before = nodes.total(), waited_before = nodes.waited();
                PassCalls calls;
                elapsed += process_pass(board.dir, kind, &calls);
                if (kind == tool_kind) {
                    syncs.push_back(static_cast<double>(calls.syncs));
                    reads.push_back(static_cast<double>(calls.reads));
                    locks.push_back(static_cast<double>(calls.locks));
                }
                operations += nodes.total() - before;
                waited_ns += nodes.waited() - waited_before;
                ++passes;
            }
            keep_window(nodes, operations, elapsed, passes, kept[kind], lost_ms[kind]);
            kept_out_ms[kind].push_back(static_cast<double>(waited_ns) / passes / 1e6);
            pass_ms[kind].push_back(elapsed / passes * 1e3);
        }
    nodes.stop();
    if (::sched_setaffinity(0, sizeof allowed, &allowed) != 0) die("sched_setaffinity");
    std::printf("1 in %-4zu nodes' work lost per pass: tool %6.2f ms, physical %6.2f ms, same calls %6.2f ms; "
                "tool/physical %5.2f (target <= 2); their rate kept: tool %4.2f, physical %4.2f, same calls %4.2f\n",
                every, bench::median(lost_ms[tool_kind]), bench::median(lost_ms[physical_kind]),
                bench::median(lost_ms[same_calls_kind]),
                bench::median(lost_ms[tool_kind]) / bench::median(lost_ms[physical_kind]),
                bench::median(kept[tool_kind]), bench::median(kept[physical_kind]),
                bench::median(kept[same_calls_kind]));
    std::printf("          the same calls without their locks %6.2f ms; same calls/physical %5.2f, without "
                "their locks %5.2f\n",
                bench::median(lost_ms[unlocked_calls_kind]),
                bench::median(lost_ms[same_calls_kind]) / bench::median(lost_ms[physical_kind]),
                bench::median(lost_ms[unlocked_calls_kind]) / bench::median(lost_ms[physical_kind]));
    std::printf("          of it kept out by a refused lock: tool %6.2f ms, physical %6.2f ms, same calls %6.2f ms "
                "per pass; tool/same calls %5.2f\n",
                bench::median(kept_out_ms[tool_kind]), bench::median(kept_out_ms[physical_kind]),
                bench::median(kept_out_ms[same_calls_kind]),
                bench::median(kept_out_ms[tool_kind]) / bench::median(kept_out_ms[same_calls_kind]));
    std::printf("          a pass beside the nodes: tool %6.2f ms, physical %6.2f ms, same calls %6.2f ms, "
                "without their locks %6.2f ms\n",
                bench::median(pass_ms[tool_kind]), bench::median(pass_ms[physical_kind]),
                bench::median(pass_ms[same_calls_kind]), bench::median(pass_ms[unlocked_calls_kind]));
    std::printf("          a pass of the tool beside the nodes makes (medians of %zu passes): %.0f reads, %.0f "
                "syncs, %.0f lock calls\n",
                syncs.size(), bench::median(reads), bench::median(syncs), bench::median(locks));
}

// ---------------------------------------------------------------- against the limit
// level_bench limit [--runs N] [--records N,N,...]: kx_grd10 as a whole
// process against level_limit (bench/level_limit.cpp), a program written
// apart from the tool and its floors: the user base read in 1 MiB blocks,
// a pwrite per changed record, and as many bytes as the tool's run wrote
// to its journal and its log appended to each in 1 MiB writes, no locks.
// Rounds interleave the two (their order alternating), each on a fresh copy
// of the base; the ratio is the tool's median over the limit's, with the
// lowest and highest ratio of a round in brackets. Beside them, the tool
// with its journal's syncs skipped (sync_shim), in the same rounds: what
// the syncs cost on this disk. Default: 11 rounds at 32767 and 262143 users.

// The limit as a process, in dir; its wall time from the fork to its end.
double limit_pass(const BenchBoard& board, long journal_bytes, long log_bytes) {
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::chdir(board.dir.c_str()) != 0) ::_exit(120);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execl(KX_LIMIT_PATH, KX_LIMIT_PATH, board.users.c_str(), std::to_string(kOld).c_str(),
                std::to_string(kNew).c_str(), (board.dir + "/KX_GRD10.UND").c_str(),
                std::to_string(journal_bytes).c_str(), (board.dir + "/KX_GRD10.LOG").c_str(),
                std::to_string(log_bytes).c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) die("waitpid");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        die("level_limit exited with " + std::to_string(WEXITSTATUS(status)));
    }
    return seconds;
}

long size_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

int limit_main(int argc, char** argv) {
    int runs = 11;
    std::vector<std::size_t> sizes = {32767, 262143};
    for (int i = 2; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--records") == 0) {
            sizes.clear();
            for (const char* p = argv[++i]; *p != '\0';) {
                char* end = nullptr;
                sizes.push_back(std::strtoull(p, &end, 10));
                p = *end == ',' ? end + 1 : end;
            }
        }
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    std::string pinned;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &cpus)) {
                if (!pinned.empty()) pinned += ',';
                pinned += std::to_string(c);
            }
    std::printf("kx_grd10 against the limit (level_limit), whole processes, medians of %d interleaved rounds, "
                "on CPUs %s\n\n",
                runs, pinned.c_str());
    std::printf("%8s %9s %10s %10s %8s %15s %8s %8s %12s %8s\n", "users", "changed", "tool ms", "limit ms", "ratio",
                "(round ratios)", "target", "met", "nosync ms", "ratio");
    bool met = true;
    for (const std::size_t records : sizes)
        for (const std::size_t every : {std::size_t{7}, std::size_t{1000}}) {
            const BenchBoard board(records, every);
            const std::size_t matching = records / every;
            // The bytes a run of the tool writes to its journal and its log.
            board.reset();
            process_pass(board.dir, tool_kind);
            const long journal_bytes = size_of(board.dir + "/KX_GRD10.UND");
            const long log_bytes = size_of(board.dir + "/KX_GRD10.LOG");
            std::vector<double> tool, unsynced, limit, ratios;
            for (int run = 0; run < runs; ++run) {
                double t = 0, u = 0, l = 0;
                // The tool, the tool with its journal's syncs skipped (the
                // level bench's shim), the limit; the order turned each round.
                for (int k = 0; k < 3; ++k) {
                    board.reset();
                    const int which = (k + run) % 3;
                    if (which == 0) {
                        t = process_pass(board.dir, tool_kind);
                    } else if (which == 1) {
                        ::setenv("LD_PRELOAD", KX_SYNC_SHIM_PATH, 1);
                        ::setenv("KX_BENCH_SYNCS", "skip", 1);
                        u = process_pass(board.dir, tool_kind);
                        ::unsetenv("LD_PRELOAD");
                        ::unsetenv("KX_BENCH_SYNCS");
                    } else {
                        l = limit_pass(board, journal_bytes, log_bytes);
                    }
                    if (count_level(board.users, kNew) != matching) {
                        errno = 0;
                        die(std::string(which == 2 ? "level_limit" : "kx_grd10") + " changed a wrong number of records");
                    }
                }
                tool.push_back(t);
                unsynced.push_back(u);
                limit.push_back(l);
                ratios.push_back(t / l);
            }
            const double ratio = bench::median(tool) / bench::median(limit);
            const double target = every == 7 ? 1.3 : 1.15;
            const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
            char spread[32];
            std::snprintf(spread, sizeof spread, "(%.2f-%.2f)", *low, *high);
            std::printf("%8zu %9s %10.2f %10.2f %8.2f %15s %8.2f %8s %12.2f %8.2f\n", records,
                        ("1 in " + std::to_string(every)).c_str(), bench::median(tool) * 1e3,
                        bench::median(limit) * 1e3, ratio, spread, target, ratio <= target ? "yes" : "NO",
                        bench::median(unsynced) * 1e3, bench::median(unsynced) / bench::median(limit));
            if (ratio > target) met = false;
        }
    std::printf("\ntool within its targets of the limit: %s\n", met ? "yes" : "NO");
    return met ? 0 : 1;
}

}  // namespace

// A pass of kx_grd10 with the sync shim before the C library: the syncs it
// made, and its time, with its fdatasync calls made or skipped.
double synced_pass(const std::string& dir, bool skip_syncs, long& syncs) {
    const std::string count_file = dir + "/syncs.count";
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::chdir(dir.c_str()) != 0) ::_exit(120);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::setenv("LD_PRELOAD", KX_SYNC_SHIM_PATH, 1);
        ::setenv("KX_BENCH_SYNC_COUNT", count_file.c_str(), 1);
        if (skip_syncs) ::setenv("KX_BENCH_SYNCS", "skip", 1);
        ::execl(KX_GRD10_PATH, KX_GRD10_PATH, static_cast<char*>(nullptr));
        ::_exit(121);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) die("waitpid");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        errno = 0;
        die("kx_grd10 with the sync shim exited with " + std::to_string(WEXITSTATUS(status)));
    }
    syncs = -1;
    if (std::FILE* in = std::fopen(count_file.c_str(), "r")) {
        if (std::fscanf(in, "%ld", &syncs) != 1) syncs = -1;
        std::fclose(in);
    }
    ::unlink(count_file.c_str());
    return seconds;
}

// What putting the journal on the disk before the records costs: the
// syncs a run makes, by users and by share changed, and the run's time
// with them and with them skipped.
void syncs_per_run(std::size_t records, int runs) {
    std::printf("\n%10s %8s %8s %12s %14s %8s\n", "records", "changed", "syncs", "with ms", "without ms", "ratio");
    for (std::size_t size : {records / 8, records}) {
        for (std::size_t every : {std::size_t{7}, std::size_t{1000}}) {
            const BenchBoard board(size, every);
            std::vector<double> with, without;
            long syncs = 0, skipped_syncs = 0;
            for (int run = 0; run < runs; ++run) {
                board.reset();
                with.push_back(synced_pass(board.dir, false, syncs));
                board.reset();
                without.push_back(synced_pass(board.dir, true, skipped_syncs));
            }
            const double w = bench::median(with), wo = bench::median(without);
            std::printf("%10zu %8s %8ld %12.2f %14.2f %8.2f\n", size, every == 7 ? "1 in 7" : "1 in 1000", syncs,
                        w * 1e3, wo * 1e3, w / wo);
        }
    }
}

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "scan") == 0) return scan_main(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "syncs") == 0) {
        const std::size_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32767;
        std::printf("the journal's syncs, medians of 5 runs of kx_grd10\n");
        syncs_per_run(records, 5);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "limit") == 0) return limit_main(argc, argv);
    // level_bench nodes [--runs N] [--records N]: the nodes' work lost per
    // pass alone, at 1 in 7 and 1 in 1000.
    if (argc > 1 && std::strcmp(argv[1], "nodes") == 0) {
        int node_runs = 11;
        std::size_t node_records = 32767;
        for (int i = 2; i + 1 < argc; ++i) {
            if (std::strcmp(argv[i], "--runs") == 0) node_runs = std::max(1, std::atoi(argv[++i]));
            else if (std::strcmp(argv[i], "--records") == 0) node_records = std::strtoull(argv[++i], nullptr, 10);
        }
        std::printf("%zu users, the nodes' work lost per pass, medians of %d windows of each kind\n\n", node_records,
                    node_runs);
        for (std::size_t every : {std::size_t{7}, std::size_t{1000}}) nodes_lost(node_records, every, node_runs);
        return 0;
    }
    int runs = 7;
    std::size_t records = 32767;
    std::vector<std::size_t> memory = {1000, 2097151};
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--records") == 0) {
            records = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--memory") == 0) {
            memory.clear();
            for (const char* p = argv[++i]; *p != '\0';) {
                char* end = nullptr;
                memory.push_back(std::strtoull(p, &end, 10));
                p = *end == ',' ? end + 1 : end;
            }
        }
    }
    std::printf("%zu users, whole processes, medians of %d interleaved runs\n\n", records, runs);
    bool fast = true;
    for (std::size_t every : {std::size_t{7}, std::size_t{1000}}) {
        const BenchBoard board(records, every);
        const std::size_t matching = records / every;
        std::vector<double> seconds[pass_kinds];
        for (int run = 0; run < runs; ++run)
            for (int kind : {tool_kind, physical_kind, same_calls_kind}) {
                board.reset();
                seconds[kind].push_back(process_pass(board.dir, kind));
                if (count_level(board.users, kNew) != matching) {
                    errno = 0;
                    die(std::string(kKindNames[kind]) + " changed a wrong number of records");
                }
            }
        const double tool = bench::median(seconds[tool_kind]);
        const double physical = bench::median(seconds[physical_kind]);
        const double same = bench::median(seconds[same_calls_kind]);
        const double target = every == 7 ? 1.6 : 1.3;
        std::printf("1 in %-4zu tool %7.2f ms  physical %7.2f ms  same calls %7.2f ms  tool/physical %5.2f "
                    "(target <= %.1f)  tool/same calls %5.2f  same calls/physical %5.2f\n",
                    every, tool * 1e3, physical * 1e3, same * 1e3, tool / physical, target, tool / same,
                    same / physical);
        if (tool / physical > target) fast = false;
    }
    std::printf("\n");
    for (std::size_t every : {std::size_t{7}, std::size_t{1000}}) nodes_lost(records, every, runs);
    syncs_per_run(records, runs);

    // Peak memory: the base written in place, run once.
    std::printf("\n%10s %10s\n", "records", "peak KiB");
    long least = -1, most = -1;
    for (std::size_t size : memory) {
        const BenchBoard board(size, 0);
        generate_matching(board.users, size, 1000);
        const ToolResult result = tool_pass(board.dir);
        if (result.status != 0) {
            errno = 0;
            die("kx_grd10 exited with " + std::to_string(result.status));
        }
        std::printf("%10zu %10ld\n", size, result.peak_kb);
        least = least < 0 ? result.peak_kb : std::min(least, result.peak_kb);
        most = std::max(most, result.peak_kb);
    }
    // Peak memory may differ by allocator noise, never by the size of the base.
    const bool flat = most - least <= 1024;

    // The spinner turned once per record used to cost 14 bytes a record;
    // now the terminal gets the latest state once per 40 ms refresh.
    const BenchBoard board(records, 1000);
    board.reset();
    const TerminalResult screen = terminal_pass(board.dir);
    if (screen.status != 0) {
        errno = 0;
        die("kx_grd10 on a terminal exited with " + std::to_string(screen.status));
    }
    std::printf("\n%10s %12s %10s %14s %12s\n", "records", "on tty ms", "tty bytes", "bytes/record", "bytes/s");
    std::printf("%10zu %12.1f %10zu %14.4f %12.0f\n", records, screen.seconds * 1e3, screen.bytes,
                static_cast<double>(screen.bytes) / static_cast<double>(records), screen.bytes / screen.seconds);
    // A fixed few hundred bytes, then at most one spinner update (about a
    // dozen bytes) per 40 ms refresh.
    const bool bounded = screen.bytes <= 500 + 24 * (screen.seconds / 0.040 + 2);

    std::printf("\ntool within its targets of the physical pass: %s\n", fast ? "yes" : "NO");
    std::printf("peak memory independent of the user base: %s\n", flat ? "yes" : "NO");
    std::printf("terminal bytes bounded by the run's duration: %s\n", bounded ? "yes" : "NO");
    return fast && flat && bounded ? 0 : 1;
}
