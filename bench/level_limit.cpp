// The physical limit of a level change run, as a process of its own that
// knows nothing of the tool: USERS.DAT read in 1 MiB blocks, each record at
// the old level given the new one as the tool gives it (flag bits 10 to 79
// cleared, the reserved tail zeroed) and written with one pwrite, then the
// bytes the tool's run wrote to its journal and its log appended to each in
// 1 MiB writes. No locks, no syncs.
//
// level_limit USERS.DAT OLD NEW JOURNAL JOURNAL_BYTES LOG LOG_BYTES
// Prints the number of records changed; status 0, or 2 on a failed call.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr long kRecord = 1024;
constexpr long kLevelAt = 408;
constexpr long kFlagsAt = 458;  // flag bits 0..79; the tool keeps bits 0..9
constexpr long kTailAt = 468;
constexpr long kBlock = 1 << 20;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "level_limit: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

void append(const char* path, long bytes, const char* buffer) {
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) die(path);
    while (bytes > 0) {
        const long take = bytes < kBlock ? bytes : kBlock;
        if (::write(fd, buffer, static_cast<size_t>(take)) != take) die(path);
        bytes -= take;
    }
    if (::close(fd) != 0) die(path);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) {
        std::fprintf(stderr, "usage: level_limit USERS.DAT OLD NEW JOURNAL JOURNAL_BYTES LOG LOG_BYTES\n");
        return 2;
    }
    const int from = std::atoi(argv[2]), to = std::atoi(argv[3]);
    static char block[kBlock];
    const int fd = ::open(argv[1], O_RDWR);
    if (fd < 0) die(argv[1]);
    long changed = 0;
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, block, kBlock, at);
        if (got < 0) die("pread");
        if (got == 0) break;
        for (long r = 0; r + kRecord <= got; r += kRecord) {
            unsigned char* record = reinterpret_cast<unsigned char*>(block) + r;
            const int level = static_cast<short>(record[kLevelAt] | (record[kLevelAt + 1] << 8));
            if (level != from) continue;
            record[kLevelAt] = static_cast<unsigned char>(to & 0xFF);
            record[kLevelAt + 1] = static_cast<unsigned char>((to >> 8) & 0xFF);
            record[kFlagsAt + 1] &= 0x03;
            std::memset(record + kFlagsAt + 2, 0, kTailAt - kFlagsAt - 2);
            std::memset(record + kTailAt, 0, kRecord - kTailAt);
            if (::pwrite(fd, record, kRecord, at + r) != kRecord) die("pwrite");
            ++changed;
        }
        at += got;
    }
    if (::close(fd) != 0) die(argv[1]);
    std::memset(block, 'x', sizeof block);
    append(argv[4], std::atol(argv[5]), block);
    append(argv[6], std::atol(argv[7]), block);
    std::printf("%ld\n", changed);
    return 0;
}
