/*
 * Joins a directory and a name with a backslash and tells whether a path exists.
 */
#include <kxboard/toolkit/paths.h>

#include <cstring>

#include <kxboard/platform/dos.h>

namespace kxboard {

char* make_path(char* dest, const char* dir, const char* name) {
    std::strcpy(dest, dir);
    const std::size_t length = std::strlen(dest);
    // An empty dir gets the backslash too, so joining "" and "A" gives "\A", a path from the root.
    if (length == 0 || dest[length - 1] != '\\') std::strcat(dest, "\\");
    std::strcat(dest, name);
    return dest;
}

std::string joined_path(const char* dir, const char* name) {
    std::string joined(std::strlen(dir) + 1 + std::strlen(name) + 1, '\0');
    make_path(joined.data(), dir, name);
    joined.resize(std::strlen(joined.c_str()));
    return joined;
}

std::int16_t file_exists(const char* path) { return dos::access(path, 0) == 0 ? 1 : 0; }

}  // namespace kxboard
