#include "tool/config.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include <kxboard/platform/dos.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/shown.h>
#include <kxboard/toolkit/datafile.h>

using namespace kxboard;

std::int16_t old_level;
std::int16_t new_level;

namespace {

constexpr const char* kConfigName = "KX_GRD10.CFG";

constexpr const char* kTooFew = "Not enough lines in KX_GRD10.CFG!\n";

// Shown of a refused line at most; the rest is counted.
constexpr std::size_t kShownBytes = 60;

// The refusal of a path that SYSPATH cannot hold, counted with the final
// backslash the path is given: the limit and the length.
std::string too_long(std::size_t length) {
    return "System path in KX_GRD10.CFG is too long! " + std::to_string(length) +
           " characters with its final backslash, at most " + std::to_string(kMaxPath) + ".\n";
}

// A drive the system has not (on a system without drives, every drive
// letter names its root): said on standard error, with where the path is
// read.
void tell_drive_reading(const char* path) {
    if (!std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':') return;
    char host[4096], back[4096];
    if (!dos::os_name(path, host, sizeof host) || !dos::dos_path_of(host, back, sizeof back)) return;
    if (std::toupper(static_cast<unsigned char>(back[0])) == std::toupper(static_cast<unsigned char>(path[0])) &&
        back[1] == ':')
        return;
    dos::print_error((std::string(dos::program_name()) + ": drive " + static_cast<char>(std::toupper(path[0])) +
                      ": is read as " + std::string(back, 2) + " here: " + screen_text(path) + " is " + host_text(host) +
                      "\n")
                         .c_str());
}

[[noreturn]] void config_failure(const char* message) {
    dos::print(message);
    dos::exit(1);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr char kCtrlZ = 0x1A;
// Read of the file at most; the three lines fit in far less.
constexpr std::size_t kMostRead = std::size_t{1} << 20;

// The file's bytes up to its end, a Ctrl-Z or a failed read.
std::string contents_of(dos::Stream* config) {
    std::string bytes;
    char block[4096];
    std::size_t n;
    while (bytes.size() < kMostRead && (n = dos::fread(block, 1, sizeof block, config)) > 0) bytes.append(block, n);
    const std::size_t end = bytes.find(kCtrlZ);
    if (end != std::string::npos) bytes.resize(end);
    return bytes;
}

// One line from at without its line end, LF or CR LF; false at the end
// before any character. As in DOS text mode, a CR belongs to a line end
// only right before its LF: anywhere else it stays in the line.
bool read_line(const std::string& bytes, std::size_t& at, std::string& line) {
    line.clear();
    if (at >= bytes.size()) return false;
    const std::size_t end = bytes.find('\n', at);
    line = bytes.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? bytes.size() : end + 1;
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

std::string not_a_directory(const std::string& line) {
    return "Line 1 of KX_GRD10.CFG is not a directory: " + shown_text(line, kShownBytes) + "\n";
}

std::string refusal(int number, const std::string& line) {
    return "Line " + std::to_string(number) +
           " of KX_GRD10.CFG is not a security level (a whole number from -32768 to 32767): " +
           shown_text(line, kShownBytes) + "\n";
}

}  // namespace

std::string shown_text(const std::string& text, std::size_t max) {
    std::string shown = "\"";
    const std::size_t take = text.size() < max ? text.size() : max;
    for (std::size_t i = 0; i < take; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            shown += '\\';
            shown += static_cast<char>(c);
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            shown += escaped;
        }
    }
    shown += '"';
    if (take < text.size()) shown += " and " + std::to_string(text.size() - take) + " more characters";
    return shown;
}

bool parse_level(const std::string& line, std::int16_t* level) {
    std::size_t at = 0;
    while (at < line.size() && is_blank(line[at])) ++at;
    const bool negative = at < line.size() && line[at] == '-';
    if (at < line.size() && (line[at] == '+' || line[at] == '-')) ++at;
    const std::size_t digits = at;
    long value = 0;
    for (; at < line.size() && is_digit(line[at]); ++at) {
        value = value * 10 + (line[at] - '0');
        if (value > 32768) return false;
    }
    if (at == digits) return false;
    while (at < line.size() && is_blank(line[at])) ++at;
    if (at != line.size()) return false;
    if (negative) value = -value;
    if (value > 32767) return false;
    *level = static_cast<std::int16_t>(value);
    return true;
}

void read_config() {
    // Read whole, so that a CR is seen where it stands. Never through a
    // link or a second name (a hard link): a run as root reads it before
    // it takes the board owner's rights, and echoes a line that is wrong.
    dos::Stream* config = dos::fopen_no_link(kConfigName, "rb");
    if (!config) {
        dos::print("Can't open KX_GRD10.CFG!\n");
        print_host_reason(kConfigName);
        dos::exit(1);
    }
    const char* failure = read_config_from(config);
    dos::fclose(config);
    if (failure) config_failure(failure);
    tell_drive_reading(SYSPATH);
}

const char* read_config_from(dos::Stream* config) {
    static std::string message;
    std::string path, old_line, new_line;
    const std::string bytes = contents_of(config);
    std::size_t at = 0;
    if (!read_line(bytes, at, path) || !read_line(bytes, at, old_line) || !read_line(bytes, at, new_line))
        return kTooFew;

    // A byte order mark, as some editors write, is no part of the path; nor
    // are blanks after it, which no DOS path ends in.
    if (path.compare(0, 3, "\xEF\xBB\xBF") == 0) path.erase(0, 3);
    const std::string line = path;
    while (!path.empty() && is_blank(path.back())) path.pop_back();
    // Nothing, or a NUL (which would end the path early), names no directory:
    // the root is never the board by accident.
    if (path.empty() || path.find('\0') != std::string::npos) return (message = not_a_directory(line)).c_str();
    // A final slash is the path's separator: it becomes the backslash,
    // instead of gaining one.
    if (path.back() == '/') path.back() = '\\';
    if (path.empty() || path.back() != '\\') path += '\\';
    // Longer than SYSPATH holds: stop here, before any host file is opened
    // under a cut-off directory.
    if (path.size() > kMaxPath) return (message = too_long(path.size())).c_str();

    std::int16_t old_value = 0, new_value = 0;
    if (!parse_level(old_line, &old_value)) return (message = refusal(2, old_line)).c_str();
    if (!parse_level(new_line, &new_value)) return (message = refusal(3, new_line)).c_str();
    old_level = old_value;
    new_level = new_value;
    std::memcpy(SYSPATH, path.c_str(), path.size() + 1);
    return nullptr;
}
