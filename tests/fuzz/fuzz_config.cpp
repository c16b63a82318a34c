// The configuration reader on arbitrary KX_GRD10.CFG bytes, checked against
// a plain reading of the same bytes: DOS text (a line ends in LF or CR LF,
// a Ctrl-Z ends the file), three lines; line 1 without a byte order mark
// and the blanks at its end, refused when nothing is left or it holds a
// NUL; lines 2 and 3 each blanks, a sign, digits and blanks of a value from
// -32768 to 32767 (a lone CR is none of these), or refused.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kxboard/platform/dos.h>
#include "tests/fuzz/fuzz_support.h"
#include "tool/config.h"
#include <kxboard/board/hostfiles.h>

using namespace kxboard;

namespace {

std::string g_file;

// One line without its LF or CR LF; false at the end before any character.
bool take(const std::string& text, std::size_t& at, std::string& line) {
    if (at >= text.size()) return false;
    const std::size_t end = text.find('\n', at);
    line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

constexpr long kNone = -100000;

bool blank(char c) { return c == ' ' || c == '\t'; }

// The level of a line, or kNone when it is none.
long level_of(const std::string& line) {
    std::size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos) return kNone;
    long sign = 1;
    if (line[i] == '+' || line[i] == '-') sign = line[i++] == '-' ? -1 : 1;
    const std::size_t digits_end = line.find_first_not_of("0123456789", i);
    const std::string digits = line.substr(i, digits_end == std::string::npos ? std::string::npos : digits_end - i);
    if (digits.empty()) return kNone;
    if (digits_end != std::string::npos && line.find_first_not_of(" \t", digits_end) != std::string::npos)
        return kNone;
    const std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    if (significant.size() > 5) return kNone;
    const long value = sign * (significant.empty() ? 0 : std::stol(significant));
    return value < -32768 || value > 32767 ? kNone : value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_file.empty()) {
        g_file = fuzz::scratch_dir("kx_fuzz_config") + "/KX_GRD10.CFG";
    }
    fuzz::write_all(g_file, data, size);

    std::string text;  // up to a Ctrl-Z
    for (std::size_t i = 0; i < size && data[i] != 26; ++i) text += static_cast<char>(data[i]);
    std::size_t at = 0;
    std::string path, old_text, new_text;
    const bool enough = take(text, at, path) && take(text, at, old_text) && take(text, at, new_text);

    std::memset(SYSPATH, 0x7f, sizeof SYSPATH);
    old_level = 11111;
    new_level = 22222;
    dos::Stream* config = dos::fopen(("C:" + g_file).c_str(), "rb");
    check(config != nullptr);
    const char* failure = read_config_from(config);
    dos::fclose(config);

    if (!enough) {
        check(failure != nullptr && std::strcmp(failure, "Not enough lines in KX_GRD10.CFG!\n") == 0);
        return 0;
    }
    if (path.rfind("\xEF\xBB\xBF", 0) == 0) path.erase(0, 3);
    while (!path.empty() && blank(path.back())) path.pop_back();
    const bool unchanged = old_level == 11111 && new_level == 22222 && static_cast<unsigned char>(SYSPATH[0]) == 0x7f;
    if (path.empty() || path.find('\0') != std::string::npos) {
        check(failure != nullptr && std::string(failure).rfind("Line 1 of KX_GRD10.CFG is not a directory: \"", 0) == 0);
        check(unchanged);
        return 0;
    }
    if (path.back() == '/') path.back() = '\\';
    if (path.back() != '\\') path += '\\';
    if (path.size() > 80) {
        check(failure != nullptr && std::strncmp(failure, "System path in KX_GRD10.CFG is too long! ", 41) == 0);
        check(unchanged);
        return 0;
    }
    const long old_value = level_of(old_text), new_value = level_of(new_text);
    if (old_value == kNone || new_value == kNone) {
        const std::string line = old_value == kNone ? "Line 2 " : "Line 3 ";
        check(failure != nullptr && std::string(failure).rfind(line + "of KX_GRD10.CFG is not a security level", 0) == 0);
        const std::string message = failure;
        check(message.back() == '\n' && message.find('\n') == message.size() - 1);
        for (char c : message.substr(0, message.size() - 1)) check(c >= 0x20 && c < 0x7F);
        check(unchanged);
        return 0;
    }
    check(failure == nullptr);
    check(std::memchr(SYSPATH, '\0', sizeof SYSPATH) != nullptr && path == SYSPATH);
    check(old_level == old_value && new_level == new_value);
    return 0;
}
