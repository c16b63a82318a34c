// The text screen as a picture of what the program drew. A refresh sends
// the screen only the cells that changed since the last one, then the
// cursor and the colour as they stand: the latest state, not every step on
// the way. It runs at most every 40 ms in cputs(), and in delay(), before
// print(), at exit() and at the end of the program, so what is sent grows
// with the time a program draws, not with how often it redraws a cell.
// Each backend draws on its own screen (os::screen_*).

#include "platform/common/os.h"

#include <chrono>
#include <cstddef>

namespace kxboard::dos::common {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kConsoleInterval = std::chrono::milliseconds(40);
constexpr int kScreenColumns = 132;  // the largest DOS text screen
constexpr int kScreenRows = 60;
constexpr int kDefaultColour = -1;   // the screen's own colours
// Past this column a screen may wrap, so the cursor is taken as unknown.
constexpr int kSafeColumns = 80;

// A character cell; ch 0 is a cell the program has not drawn (wanted) or
// whose content on the screen is not known (shown).
struct Cell {
    char ch;
    signed char colour;
};

struct Console {
    bool tried = false;
    bool present = false;
    bool colour_on = true;
    Clock::time_point last{};
    int column = 0, row = 0;            // the program's cursor; 0: no gotoxy yet
    int colour = kDefaultColour;        // the program's colour
    int term_column = 0, term_row = 0;  // the screen's cursor; 0: not known
    int term_colour = kDefaultColour;
    bool dirty[kScreenRows] = {};
    Cell wanted[kScreenRows][kScreenColumns] = {};
    Cell shown[kScreenRows][kScreenColumns] = {};
};
constinit Console g_console;

bool console_ready() {
    if (!g_console.tried) {
        g_console.tried = true;
        g_console.present = os::screen_open(&g_console.colour_on);
    }
    return g_console.present;
}

void send_cursor(int column, int row) {
    if (g_console.term_column == column && g_console.term_row == row) return;
    os::screen_cursor(column, row);
    g_console.term_column = column;
    g_console.term_row = row;
}

void send_colour(int colour) {
    if (!g_console.colour_on || g_console.term_colour == colour) return;
    os::screen_colour(colour);
    g_console.term_colour = colour;
}

// One character where the screen's cursor is.
void send_char(char ch, int colour) {
    send_colour(colour);
    os::screen_text(&ch, 1);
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

void console_flush_if_due() {
    if (Clock::now() - g_console.last >= kConsoleInterval) console_flush();
}

// One character of cputs(): into the picture at the cursor; outside the
// picture, or before any gotoxy(), straight to the screen after what the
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

}  // namespace

// The refresh: renders the picture and writes out what it gave.
void console_flush() {
    if (!g_console.present) return;
    console_render();
    os::screen_flush();
    g_console.last = Clock::now();
}

}  // namespace kxboard::dos::common

namespace kxboard::dos {

using namespace kxboard::dos::common;

bool screen_present() { return console_ready(); }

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
    os::screen_clear();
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

}  // namespace kxboard::dos
