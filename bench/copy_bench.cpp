// Times copy_file against `cp` on each file system given, with the copy's
// close included: into a new destination, and over an existing one of the
// same size (which both empty first). Each pass starts with the file
// system's dirty data written out (syncfs); the figures are medians of
// interleaved runs. On ext4, copy_file into a new file must take at most
// kCopyOverCp times as long as cp.
//
// Two plain loops show what the transfer size costs by itself: pread and
// pwrite of kCopyBlock bytes with no locks and no sharing (the floor of any
// copy in such blocks), and the same in 65536-byte blocks. Where the page
// cache uses large folios (ext4 since Linux 6.16), a write of 61440 bytes
// at a multiple of 61440 gets only small folios, and the first loop is
// much slower than the second.
//
// copy_bench [--mib N] [--runs N] [--dir DIR]...   (default: 256 MiB, 5 runs,
//                                                  /tmp and /dev/shm)
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include <kxboard/toolkit/file_copy.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/utility.h>

using namespace kxboard;

namespace {

constexpr double kCopyOverCp = 1.3;
constexpr long kExt4Magic = 0xEF53;
constexpr long kTmpfsMagic = 0x01021994;

using Clock = std::chrono::steady_clock;
using bench::dos_path;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "copy_bench: %s\n", what.c_str());
    std::exit(2);
}

// The file system's name, as df -T gives the common ones.
std::string file_system_of(const std::string& dir) {
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0) die("statfs " + dir + " failed");
    if (fs.f_type == kExt4Magic) return "ext4";
    if (fs.f_type == kTmpfsMagic) return "tmpfs";
    char hex[32];
    std::snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(fs.f_type));
    return hex;
}

void generate(const std::string& path, std::size_t bytes) {
    std::mt19937_64 random(1996);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("cannot create " + path);
    std::vector<std::uint64_t> chunk((1u << 20) / sizeof(std::uint64_t));
    for (std::size_t written = 0; written < bytes; written += 1u << 20) {
        for (auto& word : chunk) word = random();
        if (::write(fd, chunk.data(), 1u << 20) != 1 << 20) die("cannot write " + path);
    }
    ::close(fd);
}

void write_out(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::syncfs(fd) != 0) die("syncfs " + dir + " failed");
    ::close(fd);
}

// A copy in plain blocks of block bytes, into a new destination.
void copy_plain(const std::string& from, const std::string& to, std::size_t block) {
    const int source = ::open(from.c_str(), O_RDONLY);
    const int destination = ::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
    if (source < 0 || destination < 0) die("cannot open for the plain copy");
    std::vector<char> buffer(block);
    for (off_t at = 0;; at += static_cast<off_t>(block)) {
        const ssize_t got = ::pread(source, buffer.data(), block, at);
        if (got < 0) die("plain read failed");
        if (got == 0) break;
        if (::pwrite(destination, buffer.data(), static_cast<std::size_t>(got), at) != got) die("plain write failed");
    }
    if (::close(destination) != 0) die("plain close failed");
    ::close(source);
}

double seconds(const std::function<void()>& pass) {
    const auto start = Clock::now();
    pass();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Result {
    std::string dir, file_system;
    double copy_new, cp_new, copy_over, cp_over, plain_block, plain_64k;
};

Result measure(const std::string& where, std::size_t mib, int runs) {
    std::string pattern = where + "/kx_copy_bench_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp in " + where + " failed");
    const std::string dir = pattern;
    const std::string source = dir + "/SOURCE.DAT", copy = dir + "/COPY.DAT";
    generate(source, mib << 20);
    const std::string copier = dos_path(source), copied = dos_path(copy);
    const std::string cp = "cp " + source + " " + copy;
    auto by_copy_file = [&] {
        if (copy_file(copier.c_str(), copied.c_str()) != 0) die("copy_file failed");
    };
    auto by_cp = [&] {
        if (std::system(cp.c_str()) != 0) die(cp + " failed");
    };
    // A pass into a new destination, or over one left by the pass before.
    auto pass = [&](const std::function<void()>& body, bool fresh) {
        if (fresh) std::filesystem::remove(copy);
        write_out(dir);
        return seconds(body);
    };
    by_cp();  // reads the source into the page cache
    std::vector<double> copy_new, cp_new, copy_over, cp_over, plain_block, plain_64k;
    for (int run = 0; run < runs; ++run) {
        copy_new.push_back(pass(by_copy_file, true));
        cp_new.push_back(pass(by_cp, true));
        copy_over.push_back(pass(by_copy_file, false));
        cp_over.push_back(pass(by_cp, false));
        plain_block.push_back(pass([&] { copy_plain(source, copy, kCopyBlock); }, true));
        plain_64k.push_back(pass([&] { copy_plain(source, copy, 65536); }, true));
    }
    std::filesystem::remove_all(dir);
    return {where,          file_system_of(where), median(copy_new),    median(cp_new),
            median(copy_over), median(cp_over),    median(plain_block), median(plain_64k)};
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 256;
    int runs = 5;
    std::vector<std::string> dirs;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--dir") == 0) dirs.push_back(argv[i + 1]);
        else die(std::string("unknown argument ") + argv[i]);
    }
    if (dirs.empty()) dirs = {"/tmp", "/dev/shm"};
    if (runs < 1) die("--runs must be at least 1");
    detect_share();

    std::printf("%zu MiB of random bytes, medians of %d interleaved runs, each after syncfs\n\n", mib, runs);
    std::printf("%-12s %-8s %-20s %9s %9s %16s\n", "directory", "fs", "destination", "copy_file", "cp", "copy_file / cp");
    bool ok = true, ext4_seen = false;
    for (const std::string& dir : dirs) {
        const Result r = measure(dir, mib, runs);
        std::printf("%-12s %-8s %-20s %7.1fms %7.1fms %16.2f\n", r.dir.c_str(), r.file_system.c_str(), "new",
                    r.copy_new * 1e3, r.cp_new * 1e3, r.copy_new / r.cp_new);
        std::printf("%-12s %-8s %-20s %7.1fms %7.1fms %16.2f\n", "", "", "existing, same size", r.copy_over * 1e3,
                    r.cp_over * 1e3, r.copy_over / r.cp_over);
        std::printf("%-12s %-8s %-20s %7.1fms %9s %16.2f\n", "", "", "new, plain 61440 B", r.plain_block * 1e3, "",
                    r.plain_block / r.cp_new);
        std::printf("%-12s %-8s %-20s %7.1fms %9s %16.2f\n", "", "", "new, plain 65536 B", r.plain_64k * 1e3, "",
                    r.plain_64k / r.cp_new);
        if (r.file_system == "ext4") {
            ext4_seen = true;
            ok = ok && r.copy_new <= kCopyOverCp * r.cp_new;
        }
    }
    std::printf("\n");
    if (ext4_seen)
        std::printf("copy_file into a new file within %.2fx of cp on ext4: %s\n", kCopyOverCp, ok ? "yes" : "NO");
    else
        std::printf("no ext4 directory among those measured (give one with --dir)\n");
    return ok ? 0 : 1;
}
