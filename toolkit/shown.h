// Text from a board's files as it may be shown: a user's name or the
// board's name can hold any byte, and none of them may reach a terminal
// or a report as a control. One rule for every place that shows them.
// See docs/utilities.md.
#pragma once

#include <cstddef>
#include <string>

namespace kxboard {

// For standard output and the screen: C0 controls (0x00 to 0x1F), DEL
// and what would be C1 controls appear as \xNN; bytes 0x80 to 0xFF, the
// board's code page 437, as their Unicode characters in UTF-8 when utf8
// is true, else as \xNN. Every other byte is itself.
std::string screen_text(const char* text, std::size_t n, bool utf8);
// As above, utf8 being the character set of the user's locale
// (dos::text_is_utf8(), asked once).
std::string screen_text(const std::string& text);

// For the log, DOS text in the board's own code page: C0 controls and DEL
// appear as \xNN; bytes 0x80 to 0xFF stay as they are.
std::string log_text(const char* text, std::size_t n);
std::string log_text(const std::string& text);

// For a path of the host system in a message: its bytes are the host's
// (UTF-8 on Linux), so only controls are escaped: C0, DEL and the C1
// controls U+0080 to U+009F as UTF-8 writes them, each byte as \xNN.
std::string host_text(const std::string& text);

// Byte c of code page 437 as its Unicode character: 0x20 to 0x7E as
// themselves, 0x80 to 0xFF as the code page has them; the C0 controls and
// DEL as themselves, or as the code page's graphic characters for them
// (0x1B as U+2190, DEL as U+2302) when glyphs is true. Every byte has a
// character of its own either way, so the bytes can be had back.
char32_t cp437_character(unsigned char c, bool glyphs);
// The character in UTF-8, added to out.
void add_utf8(std::string& out, char32_t character);
// Bytes of code page 437 as UTF-8, each by cp437_character().
std::string cp437_to_utf8(const char* text, std::size_t n, bool glyphs);

// UTF-8 text as code page 437: ASCII (controls too) as itself, every other
// character by the code page's bytes 0x80 to 0xFF. False, out unfinished,
// at the first character the code page lacks (in lacking) or at bytes that
// are not UTF-8 (lacking 0xFFFFFFFF).
bool utf8_to_cp437(const std::string& text, std::string& out, char32_t& lacking);

}  // namespace kxboard
