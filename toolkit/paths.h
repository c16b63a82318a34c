// DOS paths put together: a directory and a name joined with one
// backslash, and whether a path exists.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdint>
#include <string>

namespace kxboard {

// Copies dir, one backslash unless dir already ends in one, and name into
// dest, which the caller makes large enough. Returns dest.
char* make_path(char* dest, const char* dir, const char* name);

// make_path into a string of the right size.
[[nodiscard]] std::string joined_path(const char* dir, const char* name);

// 1 when path exists (a directory counts), 0 otherwise.
[[nodiscard]] std::int16_t file_exists(const char* path);

}  // namespace kxboard
