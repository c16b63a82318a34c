// Times the message header search and the who's-on queue against floors of
// their own, each a minimal loop of plain POSIX calls doing the same locked
// transfers on the same file:
//   find_message on 40000 headers: per search, the file's length (fstat)
//     and the same halving, each header read as lock, pread, unlock;
//   a who's-on round trip (whoson_putc, then whoson_getc): per operation,
//     lock the node's 4096 bytes, pread, change, pwrite, unlock.
// The searches look for headers picked at random (the same for both).
// Everything runs on one CPU, the one the benchmark started on.
//
//   and the who's-on round trip beside two writers that lock node 1's
//     record again and again, against it alone (not checked).
//
// message_bench [--runs N] [--searches N] [--trips N]
#include "bench/bench_support.h"
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <kxboard/board/messages.h>
#include <kxboard/board/whoson.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace {

// Records count from 1, so record r of the header file starts at byte (r - 1) * 1024. The
// find_message row's label in main spells out 40000 by hand and has to follow a change here.
constexpr std::int32_t kHeaders = 40000;
constexpr std::size_t kHeader = 1024, kNumberAt = 303;
// Offsets inside one 4096-byte record: the ring fills bytes 61 to 1084, the put index is at 1089
// and the take index at 1091, two bytes each, and everything from 1093 on is the tail that
// floor_update zeroes.
constexpr std::size_t kWhoson = 4096, kRingAt = 61, kPutAt = 1089, kTakeAt = 1091, kTailAt = 1093;
// Highest ratio of our time to the floor's that still passes; exactly 1.25 passes, since main
// tests with a plain greater-than.
constexpr double kAllowed = 1.25;

using Clock = std::chrono::steady_clock;

// Status 2 keeps a failed run apart from status 1, which main returns when a ratio is over the
// limit.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "message_bench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(2);
}

// Rises strictly with the record, which the halving in floor_find depends on. Record 1 gets 100003
// and record 40000 gets 220000; numbers in between that are not a multiple of 3 above 100000
// belong to no record.
std::int32_t number_of(std::int32_t record) { return 100000 + 3 * record; }

// Lowest byte first whatever the host's own order: 100003 (0x186A3) in 4 bytes becomes A3 86 01
// 00. At most 4 bytes, as a shift of 32 or more is undefined for a 32-bit value.
void put_le(unsigned char* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
std::uint32_t get_le(const unsigned char* at, int bytes) {
    std::uint32_t value = 0;
    // Runs from the highest byte down, so each earlier byte is shifted up by those that follow: A3
    // 86 01 00 gives 100003 again.
    for (int i = bytes; i-- > 0;) value = (value << 8) | at[i];
    return value;
}

void write_file(const std::string& path, const std::vector<unsigned char>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("create " + path);
    // One write has to take the whole buffer; a short count ends the benchmark instead of leaving
    // a truncated file to be timed.
    if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("write " + path);
    ::close(fd);
}

void make_headers(const std::string& path) {
    std::vector<unsigned char> bytes(kHeaders * kHeader);
    for (std::int32_t r = 1; r <= kHeaders; ++r) {
        unsigned char* h = bytes.data() + (r - 1) * kHeader;
        // Filler that differs from one record to the next. It covers the whole record, so the
        // number has to be stored after it or it would be overwritten.
        for (std::size_t b = 0; b < kHeader; ++b) h[b] = static_cast<unsigned char>(b * 13 + r);
        put_le(h + kNumberAt, static_cast<std::uint32_t>(number_of(r)), 4);
    }
    write_file(path, bytes);
}

using bench::lock;

void locked_pread(int fd, unsigned char* buffer, std::size_t size, off_t at) {
    // A write lock although the bytes are only read, so the descriptor must be open for writing
    // too; main opens both files O_RDWR for this.
    if (!lock(fd, at, static_cast<off_t>(size), F_WRLCK)) die("lock");
    if (::pread(fd, buffer, size, at) != static_cast<ssize_t>(size)) die("pread");
    lock(fd, at, static_cast<off_t>(size), F_UNLCK);
}

// Returns the 1-based record holding target, or -1 when lo passes hi. With 40000 headers the first
// probe is record 20000, and 16 probes at most settle a search. An empty file gives hi = 0 and no
// probe at all.
std::int32_t floor_find(int fd, std::int32_t target) {
    struct stat info;
    if (::fstat(fd, &info) != 0) die("fstat");
    std::int32_t lo = 1, hi = static_cast<std::int32_t>(info.st_size / kHeader);
    unsigned char h[kHeader];
    while (hi >= lo) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        locked_pread(fd, h, kHeader, static_cast<off_t>(mid - 1) * kHeader);
        const auto found = static_cast<std::int32_t>(get_le(h + kNumberAt, 4));
        if (found <= target) lo = mid + 1;
        else hi = mid - 1;
        // lo has already moved past mid here, which does no harm because the answer is mid itself.
        if (found == target) return mid;
    }
    return -1;
}

