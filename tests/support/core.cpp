/*
 * Converts integers to and from little-endian bytes inside strings, whatever the host's byte
 * order. The put functions overwrite in place with the bytes that le16_of and le32_of make, and
 * user_record uses one of them to lay a level over a background. The reading functions do not
 * check offsets, so callers keep them inside the string.
 */
#include "tests/support/core.h"

#include <cstdio>
#include <system_error>

namespace test_support {

std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

unsigned le_u16(const std::string& bytes, std::size_t at) {
    // Going through unsigned char stops a byte of 0x80 or more from being sign-extended over the
    // other half.
    return static_cast<unsigned char>(bytes[at]) | static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

int le_i16(const std::string& bytes, std::size_t at) { return static_cast<std::int16_t>(le_u16(bytes, at)); }

std::int32_t le_i32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return static_cast<std::int32_t>(v);
}

void put_le16(std::string& bytes, std::size_t at, long value) { bytes.replace(at, 2, le16_of(value)); }

void put_le32(std::string& bytes, std::size_t at, std::int64_t value) { bytes.replace(at, 4, le32_of(value)); }

std::string le16_of(long value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF)};
}

std::string le32_of(std::int64_t value) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

std::string user_record(const std::string& name, int level, const std::string& background) {
    std::string record = background;
    const std::size_t length = name.size() < 408 ? name.size() : 408;
    record.replace(0, length, name, 0, length);
    // Only a shorter name gets a NUL; at 408 it would land on the level.
    if (length < 408) record[length] = '\0';
    put_le16(record, 408, level);
    return record;
}

std::string message_text(const char* format, std::va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

Removal::~Removal() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_support
