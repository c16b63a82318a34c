// What the fuzz targets share: a rule check that ends the run with the
// line that states it, a scratch directory, and whole-file writes and reads.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

// A broken rule ends the run, with the line that states it.
#define check(ok) ((ok) ? (void)0 : (std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #ok), std::abort()))

namespace fuzz {

// A new directory /tmp/<name>.XXXXXX for the target's files, removed with
// what it holds when the run ends normally; a crash leaves it for a look.
// Its path goes to standard error ("scratch directory: PATH"), so that
// scripts/fuzz checks that this run's own is gone at its end.
inline std::string scratch_dir(const std::string& name) {
    static std::string made;
    std::string pattern = "/tmp/" + name + ".XXXXXX";
    check(made.empty() && ::mkdtemp(pattern.data()) != nullptr);
    std::fprintf(stderr, "scratch directory: %s\n", pattern.c_str());
    made = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(made, ignored);
    });
    return pattern;
}

inline void write_all(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr && std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0);
}

inline std::string read_all(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

}  // namespace fuzz
