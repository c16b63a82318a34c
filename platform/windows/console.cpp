// The text screen is the process's console (CONOUT$), whatever standard
// output is, driven through the console API: a text attribute for the
// colour, a cursor position within the window, the text. Text is gathered
// until the cursor or the colour changes, or the picture's refresh ends
// (platform/common/console.cpp). Without a console nothing is shown and
// every call still works.

#include "platform/windows/internal.h"

#include <cstring>

namespace kxboard::dos::win {

namespace {

constexpr std::size_t kTextBuffer = 4096;

struct Console {
    HANDLE out;
    WORD start_attributes;  // the console's own colours, as found at the start
    std::size_t text_len;
    char text[kTextBuffer];
};
constinit Console g_console = {nullptr, 0, 0, {}};

// Carries out the gathered text, so that what follows applies after it.
void write_text() {
    if (g_console.text_len > 0) write_all(g_console.out, g_console.text, g_console.text_len);
    g_console.text_len = 0;
}

bool window_of(CONSOLE_SCREEN_BUFFER_INFO* info) {
    write_text();
    return GetConsoleScreenBufferInfo(g_console.out, info) != 0;
}

}  // namespace

}  // namespace kxboard::dos::win

namespace kxboard::dos::os {

using namespace kxboard::dos::win;

bool screen_open(bool* colour) {
    HANDLE h = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(h, &info)) {
        CloseHandle(h);
        return false;
    }
    g_console.out = h;
    g_console.start_attributes = info.wAttributes;
    *colour = true;
    return true;
}

void screen_cursor(int column, int row) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (column > 0x7FFF || row > 0x7FFF || !window_of(&info)) return;
    COORD at;
    at.X = static_cast<SHORT>(info.srWindow.Left + column - 1);
    at.Y = static_cast<SHORT>(info.srWindow.Top + row - 1);
    SetConsoleCursorPosition(g_console.out, at);
}

// The DOS palette is the console's: blue, green, red, bright. The
// background stays as it is.
void screen_colour(int colour) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!window_of(&info)) return;
    const WORD attributes =
        colour < 0 ? g_console.start_attributes : static_cast<WORD>((info.wAttributes & 0xFFF0) | (colour & 15));
    SetConsoleTextAttribute(g_console.out, attributes);
}

void screen_text(const char* text, std::size_t n) {
    for (; n > 0; --n, ++text) {
        if (g_console.text_len == kTextBuffer) write_text();
        g_console.text[g_console.text_len++] = *text;
    }
}

// Blank cells in the console's own colours over the window, the cursor at
// its top left; the colour of the text to come stays.
void screen_clear() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!window_of(&info)) return;
    const SHORT width = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1);
    for (SHORT row = info.srWindow.Top; row <= info.srWindow.Bottom; ++row) {
        const COORD at = {info.srWindow.Left, row};
        DWORD done = 0;
        FillConsoleOutputCharacterA(g_console.out, ' ', static_cast<DWORD>(width), at, &done);
        FillConsoleOutputAttribute(g_console.out, g_console.start_attributes, static_cast<DWORD>(width), at, &done);
    }
    SetConsoleCursorPosition(g_console.out, COORD{info.srWindow.Left, info.srWindow.Top});
}

void screen_flush() { write_text(); }

}  // namespace kxboard::dos::os

namespace kxboard::dos {

bool text_is_utf8() { return GetConsoleOutputCP() == CP_UTF8; }

}  // namespace kxboard::dos
