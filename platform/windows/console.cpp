// The text screen is the process's console (CONOUT$), whatever standard
// output is. Without a console nothing is shown and every call still works.
//
// Output is gathered as ECMA-48 text, as on the POSIX side, and written out
// when the buffer fills, 40 ms after the last write-out, in delay(), before
// print() and at exit. A console that takes virtual-terminal sequences gets
// the bytes as they are; an older one gets the same sequences carried out
// with the console API (text attribute, cursor position).

#include "platform/windows/internal.h"

#include <cstdio>
#include <cstring>

namespace dos::win {

namespace {

constexpr std::size_t kConsoleBuffer = 4096;
constexpr ULONGLONG kConsoleIntervalMs = 40;

struct Console {
    bool tried;
    bool vt;  // the console takes the sequences itself
    HANDLE out;
    std::size_t len;
    ULONGLONG last;
    char buf[kConsoleBuffer];
};
constinit Console g_console = {false, false, nullptr, 0, 0, {}};

bool console_ready() {
    if (!g_console.tried) {
        g_console.tried = true;
        HANDLE h = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        DWORD mode = 0;
        if (h != INVALID_HANDLE_VALUE && !GetConsoleMode(h, &mode)) {
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
        }
        if (h != INVALID_HANDLE_VALUE) {
            g_console.out = h;
            g_console.vt = SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
        }
    }
    return g_console.out != nullptr;
}

void write_text(const char* p, std::size_t n) {
    if (n > 0) write_all(g_console.out, p, n);
}

// Carries out one sequence of ours, "ESC [ params final", on a console that
// cannot: the colour (foreground only, the background kept) or the cursor.
void carry_out(const int* params, int count, char final) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(g_console.out, &info)) return;
    if (final == 'm' && count == 1) {
        // ECMA-48 30..37, 90..97 back to DOS 0..15: red and blue swap again.
        static constexpr WORD kDosOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};
        const int p = params[0];
        const bool bright = p >= 90;
        const int e = p - (bright ? 90 : 30);
        if (e < 0 || e > 7) return;
        const WORD colour = static_cast<WORD>(kDosOf[e] | (bright ? FOREGROUND_INTENSITY : 0));
        SetConsoleTextAttribute(g_console.out, static_cast<WORD>((info.wAttributes & 0xFFF0) | colour));
    } else if (final == 'H' && count == 2) {
        COORD at;
        at.X = static_cast<SHORT>(info.srWindow.Left + params[1] - 1);
        at.Y = static_cast<SHORT>(info.srWindow.Top + params[0] - 1);
        SetConsoleCursorPosition(g_console.out, at);
    }
}

void write_translated(const char* p, std::size_t n) {
    std::size_t text = 0;  // start of the text not yet written
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (p[i] != '\x1b' || p[i + 1] != '[') continue;
        int params[2] = {0, 0};
        int count = 1;
        std::size_t j = i + 2;
        for (; j < n && count <= 2; ++j) {
            if (p[j] >= '0' && p[j] <= '9') params[count - 1] = params[count - 1] * 10 + (p[j] - '0');
            else if (p[j] == ';') ++count;
            else break;
        }
        if (j == n || count > 2 || (p[j] != 'm' && p[j] != 'H')) continue;  // not one of ours: shown as text
        write_text(p + text, i - text);
        carry_out(params, count, p[j]);
        text = j + 1;
        i = j;
    }
    write_text(p + text, n - text);
}

void console_put(const char* p, std::size_t n) {
    if (!console_ready()) return;
    // A piece that fits is never split over two write-outs, so an older
    // console always sees its sequences whole.
    if (g_console.len + n > kConsoleBuffer) console_flush();
    while (n > 0) {
        if (g_console.len == kConsoleBuffer) console_flush();
        std::size_t room = kConsoleBuffer - g_console.len;
        std::size_t take = n < room ? n : room;
        std::memcpy(g_console.buf + g_console.len, p, take);
        g_console.len += take;
        p += take;
        n -= take;
    }
}

void console_flush_if_due() {
    if (GetTickCount64() - g_console.last >= kConsoleIntervalMs) console_flush();
}

}  // namespace

void console_flush() {
    if (g_console.len > 0 && g_console.out != nullptr) {
        if (g_console.vt) write_text(g_console.buf, g_console.len);
        else write_translated(g_console.buf, g_console.len);
    }
    g_console.len = 0;
    g_console.last = GetTickCount64();
}

}  // namespace dos::win

namespace dos {

void textcolor(int colour) {
    if (!win::console_ready()) return;
    // The DOS palette runs blue, green, cyan, red...; ECMA-48 runs red,
    // green, yellow, blue...: the same three bits, red and blue swapped.
    static constexpr int kEcmaOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    colour &= 15;
    const int ecma = kEcmaOf[colour & 7] + (colour < 8 ? 30 : 90);
    char seq[16];
    int n = std::snprintf(seq, sizeof seq, "\x1b[%dm", ecma);
    win::console_put(seq, static_cast<std::size_t>(n));
}

void gotoxy(int column, int row) {
    if (!win::console_ready() || column < 1 || row < 1) return;
    char seq[32];
    int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column);
    win::console_put(seq, static_cast<std::size_t>(n));
}

void cputs(const char* text) {
    win::console_put(text, std::strlen(text));
    if (win::g_console.len > 0) win::console_flush_if_due();
}

}  // namespace dos
