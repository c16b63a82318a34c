#include "tool/screen.h"

#include "platform/dos.h"

namespace {

// DOS text palette numbers.
enum : int { LIGHT_BLUE = 9, LIGHT_GREEN = 10, LIGHT_RED = 12, YELLOW = 14 };

void show_at(int colour, int column, int row, const char* text) {
    dos::textcolor(colour);
    dos::gotoxy(column, row);
    dos::cputs(text);
}

}  // namespace

void show_banner() {
    show_at(LIGHT_RED, 31, 7, "BRaMBLeWoRKeR v1.0");
    show_at(YELLOW, 23, 8, kNoticeLine);
    show_at(LIGHT_GREEN, 31, 10, "WORKING - ");
}

void Spinner::step() {
    static constexpr const char* kFaces[4] = {"\\", "|", "/", "-"};
    show_at(LIGHT_BLUE, 41, 10, kFaces[state_]);
    state_ = static_cast<std::uint8_t>((state_ + 1) % 4);
}
