// Times the text reader and the file copy on a generated DOS text file
// (CR LF lines of 0 to 200 characters) against floors of their own:
//   reader: reader_gets over the whole file, against a minimal loop that
//           reads the same locked 30720-byte blocks and copies each line
//           out after a memchr for its LF, against std::getline on an
//           std::ifstream, and against `wc -l`;
//   copy:   copy_file, against a minimal loop of the same locked 61440-byte
//           transfers between the same deny-write streams, and against `cp`.
// The file lives in a fresh directory under /tmp, removed at the end. Each
// figure is the best of the runs, taken in turns.
//
// reader_bench [--mib N] [--runs N]   (default: 256 MiB, 3 runs)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/file_copy.h>
#include <kxboard/toolkit/locked_io.h>
#include <kxboard/toolkit/reader.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/utility.h>

using namespace kxboard;

namespace {

// The most time the reader may take as a multiple of read_minimal's best: with a floor of 400 ms
// it passes up to 500 ms. Past it, main reports NO and returns 1.
constexpr double kReaderOverFloor = 1.25;
constexpr double kCopyOverFloor = 1.1;
// A generated line needs at most 203 bytes (200 characters, CR, LF and a NUL), so it fits whole; a
// line split in two would upset the line counts main compares.
constexpr int kLineBuffer = 1024;

using Clock = std::chrono::steady_clock;
using bench::dos_path;

// Exits with 2, which keeps a run that could not measure apart from the 1 main returns for a
// missed bound.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "reader_bench: %s\n", what.c_str());
    std::exit(2);
}

// Writes whole chunks of at least 1 MiB, each ending after a CR LF, so the file has no unfinished
// last line and may come out slightly larger than bytes.
void generate(const std::string& path, std::size_t bytes) {
    // A fixed seed gives the same text for the same size, so figures of separate runs can be
    // compared.
    std::mt19937 random(1996);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk;
    std::size_t written = 0;
    while (written < bytes) {
        chunk.clear();
        while (chunk.size() < (1u << 20)) {
            const std::size_t length = random() % 201;
            for (std::size_t i = 0; i < length; ++i) {
                const unsigned r = random() % 32;
                // Values 0 to 25 give a letter and the other six of the 32 a space, so about one
                // character in five is a space.
                chunk += r < 26 ? static_cast<char>('a' + r) : ' ';
            }
            chunk += "\r\n";
        }
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        written += chunk.size();
    }
    // A failed write leaves the stream in its error state, so one test after the loop also finds
    // an earlier failure.
    if (!out) die("cannot write " + path);
}

// What a pass saw: lines, and the sum of the first bytes of those that
// are not empty.
struct Tally {
    std::uint64_t lines = 0;
    std::uint64_t sum = 0;
    void add(char first) {
        ++lines;
        // Line ends are left out so that passes which keep them and passes which strip them reach
        // the same sum; a fully stripped empty line gives NUL, which adds 0.
        if (first != '\r' && first != '\n') sum += static_cast<unsigned char>(first);
    }
};

Tally read_with_reader(const std::string& dos) {
    TEXTREADER* r = reader_open(dos.c_str());
    if (r == nullptr) die("reader_open failed");
    Tally t;
    char line[kLineBuffer];
    while (reader_gets(line, kLineBuffer, r) != nullptr) {
        t.add(line[0]);
    }
    reader_close(r);
    return t;
}

// Carries a partly read line from one block to the next in line and line_length. Open and close
// belong to the timed pass, as in read_with_reader.
Tally read_minimal(const std::string& dos) {
    dos::Stream* s = shared_open(dos.c_str(), "rb", dos::SH_DENYNO);
    if (s == nullptr) die("open failed");
    std::int32_t left = file_length(s);
    std::vector<char> block(kReaderBlock);
    char line[kLineBuffer];
    std::size_t line_length = 0;
    Tally t;
    while (left > 0) {
        // The last block is cut to what is left: 70000 bytes are read as 30720, 30720 and 8560.
        const auto n = static_cast<std::uint16_t>(std::min<std::int32_t>(left, kReaderBlock));
        if (locked_read(block.data(), n, 1, s) != 1) die("block read failed");
        left -= n;
        const char* p = block.data();
        const char* end = p + n;
        while (p < end) {
            const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* stop = lf != nullptr ? lf + 1 : end;
            // Keeps one byte for the NUL. Of a line longer than 1023 bytes only the start is
            // copied, while p still moves past the whole piece.
            const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(stop - p), kLineBuffer - 1 - line_length);
            std::memcpy(line + line_length, p, take);
            line_length += take;
            p = stop;
            // Without an LF the block ended inside a line: nothing is counted yet, and the next
            // block's first piece is appended at line_length.
            if (lf != nullptr) {
                line[line_length] = '\0';
                t.add(line[0]);
                line_length = 0;
            }
        }
    }
    dos::fclose(s);
    return t;
}

Tally read_getline(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    std::string line;
    Tally t;
    while (std::getline(in, line)) {
        // std::getline drops the LF but keeps the CR, so an empty CR LF line arrives as a lone CR.
        // A truly empty string has no first byte to use, and the LF passed instead adds nothing to
        // the sum.
        t.add(line.empty() ? '\n' : line[0]);
    }
    return t;
}