// One locked read, change and write-back of node 1's record.
template <typename Change>
void floor_update(int fd, unsigned char* r, Change change) {
    if (!lock(fd, 0, kWhoson, F_WRLCK)) die("lock");
    if (::pread(fd, r, kWhoson, 0) != static_cast<ssize_t>(kWhoson)) die("pread");
    // change edits the record in place and says whether it must be written back. On false the
    // pwrite is skipped, but the unlock below still runs.
    if (change(r)) {
        std::memset(r + kTailAt, 0, kWhoson - kTailAt);
        if (::pwrite(fd, r, kWhoson, 0) != static_cast<ssize_t>(kWhoson)) die("pwrite");
    }
    lock(fd, 0, kWhoson, F_UNLCK);
}

int floor_round_trip(int fd) {
    unsigned char r[kWhoson];
    floor_update(fd, r, [](unsigned char* q) {
        // The remainder keeps both indices within the ring whatever the record holds, so the
        // access at kRingAt + put cannot leave it.
        const std::uint32_t put = get_le(q + kPutAt, 2) % 1024, take = get_le(q + kTakeAt, 2) % 1024;
        // One slot stays unused so that a full ring (put + 1 == take) differs from an empty one
        // (put == take). When full, the character is dropped but the record is still written back.
        if ((put + 1) % 1024 == take) return true;
        q[kRingAt + put] = 'a';
        put_le(q + kPutAt, (put + 1) % 1024, 2);
        return true;
    });
    int taken = -1;
    floor_update(fd, r, [&taken](unsigned char* q) {
        const std::uint32_t put = get_le(q + kPutAt, 2) % 1024, take = get_le(q + kTakeAt, 2) % 1024;
        // Empty ring: nothing to write back, and taken stays -1. From a zeroed record the put
        // stores at byte 61 and moves put to 1, so the take finds 0 against 1, reads byte 61 and
        // moves take to 1.
        if (put == take) return false;
        taken = q[kRingAt + take];
        put_le(q + kTakeAt, (take + 1) % 1024, 2);
        return true;
    });
    return taken;
}

// Seconds for one pass of body, the median of runs.
double median_seconds(int runs, const std::function<void()>& body) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        body();
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // With an even number of runs this is the upper of the two middle times: of 4 runs, the third
    // fastest. runs must be at least 1, or there is no element to return.
    return times[times.size() / 2];
}

