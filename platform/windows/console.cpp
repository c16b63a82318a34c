// The text screen is the process's console (CONOUT$), whatever standard
// output is, driven through the console API: a text attribute for the
// colour, a cursor position, the text. Without a console nothing is shown
// and every call still works.
//
// Calls are gathered and carried out when the buffer fills, 40 ms after
// the last write-out, in delay(), before print() and at exit. Text at a
// place that later text of the same batch overwrites whole is skipped, so
// a spinner drawn for each of a million records costs a few console calls
// per write-out, not three per record.

#include "platform/windows/internal.h"

#include <cstring>
#include <iterator>

namespace dos::win {

namespace {

constexpr std::size_t kTextBuffer = 4096;
constexpr std::size_t kMaxOps = 512;
constexpr ULONGLONG kConsoleIntervalMs = 40;

enum class Kind : std::uint8_t { colour, place, text };
struct Op {
    Kind kind;
    std::int16_t a, b;    // colour: a; place: a = column, b = row (from 1)
    std::uint16_t start;  // text: its bytes in Console::text
    std::uint16_t length;
};

// A colour op's value for the console's own colours, as found at the start.
constexpr std::int16_t kStartColours = 16;

struct Console {
    bool tried;
    HANDLE out;
    WORD start_attributes;
    std::size_t ops;
    std::size_t text_len;
    ULONGLONG last;
    Op op[kMaxOps];
    char text[kTextBuffer];
};
constinit Console g_console = {false, nullptr, 0, 0, 0, 0, {}, {}};

bool console_ready() {
    if (!g_console.tried) {
        g_console.tried = true;
        HANDLE h = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (h != INVALID_HANDLE_VALUE && !GetConsoleScreenBufferInfo(h, &info)) {
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
        }
        if (h != INVALID_HANDLE_VALUE) {
            g_console.out = h;
            g_console.start_attributes = info.wAttributes;
        }
    }
    return g_console.out != nullptr;
}

void add(const Op& op) {
    if (g_console.ops == kMaxOps) console_flush();
    g_console.op[g_console.ops++] = op;
}

// The op before i that is not a colour, or nullptr.
const Op* placing_before(std::size_t i) {
    while (i-- > 0)
        if (g_console.op[i].kind != Kind::colour) return &g_console.op[i];
    return nullptr;
}

bool plain(const Op& op) {
    for (std::uint16_t k = 0; k < op.length; ++k)
        if (static_cast<unsigned char>(g_console.text[op.start + k]) < 0x20) return false;
    return true;
}

// Marks text ops that later text at the same place covers whole and after
// which the cursor is placed anew, so skipping them changes nothing shown.
void mark_covered(bool* skip) {
    struct Cover {
        std::int16_t column, row;
        std::uint16_t length;
    } cover[16];
    std::size_t covers = 0;
    bool placed_after = false;  // a place op follows before any text
    for (std::size_t i = g_console.ops; i-- > 0;) {
        const Op& op = g_console.op[i];
        skip[i] = false;
        if (op.kind == Kind::place) placed_after = true;
        if (op.kind != Kind::text) continue;
        const Op* place = placing_before(i);
        const bool placed_text = place != nullptr && place->kind == Kind::place && plain(op);
        if (placed_text) {
            Cover* found = nullptr;
            for (std::size_t c = 0; c < covers; ++c)
                if (cover[c].column == place->a && cover[c].row == place->b) found = &cover[c];
            if (found != nullptr && placed_after && found->length >= op.length) skip[i] = true;
            else if (found != nullptr && found->length < op.length) found->length = op.length;
            else if (found == nullptr && covers < std::size(cover)) cover[covers++] = {place->a, place->b, op.length};
        }
        placed_after = false;
    }
}

void console_put(const char* p, std::size_t n) {
    if (!console_ready()) return;
    while (n > 0) {
        if (g_console.text_len == kTextBuffer || g_console.ops == kMaxOps) console_flush();
        const std::size_t room = kTextBuffer - g_console.text_len;
        const std::size_t take = n < room ? n : room;
        std::memcpy(g_console.text + g_console.text_len, p, take);
        g_console.op[g_console.ops++] = {Kind::text, 0, 0, static_cast<std::uint16_t>(g_console.text_len),
                                         static_cast<std::uint16_t>(take)};
        g_console.text_len += take;
        p += take;
        n -= take;
    }
}

void console_flush_if_due() {
    if (GetTickCount64() - g_console.last >= kConsoleIntervalMs) console_flush();
}

}  // namespace

void console_flush() {
    if (g_console.ops > 0 && g_console.out != nullptr) {
        static bool skip[kMaxOps];
        mark_covered(skip);
        CONSOLE_SCREEN_BUFFER_INFO info;
        const bool known = GetConsoleScreenBufferInfo(g_console.out, &info) != 0;
        int colour = -1;           // to be set before the next text; -1: leave as is
        const Op* place = nullptr;  // to be taken before the next text
        auto apply = [&] {
            if (place != nullptr && known) {
                COORD at;
                at.X = static_cast<SHORT>(info.srWindow.Left + place->a - 1);
                at.Y = static_cast<SHORT>(info.srWindow.Top + place->b - 1);
                SetConsoleCursorPosition(g_console.out, at);
            }
            if (colour >= 0 && known) {
                info.wAttributes = colour == kStartColours
                                       ? g_console.start_attributes
                                       : static_cast<WORD>((info.wAttributes & 0xFFF0) | colour);  // background kept
                SetConsoleTextAttribute(g_console.out, info.wAttributes);
            }
            place = nullptr;
            colour = -1;
        };
        for (std::size_t i = 0; i < g_console.ops; ++i) {
            const Op& op = g_console.op[i];
            if (op.kind == Kind::colour) {
                // The DOS palette is the console's: blue, green, red, bright.
                colour = (known && colour < 0 && op.a != kStartColours && (info.wAttributes & 15) == op.a) ? -1 : op.a;
            } else if (op.kind == Kind::place) {
                place = &op;
            } else if (!skip[i]) {
                apply();
                write_all(g_console.out, g_console.text + op.start, op.length);
            }
        }
        apply();  // the cursor and colour as left, for what comes next
    }
    g_console.ops = 0;
    g_console.text_len = 0;
    g_console.last = GetTickCount64();
}

}  // namespace dos::win

