// Helpers every test binary shares, the Windows one too: record bytes in
// little-endian order, text as record-file paths are reported, an error
// handler's message, and a scratch directory's removal.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace test_support {

// The text with a..z upper-cased, as record-file paths are reported.
std::string upper(std::string text);

// Little-endian integers at byte `at` of record bytes.
unsigned le_u16(const std::string& bytes, std::size_t at);
int le_i16(const std::string& bytes, std::size_t at);
std::int32_t le_i32(const std::string& bytes, std::size_t at);
void put_le16(std::string& bytes, std::size_t at, long value);
void put_le32(std::string& bytes, std::size_t at, std::int64_t value);
// The two or four bytes of value.
std::string le16_of(long value);
std::string le32_of(std::int64_t value);

// A user record of 1024 bytes: background's bytes with the name and its NUL
// at 0 (a name of 408 bytes or more is cut there) and the level at 408.
std::string user_record(const std::string& name, int level,
                        const std::string& background = std::string(1024, '\0'));

// The message a printf-style error handler is given, as text.
std::string message_text(const char* format, std::va_list args);

// A directory removed with its content when this goes; its owner makes it.
class Removal {
public:
    Removal() = default;
    ~Removal();
    Removal(const Removal&) = delete;
    Removal& operator=(const Removal&) = delete;

    void set(const std::filesystem::path& path) { path_ = path; }

private:
    std::filesystem::path path_;
};

}  // namespace test_support
