// The Windows console as the DOS text screen, read back from the console
// itself. Needs a console: scripts/test-windows runs these under a
// terminal; without a console they are skipped. On Linux the screen is
// /dev/tty, which tests/platform covers.
#include <gtest/gtest.h>

#include <string>

#include <kxboard/platform/dos.h>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

using namespace kxboard;

namespace {

#ifdef _WIN32

class Console : public ::testing::Test {
protected:
    void SetUp() override {
        out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
        CONSOLE_SCREEN_BUFFER_INFO info;
        if (out == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(out, &info)) GTEST_SKIP() << "no console";
        top = info.srWindow.Top;
        left = info.srWindow.Left;
    }
    void TearDown() override {
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    }

    // What the screen shows at column, row (from 1), n cells.
    std::string text_at(int column, int row, int n) {
        dos::delay(0);  // writes out what is gathered
        std::string cells(static_cast<std::size_t>(n), '\0');
        DWORD read = 0;
        ReadConsoleOutputCharacterA(out, cells.data(), static_cast<DWORD>(n), at(column, row), &read);
        cells.resize(read);
        return cells;
    }
    WORD attribute_at(int column, int row) {
        dos::delay(0);
        WORD attribute = 0;
        DWORD read = 0;
        ReadConsoleOutputAttribute(out, &attribute, 1, at(column, row), &read);
        return attribute;
    }
    COORD at(int column, int row) const {
        COORD c;
        c.X = static_cast<SHORT>(left + column - 1);
        c.Y = static_cast<SHORT>(top + row - 1);
        return c;
    }

    HANDLE out = INVALID_HANDLE_VALUE;
    int top = 0, left = 0;
};

TEST_F(Console, TextGoesWhereGotoxyPutsItInItsColour) {
    dos::textcolor(12);  // light red
    dos::gotoxy(31, 7);
    dos::cputs("BANNER");
    dos::textcolor(1);   // blue
    dos::gotoxy(5, 8);
    dos::cputs("low");
    EXPECT_EQ(text_at(31, 7, 6), "BANNER");
    EXPECT_EQ(attribute_at(31, 7) & 0x0F, 12);
    EXPECT_EQ(text_at(5, 8, 3), "low");
    EXPECT_EQ(attribute_at(5, 8) & 0x0F, FOREGROUND_BLUE);
}

TEST_F(Console, TheBackgroundStays) {
    SetConsoleTextAttribute(out, BACKGROUND_BLUE | 7);
    dos::textcolor(14);
    dos::gotoxy(1, 9);
    dos::cputs("Y");
    EXPECT_EQ(attribute_at(1, 9), BACKGROUND_BLUE | 14);
    SetConsoleTextAttribute(out, 7);
}

TEST_F(Console, ASpinnerDrawnManyTimesShowsItsLastFace) {
    static const char* const kFaces[4] = {"\\", "|", "/", "-"};
    dos::textcolor(9);
    for (int i = 0; i < 1001; ++i) {
        dos::gotoxy(41, 10);
        dos::cputs(kFaces[i % 4]);
    }
    EXPECT_EQ(text_at(41, 10, 1), "\\");  // the face of i = 1000
    EXPECT_EQ(attribute_at(41, 10) & 0x0F, 9);
}

TEST_F(Console, OnlyTextOverwrittenWholeIsLeftOut) {
    dos::gotoxy(1, 11);
    dos::cputs("abcdef");
    dos::gotoxy(1, 11);
    dos::cputs("XY");  // shorter: the rest of the longer text stays
    dos::gotoxy(1, 12);
    dos::cputs("ab");
    dos::cputs("cd");  // goes on after "ab", wherever that left the cursor
    dos::gotoxy(1, 12);
    dos::cputs("zz");
    EXPECT_EQ(text_at(1, 11, 6), "XYcdef");
    EXPECT_EQ(text_at(1, 12, 4), "zzcd");
}

TEST_F(Console, PositionsBelowOneAreIgnored) {
    dos::gotoxy(3, 13);
    dos::cputs("A");
    dos::gotoxy(0, 5);
    dos::gotoxy(7, -1);
    dos::cputs("B");  // right after the A
    EXPECT_EQ(text_at(3, 13, 2), "AB");
}

#endif

}  // namespace
