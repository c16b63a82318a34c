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

}  // namespace kxboard
