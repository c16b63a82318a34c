/*
 * Turns board text, code page 437 bytes, into forms fit for a screen, a log or UTF-8 output, and
 * UTF-8 back into the code page. The functions that show text walk it byte by byte and write
 * controls as visible escapes, differing in what they do with bytes from 0x80 up. The conversions
 * to Unicode go through cp437_character and add_utf8, and the way back decodes strictly and
 * searches the same upper table. Nothing is shared between calls but constant tables and one
 * remembered answer about the locale.
 */
#include <kxboard/toolkit/shown.h>

#include <algorithm>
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

// The code page's graphic characters for bytes 0x00 to 0x1F (0x00 has
// none: a blank) and for DEL.
constexpr std::uint16_t kCp437Low[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr std::uint16_t kCp437Del = 0x2302;

bool is_c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

// The bytes 'A', 0x1B, 0x82 give A, \x1B and then C3 A9 (U+00E9) when utf8 is true, or \x82 when
// it is not.
std::string screen_text(const char* text, std::size_t n, bool utf8) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // char may be signed, and a byte such as 0x82 would then be negative and pass for a
        // control in the c < 0x20 test.
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_c0_or_del(c) || (c >= 0x80 && !utf8)) add_escaped(out, c);
        else if (c >= 0x80) add_utf8(out, cp437_character(c, false));
        else out += static_cast<char>(c);
    }
    return out;
}

std::string screen_text(const std::string& text) {
    // Set on the first call and kept, so a later change of locale has no effect here.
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
        // C2 85 is escaped as \xC2\x85, while C2 A9 passes whole. Only a byte after C2 counts,
        // because 0x80 to 0x9F also occur as continuation bytes of ordinary characters. The size
        // test keeps a final C2 from reading past the end.
        const bool c1 = b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (b < 0x20 || b == 0x7F || c1) {
            // Exactly four characters and the closing NUL.
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02X", b);
            out += code;
            if (c1) {
                // Steps over the second byte, or the loop would meet it again and add it raw.
                std::snprintf(code, sizeof code, "\\x%02X", static_cast<unsigned char>(text[++i]));
                out += code;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

char32_t cp437_character(unsigned char c, bool glyphs) {
    if (c >= 0x80) return kCp437High[c - 0x80];
    if (glyphs && c == 0x7F) return kCp437Del;
    // NUL is left out because its table entry is a blank: mapped to that, it could not be told
    // from a real space.
    if (glyphs && c < 0x20 && c != 0) return kCp437Low[c];
    return c;
}

// Takes six bits a byte from the low end, with the rest in the lead byte: U+2190 becomes E2 86 90.
// The value is not checked, so the caller must pass a real character, not a surrogate or anything
// above 0x10FFFF.
void add_utf8(std::string& out, char32_t u) {
    if (u < 0x80) {
        out += static_cast<char>(u);
        return;
    }
    if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
    } else if (u < 0x10000) {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (u >> 18));
        out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (u & 0x3F));
}

// With glyphs false, controls come out as raw bytes; with it true, 0x1B becomes E2 86 90, though
// NUL still stays a zero byte.
std::string cp437_to_utf8(const char* text, std::size_t n, bool glyphs) {
    std::string out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80 && (!glyphs || (c >= 0x20 && c != 0x7F))) out += static_cast<char>(c);
        else add_utf8(out, cp437_character(c, glyphs));
    }
    return out;
}

namespace {

// The next character of UTF-8 text from at; false at bytes that are not
// UTF-8 (an overlong form, a surrogate, a cut sequence).
bool next_character(const std::string& text, std::size_t& at, char32_t& u) {
    // Needs at < text.size(). On failure at stays past the bytes already read.
    const auto lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80) {
        u = lead;
        return true;
    }
    int more = -1;
    // 0x80 to 0xBF are continuation bytes, C0 and C1 could begin only overlong forms, and F5
    // upward would exceed 0x10FFFF, so none of them may lead.
    if (lead >= 0xC2 && lead <= 0xDF) more = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) more = 2;
    else if (lead >= 0xF0 && lead <= 0xF4) more = 3;
    if (more < 0) return false;
    // Keeps the lead byte's payload: the mask is 0x1F, 0x0F or 0x07 for one, two or three further
    // bytes.
    u = lead & (0x3F >> more);
    for (int k = 0; k < more; ++k) {
        if (at == text.size()) return false;
        const auto c = static_cast<unsigned char>(text[at++]);
        if ((c & 0xC0) != 0x80) return false;
        u = (u << 6) | (c & 0x3F);
    }
    // The smallest value that needs this length. E0 80 80 decodes to 0, below 0x800, and is
    // refused as overlong.
    const char32_t least = more == 1 ? 0x80 : more == 2 ? 0x800 : 0x10000;
    return u >= least && u <= 0x10FFFF && (u < 0xD800 || u > 0xDFFF);
}

}  // namespace

// out is cleared first, so it must not be the same string as text. lacking is written only on
// failure. Graphic characters made from controls by glyphs are not in the upper table, so such
// text fails here.
bool utf8_to_cp437(const std::string& text, std::string& out, char32_t& lacking) {
    out.clear();
    for (std::size_t at = 0; at < text.size();) {
        char32_t u = 0;
        if (!next_character(text, at, u)) {
            lacking = 0xFFFFFFFF;
            return false;
        }
        if (u < 0x80) {
            out += static_cast<char>(u);
            continue;
        }
        const std::uint16_t* found = std::find(kCp437High, kCp437High + 128, static_cast<std::uint16_t>(u));
        // The search used only the low 16 bits, so U+100C7 would match the entry for U+00C7; the
        // range test turns it away.
        if (u > 0xFFFF || found == kCp437High + 128) {
            lacking = u;
            return false;
        }
        // The table index gives the byte: U+00E9 is at index 2, hence 0x82.
        out += static_cast<char>(0x80 + (found - kCp437High));
    }
    return true;
}

}  // namespace kxboard