void copy_minimal(const std::string& from, const std::string& to) {
    dos::Stream* source = shared_open(from.c_str(), "rb", dos::SH_DENYWR);
    dos::Stream* destination = shared_open(to.c_str(), "wb", dos::SH_DENYWR);
    if (source == nullptr || destination == nullptr) die("open failed");
    std::vector<char> block(kCopyBlock);
    std::int32_t left = file_length(source);
    while (left > 0) {
        const auto n = static_cast<std::uint16_t>(std::min<std::int32_t>(left, kCopyBlock));
        // The write runs only after a complete read, so a failed read never puts stale block
        // contents into the copy.
        if (locked_read(block.data(), n, 1, source) != 1 || locked_write(block.data(), n, 1, destination) != 1)
            die("block copy failed");
        left -= n;
    }
    dos::fclose(destination);
    dos::fclose(source);
}

void run_command(const std::string& command) {
    if (std::system(command.c_str()) != 0) die(command + " failed");
}

double seconds(const std::function<void()>& pass) {
    const auto start = Clock::now();
    pass();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t mib = 256;
    int runs = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--mib") == 0) mib = std::strtoul(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
        else die(std::string("unknown argument ") + argv[i]);
    }
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/kx_reader_bench_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) die("mkdtemp failed");
    const std::string dir = pattern;
    const std::string text = dir + "/TEXT.TXT", copy = dir + "/COPY.TXT";
    // Comes before the first shared open, in the same place as in the library's own start-up.
    detect_share();
    generate(text, mib << 20);
    // The rates use the real size, since generate may overshoot the size asked for.
    const auto size = std::filesystem::file_size(text);

    Tally by_reader, by_floor, by_getline;
    // Starting values far above any real pass, so the first run replaces them.
    double reader = 1e9, floor = 1e9, getline = 1e9, wc = 1e9, copier = 1e9, copy_floor = 1e9, cp = 1e9;
    read_minimal(dos_path(text));  // warms the page cache
    for (int run = 0; run < runs; ++run) {
        // The passes alternate within each run, so a slow spell of the machine does not fall on
        // one of them alone.
        reader = std::min(reader, seconds([&] { by_reader = read_with_reader(dos_path(text)); }));
        floor = std::min(floor, seconds([&] { by_floor = read_minimal(dos_path(text)); }));
        getline = std::min(getline, seconds([&] { by_getline = read_getline(text); }));
        wc = std::min(wc, seconds([&] { run_command("wc -l " + text + " >/dev/null"); }));
    }
    for (int run = 0; run < runs; ++run) {
        // Each copier starts without a destination file, so none gains or loses by overwriting;
        // removing a missing file is no error.
        std::filesystem::remove(copy);
        copier = std::min(copier, seconds([&] {
            if (copy_file(dos_path(text).c_str(), dos_path(copy).c_str()) != 0) die("copy_file failed");
        }));
        std::filesystem::remove(copy);
        copy_floor = std::min(copy_floor, seconds([&] { copy_minimal(dos_path(text), dos_path(copy)); }));
        std::filesystem::remove(copy);
        cp = std::min(cp, seconds([&] { run_command("cp " + text + " " + copy); }));
    }
    std::filesystem::remove_all(dir);

    // Times are comparable only if the passes did the same work, so the tallies of the last run
    // must agree before anything is printed.
    if (by_reader.lines != by_floor.lines || by_reader.lines != by_getline.lines || by_reader.sum != by_floor.sum ||
        by_reader.sum != by_getline.sum)
        die("the passes saw different lines");
    const double mb = static_cast<double>(size) / (1 << 20);
    std::printf("%.0f MiB, %llu CR LF lines of 0 to 200 characters, best of %d runs\n\n", mb,
                static_cast<unsigned long long>(by_reader.lines), runs);
    struct Figure {
        const char* name;
        double seconds;
    };
    // A table of passes, each with its ratio to the first.
    auto table = [&](const char* ratio, std::initializer_list<Figure> figures) {
        std::printf("%-34s %9s %9s %12s\n", "", "ms", "MiB/s", ratio);
        // The ratio is the first pass's time over this one's: 0.5 s against a floor of 0.4 s
        // prints 1.25, so a value above 1 means the first was slower.
        for (const Figure& f : figures)
            std::printf("%-34s %9.1f %9.0f %12.2f\n", f.name, f.seconds * 1e3, mb / f.seconds,
                        figures.begin()->seconds / f.seconds);
        std::printf("\n");
    };
    table("reader_gets/", {{"reader_gets", reader},
                           {"locked blocks + memchr (floor)", floor},
                           {"std::getline on std::ifstream", getline},
                           {"wc -l", wc}});
    table("copy_file/", {{"copy_file", copier}, {"locked 61440-byte blocks (floor)", copy_floor}, {"cp", cp}});

    // Only the floors and std::getline decide the result; wc and cp are printed for comparison.
    const bool reader_ok = reader <= kReaderOverFloor * floor && reader < getline;
    const bool copy_ok = copier <= kCopyOverFloor * copy_floor;
    std::printf("reader_gets within %.2fx of its floor and faster than std::getline: %s\n", kReaderOverFloor,
                reader_ok ? "yes" : "NO");
    std::printf("copy_file within %.2fx of its floor: %s\n", kCopyOverFloor, copy_ok ? "yes" : "NO");
    return reader_ok && copy_ok ? 0 : 1;
}
