// The text screen on the controlling terminal.

#include "platform/posix/internal.h"

namespace dos::posix {

// ================================================================ console
// The console keeps a picture of the screen as the program drew it. A
// refresh sends the terminal only the cells that changed since the last
// one, then the cursor and the colour as they stand: the latest state, not
// every step on the way. It runs at most every 40 ms in cputs(), and in
// delay(), before print(), at exit() and at the end of the program, so the
// bytes sent grow with the time a program draws, not with how often it
// redraws a cell. TERM=dumb turns the console off; NO_COLOR (set, not
// empty) leaves out every colour sequence.

constexpr std::size_t kConsoleBuffer = 4096;
constexpr long kConsoleIntervalNs = 40L * 1000 * 1000;
constexpr int kScreenColumns = 132;  // the largest DOS text screen
constexpr int kScreenRows = 60;
constexpr int kDefaultColour = -1;   // the terminal's own colours
// Past this column a terminal may wrap, so the cursor is taken as unknown.
constexpr int kSafeColumns = 80;

// A character cell; ch 0 is a cell the program has not drawn (wanted) or
// whose content on the terminal is not known (shown).
struct Cell {
    char ch;
    signed char colour;
};

struct Console {
    bool tried = false;
    int fd = -1;
    bool colour_on = true;
    std::size_t len = 0;
    struct timespec last = {0, 0};
    int column = 0, row = 0;            // the program's cursor; 0: no gotoxy yet
    int colour = kDefaultColour;        // the program's colour
    int term_column = 0, term_row = 0;  // the terminal's cursor; 0: not known
    int term_colour = kDefaultColour;
    bool dirty[kScreenRows] = {};
    Cell wanted[kScreenRows][kScreenColumns] = {};
    Cell shown[kScreenRows][kScreenColumns] = {};
    char buf[kConsoleBuffer] = {};
};
constinit Console g_console;

bool console_ready() {
    if (!g_console.tried) {
        g_console.tried = true;
        const char* term = std::getenv("TERM");
        if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
        const char* no_colour = std::getenv("NO_COLOR");
        g_console.colour_on = no_colour == nullptr || no_colour[0] == '\0';
        g_console.fd = sys_open("/dev/tty", O_WRONLY | O_NOCTTY);
    }
    return g_console.fd >= 0;
}

void console_write_out() {
    if (g_console.len > 0 && g_console.fd >= 0) write_all(g_console.fd, g_console.buf, g_console.len);
    g_console.len = 0;
}

void console_put(const char* p, std::size_t n) {
    while (n > 0) {
        if (g_console.len == kConsoleBuffer) console_write_out();
        std::size_t room = kConsoleBuffer - g_console.len;
        std::size_t take = n < room ? n : room;
        std::memcpy(g_console.buf + g_console.len, p, take);
        g_console.len += take;
        p += take;
        n -= take;
    }
}

void send_cursor(int column, int row) {
    if (g_console.term_column == column && g_console.term_row == row) return;
    char seq[32];
    int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column);
    console_put(seq, static_cast<std::size_t>(n));
    g_console.term_column = column;
    g_console.term_row = row;
}

void send_colour(int colour) {
    if (!g_console.colour_on || g_console.term_colour == colour) return;
    // The DOS palette runs blue, green, cyan, red...; ECMA-48 runs red,
    // green, yellow, blue...: the same three bits, red and blue swapped.
    static constexpr int kEcmaOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    char seq[16];
    int n = colour == kDefaultColour
                ? std::snprintf(seq, sizeof seq, "\x1b[0m")
                : std::snprintf(seq, sizeof seq, "\x1b[%dm", kEcmaOf[colour & 7] + (colour < 8 ? 30 : 90));
    console_put(seq, static_cast<std::size_t>(n));
    g_console.term_colour = colour;
}

// One character where the terminal's cursor is.
void send_char(char ch, int colour) {
    send_colour(colour);
    console_put(&ch, 1);
    if (g_console.term_column > 0 && g_console.term_column < kSafeColumns) ++g_console.term_column;
    else g_console.term_column = 0;
}

bool same_cell(Cell a, Cell b) { return a.ch == b.ch && (a.ch == ' ' || a.colour == b.colour); }

// The picture's changes, then the program's cursor and colour.
void console_render() {
    for (int r = 0; r < kScreenRows; ++r) {
        if (!g_console.dirty[r]) continue;
        g_console.dirty[r] = false;
        for (int c = 0; c < kScreenColumns; ++c) {
            const Cell wanted = g_console.wanted[r][c];
            Cell& shown = g_console.shown[r][c];
            if (wanted.ch == 0 || same_cell(wanted, shown)) continue;
            send_cursor(c + 1, r + 1);
            send_char(wanted.ch, wanted.colour);
            shown = wanted;
        }
    }
    if (g_console.column > 0) send_cursor(g_console.column, g_console.row);
    send_colour(g_console.colour);
}

// The refresh: renders the picture and writes out what it gave.
void console_flush() {
    if (g_console.fd < 0) return;
    console_render();
    console_write_out();
    ::clock_gettime(CLOCK_MONOTONIC, &g_console.last);
}

void console_flush_if_due() {
    struct timespec now;
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return;
    long long elapsed = (static_cast<long long>(now.tv_sec) - g_console.last.tv_sec) * 1000000000LL +
                        (now.tv_nsec - g_console.last.tv_nsec);
    if (elapsed >= kConsoleIntervalNs) console_flush();
}

// One character of cputs(): into the picture at the cursor; outside the
// picture, or before any gotoxy(), straight to the terminal after what the
// picture holds.
void console_char(char ch) {
    Console& con = g_console;
    const bool placed = con.column > 0;
    if (placed && ch == '\r') {
        con.column = 1;
    } else if (placed && ch == '\n') {
        ++con.row;
    } else if (placed && con.column <= kScreenColumns && con.row <= kScreenRows) {
        con.wanted[con.row - 1][con.column - 1] = {ch, static_cast<signed char>(con.colour)};
        con.dirty[con.row - 1] = true;
        ++con.column;
    } else {
        console_render();
        send_char(ch, con.colour);
        if (placed) ++con.column;
    }
}

}  // namespace dos::posix

namespace dos::os {

void console_flush() { posix::console_flush(); }

}  // namespace dos::os

namespace dos {

bool screen_present() { return posix::console_ready(); }

using namespace dos::posix;

// ================================================================ console

void textcolor(int colour) {
    if (console_ready()) g_console.colour = colour & 15;
}

void normvideo() {
    if (console_ready()) g_console.colour = kDefaultColour;
}

void gotoxy(int column, int row) {
    if (!console_ready() || column < 1 || row < 1) return;
    g_console.column = column;
    g_console.row = row;
}

void clrscr() {
    if (!console_ready()) return;
    console_put("\x1b[2J\x1b[H", 7);
    for (int r = 0; r < kScreenRows; ++r) {
        g_console.dirty[r] = false;
        for (int c = 0; c < kScreenColumns; ++c)
            g_console.wanted[r][c] = g_console.shown[r][c] = {' ', static_cast<signed char>(kDefaultColour)};
    }
    g_console.column = g_console.row = 1;
    g_console.term_column = g_console.term_row = 1;
}

void cputs(const char* text) {
    if (!console_ready()) return;
    for (; *text != '\0'; ++text) console_char(*text);
    console_flush_if_due();
}

}  // namespace dos
