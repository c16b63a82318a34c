// The floors of the level change as whole processes, started in a run
// directory as kx_grd10 is (KX_GRD10.CFG there: the board's directory, the
// old and the new level), doing the same work on the same files with plain
// system calls and nothing else. Linked without the shared C++ runtime, so
// that it starts as a C program does.
//
// level_floor physical    the physical limit: the user base read in 1 MiB
//                         blocks, one pwrite per changed record, no locks;
//                         the same report rows and journal lines as the
//                         tool's, gathered and written in large writes
// level_floor same-calls BLOCK RUN
//                         the tool's own system calls made raw: its opens,
//                         per block of BLOCK records (twice as many after
//                         a block without a change) a shared lock, one
//                         read, one write of the block's journal lines, the
//                         lock turned exclusive, then per change a pwrite,
//                         the unlock of the records passed when they are RUN
//                         or more (up to the next change; after the last
//                         change the rest), and a write of its report row;
//                         a block without a change let go of after its read
//                         (level_bench passes the tool's own numbers)
// level_floor same-calls BLOCK RUN unlocked
//                         the same calls with the lock calls left out: what
//                         the locks themselves cost the nodes
//
// Exit status 0, or 2 with a message on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/bench_support.h"

namespace {

constexpr std::size_t kRecord = 1024;
constexpr std::size_t kLevelAt = 408;
constexpr std::size_t kKeptFrom = 458;
constexpr std::size_t kNameBytes = 408;
constexpr std::size_t kFlush = 1 << 20;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "level_floor: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

void write_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::write(fd, p, n);
        if (put <= 0) die("write");
        p += put;
        n -= static_cast<std::size_t>(put);
    }
}

// Text gathered for a file; written out when full or when asked.
struct Out {
    int fd = -1;
    char* text = nullptr;
    std::size_t size = 0, room = 0;

    void add(const char* p, std::size_t n) {
        if (size + n > room) {
            room = (size + n) * 2;
            text = static_cast<char*>(std::realloc(text, room));
            if (text == nullptr) die("realloc");
        }
        std::memcpy(text + size, p, n);
        size += n;
    }
    void add(const char* p) { add(p, std::strlen(p)); }
    void flush() {
        write_all(fd, text, size);
        size = 0;
    }
};

std::int16_t level_of(const unsigned char* r) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(r[kLevelAt] | (r[kLevelAt + 1] << 8)));
}

// As the tool changes a record: the new level, flag bits 10..79 cleared,
// the reserved tail zeroed.
void change(unsigned char* r, std::int16_t to) {
    r[kLevelAt] = static_cast<unsigned char>(to & 0xFF);
    r[kLevelAt + 1] = static_cast<unsigned char>((to >> 8) & 0xFF);
    r[459] &= 0x03;
    std::memset(r + 460, 0, kRecord - 460);
}

// The record's journal line as the tool writes it, DOS line end.
void journal_line(Out& out, long n, const unsigned char* r, std::int16_t to) {
    static const char kDigits[] = "0123456789abcdef";
    char line[64 + 2 * kRecord + 4 * kNameBytes];
    std::size_t kept = kRecord - kKeptFrom;
    while (kept > 0 && r[kKeptFrom + kept - 1] == 0) --kept;
    int at = std::snprintf(line, sizeof line, "record %ld was %d now %d keep ", n, level_of(r), to);
    if (kept == 0) line[at++] = '-';
    for (std::size_t i = 0; i < kept; ++i) {
        line[at++] = kDigits[r[kKeptFrom + i] >> 4];
        line[at++] = kDigits[r[kKeptFrom + i] & 15];
    }
    at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), " name ");
    for (std::size_t i = 0; i < kNameBytes && r[i] != 0; ++i) {
        if (r[i] < 0x20 || r[i] == 0x7F || r[i] == '\\') at += std::snprintf(line + at, 8, "\\x%02x", r[i]);
        else line[at++] = static_cast<char>(r[i]);
    }
    line[at++] = '\r';
    line[at++] = '\n';
    out.add(line, static_cast<std::size_t>(at));
}

void report_row(Out& out, const unsigned char* r, std::int16_t from, std::int16_t to) {
    char name[kNameBytes + 1];
    std::size_t length = strnlen(reinterpret_cast<const char*>(r), kNameBytes);
    std::memcpy(name, r, length);
    name[length] = '\0';
    char row[kNameBytes + 64];
    const int n = std::snprintf(row, sizeof row, "%-28s   %d    %9d\r\n", name, from, to);
    out.add(row, static_cast<std::size_t>(n));
}