// Both times are seconds for one whole pass of operations, not for a single one; main divides when
// it prints.
struct Row {
    const char* name;
    long operations;
    double ours, floor;
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    long searches = 100000, trips = 100000;
    // Options are read as name and value pairs. An unknown name is passed over with its value, and
    // a last name without a value is not looked at. The lower bound of 1 on each count also covers
    // text that parses as 0, which would leave no times to sort or a division by zero.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--searches") == 0) searches = std::max(1L, std::atol(argv[i + 1]));
        else if (std::strcmp(argv[i], "--trips") == 0) trips = std::max(1L, std::atol(argv[i + 1]));
    }

    const int cpu = ::sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0) CPU_SET(cpu, &one);
    // Pinning is best effort: if it fails the run goes on and the report says "not pinned".
    // Processes forked later inherit the mask, which is why the writers below widen theirs.
    const bool pinned = cpu >= 0 && ::sched_setaffinity(0, sizeof one, &one) == 0;

    char pattern[] = "/tmp/kxmbXXXXXX";
    if (!::mkdtemp(pattern)) die("mkdtemp");
    const std::string dir = pattern;
    std::filesystem::create_directories(dir + "/MWORK");
    const std::string headers_path = dir + "/MWORK/M0001.HDR", whoson_path = dir + "/MWORK/WHOSON.DAT";
    make_headers(headers_path);
    // Four zeroed records. All zeros means put == take, an empty ring; the floor uses the first
    // record, at offset 0.
    write_file(whoson_path, std::vector<unsigned char>(4 * kWhoson, 0));

    std::string syspath = "C:" + dir + "\\";
    std::replace(syspath.begin(), syspath.end(), '/', '\\');
    std::strcpy(SYSPATH, syspath.c_str());
    detect_share();
    mhdr.open_standard(1);
    whoson.open_standard();
    const int headers_fd = ::open(headers_path.c_str(), O_RDWR);
    const int whoson_fd = ::open(whoson_path.c_str(), O_RDWR);
    if (headers_fd < 0 || whoson_fd < 0 || mhdr.is_open != 1 || whoson.is_open != 1) die("open");

    std::vector<std::int32_t> targets;
    std::uint32_t seed = 12345;
    for (long i = 0; i < searches; ++i) {
        // The fixed seed gives the same targets on each invocation. The shift drops the low bits,
        // the weakest of such a generator, and leaves 24, so the cast cannot turn negative. The
        // first step gives 3554416254, shifted 13884438, hence record 4439 and number 113317; each
        // target therefore exists in the file.
        seed = seed * 1103515245u + 12345u;
        targets.push_back(number_of(static_cast<std::int32_t>(seed >> 8) % kHeaders + 1));
    }

    long checksum_ours = 0, checksum_floor = 0;
    std::vector<Row> rows;
    // Elements in braces are evaluated left to right, so our passes all run before the floor's.
    rows.push_back({"find_message, 40000 headers", searches,
                    median_seconds(runs, [&] { for (std::int32_t t : targets) checksum_ours += find_message(mhdr, t); }),
                    median_seconds(runs, [&] { for (std::int32_t t : targets) checksum_floor += floor_find(headers_fd, t); })});
    rows.push_back({"who's-on put and take", trips, median_seconds(runs, [&] {
                        for (long i = 0; i < trips; ++i) {
                            checksum_ours += whoson_putc(whoson, 1, 'a');
                            checksum_ours += whoson_getc(whoson, 1);
                        }
                    }),
                    median_seconds(runs, [&] {
                        for (long i = 0; i < trips; ++i) checksum_floor += floor_round_trip(whoson_fd);
                    })});

    // The round trip beside two writers: processes of their own that each
    // read and write node 1's record back under its lock, again and again,
    // on any CPU. The worst single round trip shows a collision's cost.
    const long beside_trips = std::min(trips, 20000L);
    double alone_s = 0, beside_s = 0, worst_s = 0;
    {
        // Measured before the fork, so that no writer disturbs the time the later figure is
        // divided by.
        alone_s = median_seconds(runs, [&] {
            for (long i = 0; i < beside_trips; ++i) {
                if (whoson_putc(whoson, 1, 'a') != 1 || whoson_getc(whoson, 1) != 'a') die("the round trip lost its character");
            }
        });
        std::vector<pid_t> writers;
        for (int w = 0; w < 2; ++w) {
            const pid_t pid = ::fork();
            if (pid < 0) die("fork");
            if (pid == 0) {
                cpu_set_t all;
                CPU_ZERO(&all);
                for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &all);
                ::sched_setaffinity(0, sizeof all, &all);
                // Opened anew in the child, so that its locks do not count as the parent's.
                const int fd = ::open(whoson_path.c_str(), O_RDWR);
                unsigned char r[kWhoson];
                for (;;) {
                    // Without the lock nothing may be written: a stale copy put back over a put or
                    // take made meanwhile would undo it, and the parent's check would stop the
                    // run.
                    if (!bench::lock(fd, 0, kWhoson, F_WRLCK)) continue;
                    if (::pread(fd, r, kWhoson, 0) == static_cast<ssize_t>(kWhoson)) (void)!::pwrite(fd, r, kWhoson, 0);
                    bench::lock(fd, 0, kWhoson, F_UNLCK);
                    ::usleep(50);
                }
            }
            writers.push_back(pid);
        }
        beside_s = median_seconds(runs, [&] {
            for (long i = 0; i < beside_trips; ++i) {
                const auto start = Clock::now();
                if (whoson_putc(whoson, 1, 'a') != 1 || whoson_getc(whoson, 1) != 'a') die("the round trip lost its character");
                // The maximum over all runs, unlike beside_s, which is the time of the median
                // pass.
                worst_s = std::max(worst_s, std::chrono::duration<double>(Clock::now() - start).count());
            }
        });
        // The writers loop forever and end only by this signal. Both are signalled before either
        // is waited for, and both are gone before the directory is removed.
        for (pid_t pid : writers) ::kill(pid, SIGTERM);
        for (pid_t pid : writers) ::waitpid(pid, nullptr, 0);
    }

    mhdr.close();
    whoson.close();
    ::close(headers_fd);
    ::close(whoson_fd);
    std::filesystem::remove_all(dir);
    if (checksum_ours != checksum_floor) {
        std::fprintf(stderr, "message_bench: results differ (%ld against %ld)\n", checksum_ours, checksum_floor);
        return 2;
    }

    std::printf("median of %d runs, %s\n\n", runs, pinned ? ("all on CPU " + std::to_string(cpu)).c_str() : "not pinned");
    std::printf("%-30s %12s %12s %12s %8s\n", "operation", "count", "ours us/op", "floor us/op", "ratio");
    bool ok = true;
    for (const Row& r : rows) {
        // Both sides did the same number of operations, so the ratio of whole passes equals that
        // of single operations. As an example of the printed unit, 0.5 s for 100000 operations
        // shows as 5.00 us.
        const double ratio = r.ours / r.floor;
        std::printf("%-30s %12ld %12.2f %12.2f %8.2f\n", r.name, r.operations, r.ours * 1e6 / r.operations,
                    r.floor * 1e6 / r.operations, ratio);
        if (ratio > kAllowed) ok = false;
    }
    std::printf("\nwho's-on round trip beside two writers: %.2f us/op, alone %.2f us/op, ratio %.2f, worst %.2f ms\n",
                beside_s * 1e6 / beside_trips, alone_s * 1e6 / beside_trips, beside_s / alone_s, worst_s * 1e3);
    std::printf("\nwithin %.2fx of the floors: %s\n", kAllowed, ok ? "yes" : "NO");
    return ok ? 0 : 1;
}
