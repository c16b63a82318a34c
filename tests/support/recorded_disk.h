// A disk as fault tests replay a run's calls over it: the files below a
// directory by relative path, the calls a child recorded sent back to the
// test whole, and a write's bytes laid over a file's.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

using Files = std::map<std::string, std::string>;

// Every regular file below root, by its path relative to root.
Files files_under(const std::string& root);
// root made afresh to hold exactly files.
void put_files_under(const std::string& root, const Files& files);
// bytes written at offset into file, which grows with zeros to hold them.
void write_at(std::string& file, off_t offset, const std::string& bytes);

// path relative to root, or "" when it is not below root.
std::string below(const std::string& root, const std::string& path);
// The path fd is open on, relative to root, or "" when it is not below root.
std::string path_of_fd(const std::string& root, int fd);

// One recorded call: its fields (none holds a newline) and its bytes.
struct RecordedCall {
    std::vector<std::string> fields;
    std::string bytes;
};
// The call appended to out, as unpack_calls reads it back.
void pack_call(std::string& out, const std::vector<std::string>& fields, const std::string& bytes);
// The calls packed in, each of field_count fields.
std::vector<RecordedCall> unpack_calls(const std::string& in, std::size_t field_count);

}  // namespace test_support