namespace dos {

bool screen_present() { return win::console_ready(); }

void textcolor(int colour) {
    if (!win::console_ready()) return;
    win::add({win::Kind::colour, static_cast<std::int16_t>(colour & 15), 0, 0, 0});
}

void normvideo() {
    if (!win::console_ready()) return;
    win::add({win::Kind::colour, win::kStartColours, 0, 0, 0});
}

// Blank cells in the console's own colours over the window, the cursor at
// its top left.
void clrscr() {
    if (!win::console_ready()) return;
    win::console_flush();
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(win::g_console.out, &info)) return;
    const SHORT width = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1);
    for (SHORT row = info.srWindow.Top; row <= info.srWindow.Bottom; ++row) {
        const COORD at = {info.srWindow.Left, row};
        DWORD done = 0;
        FillConsoleOutputCharacterA(win::g_console.out, ' ', static_cast<DWORD>(width), at, &done);
        FillConsoleOutputAttribute(win::g_console.out, win::g_console.start_attributes, static_cast<DWORD>(width), at, &done);
    }
    SetConsoleTextAttribute(win::g_console.out, win::g_console.start_attributes);
    SetConsoleCursorPosition(win::g_console.out, COORD{info.srWindow.Left, info.srWindow.Top});
}

void gotoxy(int column, int row) {
    if (!win::console_ready() || column < 1 || row < 1 || column > 0x7FFF || row > 0x7FFF) return;
    win::add({win::Kind::place, static_cast<std::int16_t>(column), static_cast<std::int16_t>(row), 0, 0});
}

void cputs(const char* text) {
    win::console_put(text, std::strlen(text));
    if (win::g_console.ops > 0) win::console_flush_if_due();
}

}  // namespace dos
