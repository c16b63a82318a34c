// The text screen on the controlling terminal, drawn with ECMA-48 control
// sequences gathered in a buffer. TERM=dumb turns it off; NO_COLOR (set,
// not empty) leaves out every colour sequence. The picture of the screen
// is the common code's (platform/common/console.cpp).

#include "platform/posix/internal.h"

#include <langinfo.h>
#include <locale.h>

namespace kxboard::dos::posix {

namespace {

constexpr std::size_t kTerminalBuffer = 4096;

struct Terminal {
    int fd = -1;
    std::size_t len = 0;
    char buf[kTerminalBuffer] = {};
};
constinit Terminal g_terminal;

void write_out() {
    if (g_terminal.len > 0 && g_terminal.fd >= 0) write_all(g_terminal.fd, g_terminal.buf, g_terminal.len);
    g_terminal.len = 0;
}

void put(const char* p, std::size_t n) {
    while (n > 0) {
        if (g_terminal.len == kTerminalBuffer) write_out();
        const std::size_t room = kTerminalBuffer - g_terminal.len;
        const std::size_t take = n < room ? n : room;
        std::memcpy(g_terminal.buf + g_terminal.len, p, take);
        g_terminal.len += take;
        p += take;
        n -= take;
    }
}

}  // namespace

}  // namespace kxboard::dos::posix

namespace kxboard::dos::os {

using namespace kxboard::dos::posix;

bool screen_open(bool* colour) {
    const char* term = std::getenv("TERM");
    if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
    const char* no_colour = std::getenv("NO_COLOR");
    *colour = no_colour == nullptr || no_colour[0] == '\0';
    g_terminal.fd = sys_open("/dev/tty", O_WRONLY | O_NOCTTY);
    return g_terminal.fd >= 0;
}

void screen_cursor(int column, int row) {
    char seq[32];
    const int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column);
    put(seq, static_cast<std::size_t>(n));
}

void screen_colour(int colour) {
    // The DOS palette runs blue, green, cyan, red...; ECMA-48 runs red,
    // green, yellow, blue...: the same three bits, red and blue swapped.
    static constexpr int kEcmaOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    char seq[16];
    const int n = colour < 0 ? std::snprintf(seq, sizeof seq, "\x1b[0m")
                             : std::snprintf(seq, sizeof seq, "\x1b[%dm", kEcmaOf[colour & 7] + (colour < 8 ? 30 : 90));
    put(seq, static_cast<std::size_t>(n));
}

void screen_text(const char* text, std::size_t n) { put(text, n); }

void screen_clear() { put("\x1b[2J\x1b[H", 7); }

void screen_flush() { write_out(); }

}  // namespace kxboard::dos::os

// ================================================================ character set

namespace kxboard::dos {

// The locale the environment names (LC_ALL, LC_CTYPE, LANG), asked for on
// its own, so that the program's own locale stays "C".
bool text_is_utf8() {
    const locale_t wanted = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
    if (wanted == static_cast<locale_t>(0)) return false;
    const char* set = ::nl_langinfo_l(CODESET, wanted);
    const bool utf8 = set != nullptr && std::strcmp(set, "UTF-8") == 0;
    ::freelocale(wanted);
    return utf8;
}

}  // namespace kxboard::dos
