/*
 * Turns a directory tree into a map of relative paths to contents and back, lays single writes
 * over such contents, and packs recorded calls into one string that can be cut up again. Paths are
 * cut at the length of root plus one slash, so root must come without a final slash.
 */
#include "tests/support/recorded_disk.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/support.h"

namespace test_support {

Files files_under(const std::string& root) {
    Files files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file()) files[entry.path().string().substr(root.size() + 1)] = read_file(entry.path());
    return files;
}

void put_files_under(const std::string& root, const Files& files) {
    std::filesystem::remove_all(root);
    for (const auto& [path, bytes] : files) {
        std::filesystem::create_directories(std::filesystem::path(root + "/" + path).parent_path());
        write_file(root + "/" + path, bytes);
    }
}

void write_at(std::string& file, off_t offset, const std::string& bytes) {
    const std::size_t end = static_cast<std::size_t>(offset) + bytes.size();
    // Writing 2 bytes at offset 6 of a 3-byte file gives end 8: the file grows to 8, bytes 3 to 5
    // become zero, and replace starts inside the string; past its end it would throw.
    if (file.size() < end) file.resize(end, '\0');
    file.replace(static_cast<std::size_t>(offset), bytes.size(), bytes);
}

std::string below(const std::string& root, const std::string& path) {
    // The slash is part of the comparison, so /tmp/ab is not taken to lie below /tmp/a.
    return path.compare(0, root.size() + 1, root + "/") == 0 ? path.substr(root.size() + 1) : "";
}

std::string path_of_fd(const std::string& root, int fd) {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? below(root, std::string(target, static_cast<std::size_t>(n))) : "";
}

void pack_call(std::string& out, const std::vector<std::string>& fields, const std::string& bytes) {
    for (const std::string& field : fields) out += field + '\n';
    // The count before the bytes lets them hold newlines: field w with bytes abc becomes w,
    // newline, 3, newline, abc.
    out += std::to_string(bytes.size()) + '\n' + bytes;
}

std::vector<RecordedCall> unpack_calls(const std::string& in, std::size_t field_count) {
    std::vector<RecordedCall> calls;
    std::size_t at = 0;
    auto line = [&] {
        const std::size_t end = in.find('\n', at);
        std::string text = in.substr(at, end - at);
        at = end + 1;
        return text;
    };
    while (at < in.size()) {
        RecordedCall call;
        for (std::size_t i = 0; i < field_count; ++i) call.fields.push_back(line());
        const std::size_t size = std::stoul(line());
        call.bytes = in.substr(at, size);
        at += size;
        calls.push_back(std::move(call));
    }
    return calls;
}

}  // namespace test_support