int open_file(const char* path, int flags) {
    const int fd = ::open(path, flags | O_CLOEXEC, 0666);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) die(path);
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const bool physical = argc == 2 && std::strcmp(argv[1], "physical") == 0;
    const bool unlocked = argc == 5 && std::strcmp(argv[4], "unlocked") == 0;
    const bool same_calls = (argc == 4 || unlocked) && std::strcmp(argv[1], "same-calls") == 0;
    const long scan_block = same_calls ? std::atol(argv[2]) : 0, let_go_run = same_calls ? std::atol(argv[3]) : 0;
    if (!physical && !(same_calls && scan_block > 0 && let_go_run > 0)) {
        std::fprintf(stderr, "usage: level_floor physical | same-calls BLOCK RUN [unlocked]\n");
        return 2;
    }
    // KX_GRD10.CFG: "C:\dir\bbs", the old level, the new level.
    char config[512] = {};
    const int cfg = ::open("KX_GRD10.CFG", O_RDONLY | O_CLOEXEC);
    if (cfg < 0 || ::read(cfg, config, sizeof config - 1) <= 0) die("KX_GRD10.CFG");
    ::close(cfg);
    char* second = std::strchr(config, '\n');
    if (second == nullptr) die("KX_GRD10.CFG");
    *second++ = '\0';
    const std::int16_t from = static_cast<std::int16_t>(std::atoi(second));
    const std::int16_t to = static_cast<std::int16_t>(std::atoi(std::strchr(second, '\n') + 1));
    char board[512];
    std::size_t length = 0;
    for (const char* p = config + 2; *p != '\0' && *p != '\r'; ++p) board[length++] = *p == '\\' ? '/' : *p;
    board[length] = '\0';
    char path[640];
    auto board_file = [&](const char* name) {
        std::snprintf(path, sizeof path, "%s/%s", board, name);
        return path;
    };

    // The board's name, for the heading.
    unsigned char sysdat1[kRecord * 4];
    const int sys = open_file(board_file("SYSDAT1.DAT"), O_RDWR);
    if (::pread(sys, sysdat1, sizeof sysdat1, 0) < 122) die("SYSDAT1.DAT");
    ::close(sys);
    char name[41] = {};
    std::memcpy(name, sysdat1 + 81, 40);

    int companions[7] = {-1, -1, -1, -1, -1, -1, -1};
    if (!physical) {
        // The opens of the tool's start-up.
        const char* files[] = {"MWORK/MCONF.DAT", "MWORK/FAREA.DAT", "MWORK/USERS.DAT", "MWORK/USERS.SPM",
                               "MWORK/USERS.SPF", "MWORK/USERS.IDX", "MWORK/ALIAS.IDX"};
        for (int i = 0; i < 7; ++i) companions[i] = open_file(board_file(files[i]), O_RDWR | O_CREAT);
    }
    const int users = open_file(board_file("MWORK/USERS.DAT"), O_RDWR);
    struct stat st;
    if (::fstat(users, &st) != 0) die("fstat");
    const std::size_t records = static_cast<std::size_t>(st.st_size) / kRecord;

    Out log, journal;
    log.fd = open_file("KX_GRD10.LOG", O_RDWR | O_CREAT | O_APPEND);
    journal.fd = open_file("KX_GRD10.UND", O_RDWR | O_CREAT | O_APPEND);
    char heading[512];  // the board's name is at most 40 bytes
    std::snprintf(heading, sizeof heading,
                  "\r\n\r\n\r\n%s Change Security Level Report: 12/25/2026\r\n"
                  "---------------------------------------------------------\r\n\r\n"
                  "User Name                  Old Level     New Level\r\n"
                  "---------------------------------------------------------\r\n",
                  name);
    log.add(heading);
    if (!physical) log.flush();
    bool run_line = false;
    auto lock = [unlocked](int fd, off_t at, off_t length, short type, bool wait = false) {
        return unlocked || bench::lock(fd, at, length, type, wait);
    };

    const std::size_t in_block = physical ? 1024 : static_cast<std::size_t>(scan_block);
    unsigned char* block = static_cast<unsigned char*>(std::malloc(2 * in_block * kRecord));
    if (block == nullptr) die("malloc");
    bool sparse = false;  // the last block had no change: this one is twice as long
    for (std::size_t first = 0, count = 0; first < records; first += count) {
        const std::size_t wanted = sparse ? 2 * in_block : in_block;
        count = records - first < wanted ? records - first : wanted;
        const off_t at = static_cast<off_t>(first * kRecord);
        const off_t bytes = static_cast<off_t>(count * kRecord);
        if (!physical && !lock(users, at, bytes, F_RDLCK, true)) die("shared lock");
        if (::pread(users, block, static_cast<std::size_t>(bytes), at) != bytes) die("pread");
        bool matched = false;
        for (std::size_t k = 0; k < count; ++k) {
            const unsigned char* r = block + k * kRecord;
            if (level_of(r) != from) continue;
            if (!run_line) {
                journal.add("run 1 2026-12-25 06:40:12 from 10 to 20 in C:\\BBS\\\r\n");
                run_line = true;
            }
            journal_line(journal, static_cast<long>(first + k + 1), r, to);
            matched = true;
        }
        sparse = !physical && !matched;
        if (!physical && matched) {
            journal.flush();
            if (!lock(users, at, bytes, F_WRLCK, true)) die("exclusive lock");
        }
        std::size_t held_from = 0;  // the records of the block before it are let go
        for (std::size_t k = 0; k < count; ++k) {
            unsigned char* r = block + k * kRecord;
            if (level_of(r) != from) continue;
            change(r, to);
            if (::pwrite(users, r, kRecord, at + static_cast<off_t>(k * kRecord)) != static_cast<ssize_t>(kRecord))
                die("pwrite");
            if (!physical) {
                std::size_t next = k + 1;
                while (next < count && level_of(block + next * kRecord) != from) ++next;
                if (next == count || next - held_from >= static_cast<std::size_t>(let_go_run)) {
                    lock(users, at + static_cast<off_t>(held_from * kRecord),
                         static_cast<off_t>((next - held_from) * kRecord), F_UNLCK);
                    held_from = next;
                }
            }
            report_row(log, r, from, to);
            if (!physical) log.flush();
        }
        if (!physical && !matched) lock(users, at, bytes, F_UNLCK);
        if (log.size >= kFlush) log.flush();
        if (journal.size >= kFlush) journal.flush();
    }
    log.add("*******************************************************");
    log.flush();
    journal.flush();
    std::free(block);
    if (::close(log.fd) != 0 || ::close(journal.fd) != 0 || ::close(users) != 0) die("close");
    for (const int fd : companions)
        if (fd >= 0) ::close(fd);
    return 0;
}
