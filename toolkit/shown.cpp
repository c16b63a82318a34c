#include <kxboard/toolkit/shown.h>

#include <cstdint>
#include <cstdio>

#include <kxboard/platform/dos.h>

namespace kxboard {

namespace {

// Code page 437, bytes 0x80 to 0xFF, as Unicode.
constexpr std::uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
static_assert(sizeof kCp437High / sizeof kCp437High[0] == 128);

void add_escaped(std::string& out, unsigned char c) {
    char code[8];
    std::snprintf(code, sizeof code, "\\x%02X", c);
    out += code;
}

void add_utf8(std::string& out, std::uint16_t u) {
    if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
    } else {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (u & 0x3F));
}

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

std::string screen_text(const char* text, std::size_t n, bool utf8) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_c0_or_del(c) || (c >= 0x80 && !utf8)) add_escaped(out, c);
        else if (c >= 0x80) add_utf8(out, kCp437High[c - 0x80]);
        else out += static_cast<char>(c);
    }
    return out;
}

std::string screen_text(const std::string& text) {
    static const bool utf8 = dos::text_is_utf8();
    return screen_text(text.data(), text.size(), utf8);
}

std::string log_text(const char* text, std::size_t n) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_c0_or_del(c)) add_escaped(out, c);
        else out += static_cast<char>(c);
    }
    return out;
}

std::string log_text(const std::string& text) { return log_text(text.data(), text.size()); }

std::string host_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const bool c1 = b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (b < 0x20 || b == 0x7F || c1) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", b);
            out += code;
            if (c1) {
                std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(text[++i]));
                out += code;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace kxboard
