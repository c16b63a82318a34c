// File stamps, today, the exit path and its handlers, the DOS heap and the
// text helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <kxboard/platform/dos.h>
#include "tests/portable/support.h"

using namespace kxboard;

namespace {

using portable::read_file;
using portable::run_peer;
using portable::TempDir;

// Packs a date as DOS stores it: years since 1980 from bit 9, the month from bit 5, the day below.
// 15 July 1996 gives 16 * 512 + 7 * 32 + 15 = 8431. Nothing is range checked; the year has seven
// bits, enough for 1980 to 2107.
constexpr std::uint16_t pack_date(int year, int month, int day) {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// Seconds are kept in steps of two to fit five bits, so 31 packs the same as 30. 13:45:30 gives 13
// * 2048 + 45 * 32 + 15 = 28079.
constexpr std::uint16_t pack_time(int hour, int minute, int second) {
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// ---------------------------------------------------------------- stamps

TEST(Stamps, SetStampsReadBackAfterTheCloseEvenWithTextPending) {
    TempDir dir;
    // The first and last cases are the ends of the date range: 1980 packs as year 0 and 2107 as
    // 127, which fills the year bits.
    struct Case {
        std::uint16_t date, time;
    } cases[] = {
        {pack_date(1980, 1, 1), pack_time(0, 0, 0)},
        {pack_date(1996, 7, 15), pack_time(13, 45, 30)},
        {pack_date(2000, 2, 29), pack_time(23, 59, 58)},
        {pack_date(2024, 12, 24), pack_time(6, 1, 2)},
        {pack_date(2107, 12, 31), pack_time(23, 59, 58)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.date) + " " + std::to_string(c.time));
        const std::string path = dir.dos("STAMP.TXT");
        dos::Stream* s = dos::fopen(path.c_str(), "w");
        ASSERT_NE(s, nullptr);
        // The count is of the characters passed in, with the newline as one; on disk it becomes
        // two bytes, so the file has 26.
        ASSERT_EQ(dos::fputs("text still in the buffer\n", s), 25);
        // The text has to be written out before the stamp is set, since a later write would give
        // the file a new time.
        ASSERT_EQ(dos::setftime(dos::fileno(s), c.date, c.time), 0);
        ASSERT_EQ(dos::fclose(s), 0);  // writes nothing more: the text went out before the stamp

        // A fresh open for reading shows the stamp that the file itself kept, not one remembered
        // by the first stream.
        dos::Stream* again = dos::fopen(path.c_str(), "rb");
        ASSERT_NE(again, nullptr);
        std::uint16_t date = 0, time = 0;
        ASSERT_EQ(dos::getftime(dos::fileno(again), &date, &time), 0);
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(time, c.time);
        EXPECT_EQ(dos::fclose(again), 0);
        EXPECT_EQ(read_file(dir.file("STAMP.TXT")), "text still in the buffer\r\n");
    }
}

TEST(Stamps, ANewFileIsStampedToday) {
    TempDir dir;
    // The date is taken before and after the file is made, so a run across midnight can match
    // either day.
    dos::Date before, after;
    dos::getdate(&before);
    dos::Stream* s = dos::fopen(dir.dos("NOW.DAT").c_str(), "wb");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(dos::fputc('x', s), 'x');
    std::uint16_t date = 0, time = 0;
    ASSERT_EQ(dos::getftime(dos::fileno(s), &date, &time), 0);
    dos::getdate(&after);
    EXPECT_EQ(dos::fclose(s), 0);
    EXPECT_TRUE(date == pack_date(before.year, before.month, before.day) ||
                date == pack_date(after.year, after.month, after.day));  // unless midnight passed
    EXPECT_GE(before.year, 2020);
}

TEST(Stamps, BadHandlesAreErrorSix) {
    std::uint16_t date, time;
    EXPECT_EQ(dos::getftime(-1, &date, &time), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_HANDLE);
    EXPECT_EQ(dos::filelength(-1), -1);
}

// ---------------------------------------------------------------- exit

std::string g_order_file;

// Opens and closes the file for each letter, so the letters stand in the order the handlers ran
// and do not depend on the flush at exit. A failed open only leaves the letter out, which the
// comparison in the test then shows.
void mark(char c) {
    dos::Stream* s = dos::fopen(g_order_file.c_str(), "a+");
    if (s == nullptr) return;
    dos::fputc(c, s);
    dos::fclose(s);
}

// args: file, variant. Handlers append their letter to the file.
PORTABLE_PEER(exit_order) {
    // The handlers capture nothing, so the path reaches mark through this global; it must be set
    // before an exit runs them.
    g_order_file = args[0];
    const std::string variant = args[1];
    if (variant == "order") {
        if (dos::atexit([] { mark('a'); }) != 0 || dos::atexit([] { mark('b'); }) != 0 ||
            dos::atexit([] { mark('c'); }) != 0)
            return 20;
        dos::exit(300);  // DOS keeps 44
    }
    if (variant == "within") {
        // The second handler exits again: the first still runs, once, and the
        // new status holds.
        dos::atexit([] { mark('1'); });
        // exit(1) runs '3' and then this handler, whose exit(7) goes on with '1' and ends the
        // process with 7. The file reads "321".
        dos::atexit([] {
            mark('2');
            dos::exit(7);
        });
        dos::atexit([] { mark('3'); });
        dos::exit(1);
    }
    if (variant == "full") {
        for (int i = 0; i < 32; ++i)
            if (dos::atexit([] {}) != 0) return 21;
        // The thirty-third registration must fail, and its handler must not run: a '!' in the file
        // would show that it did.
        if (dos::atexit([] { mark('!'); }) != -1) return 22;
        // The low byte of -1 is 255, which cannot be mistaken for the failure statuses 21 and 22.
        dos::exit(-1);
    }
    // Reached for an unknown variant, or if dos::exit were to return.
    return 23;
}

TEST(Exit, HandlersRunLastRegisteredFirstAndTheStatusKeepsItsLowByte) {
    TempDir dir;
    EXPECT_EQ(run_peer("exit_order", {dir.dos("ORDER.TXT"), "order"}), 44);
    EXPECT_EQ(read_file(dir.file("ORDER.TXT")), "cba");
}

TEST(Exit, AnExitWithinAnExitRunsTheRestOnceAndEndsWithItsStatus) {
    TempDir dir;
    EXPECT_EQ(run_peer("exit_order", {dir.dos("ORDER.TXT"), "within"}), 7);
    EXPECT_EQ(read_file(dir.file("ORDER.TXT")), "321");
}

TEST(Exit, TheHandlerListHoldsThirtyTwo) {
    TempDir dir;
    EXPECT_EQ(run_peer("exit_order", {dir.dos("ORDER.TXT"), "full"}), 255);
    EXPECT_EQ(read_file(dir.file("ORDER.TXT")), "");
}

// args: file. Leaves a text stream open with pending text and exits.
PORTABLE_PEER(exit_open) {
    dos::Stream* s = dos::fopen(args[0].c_str(), "w");
    if (s == nullptr) return 30;
    // The stream is never closed here, so the text reaches the file only if dos::exit flushes it,
    // with the newline turned into CR LF.
    dos::fputs("left open\n", s);
    dos::exit(3);
}

TEST(Exit, StreamsLeftOpenAreFlushedAtTheEnd) {
    TempDir dir;
    EXPECT_EQ(run_peer("exit_open", {dir.dos("OPEN.TXT")}), 3);
    EXPECT_EQ(read_file(dir.file("OPEN.TXT")), "left open\r\n");
}

// ---------------------------------------------------------------- heap and text

TEST(Heap, BlocksAboveSixtyFourKAreRefused) {
    // 65535 is the largest size that fits 16 bits and must still be had; one byte more gives null.
    // A request for 0 bytes gives a real pointer, which has to be freed like the others.
    void* largest = dos::malloc(65535);
    EXPECT_NE(largest, nullptr);
    dos::free(largest);
    EXPECT_EQ(dos::malloc(65536), nullptr);
    void* empty = dos::malloc(0);
    EXPECT_NE(empty, nullptr);
    dos::free(empty);
}

TEST(Text, AtolWrapsModuloTwoToTheThirtyTwo) {
    // The value is taken modulo 2^32 and then read as signed: 4294967297 is 2^32 + 1 and gives 1,
    // while -2147483649 is one below the lowest value and comes round to the highest. Text without
    // digits gives 0.
    struct Case {
        const char* text;
        std::int32_t value;
    } cases[] = {
        {"10", 10},          {" \t\r\n+42x", 42},        {"-7", -7},
        {"4294967297", 1},   {"2147483648", INT32_MIN},  {"-2147483649", INT32_MAX},
        {"", 0},             {"abc", 0},                 {"99999999999999999999", static_cast<std::int32_t>(1661992959u)},
    };
    for (const Case& c : cases) EXPECT_EQ(dos::atol(c.text), c.value) << c.text;
}

TEST(Text, CaseChangesTouchAsciiLettersOnly) {
    EXPECT_EQ(dos::upper('a'), 'A');
    // '{' follows 'z' and '@' comes before 'A', so these two catch a letter range that is one too
    // wide.
    EXPECT_EQ(dos::upper('{'), '{');
    EXPECT_EQ(dos::upper(0xE4), 0xE4);
    EXPECT_EQ(dos::lower('Z'), 'z');
    EXPECT_EQ(dos::lower('@'), '@');
    EXPECT_EQ(dos::stricmp("Users.Dat", "USERS.DAT"), 0);
    EXPECT_LT(dos::stricmp("ABC", "abd"), 0);
    // 0xE4 is 228 unsigned and sorts after 'a' (97); as a signed char it would be -28 and sort
    // before it.
    EXPECT_GT(dos::stricmp("\xE4", "a"), 0);  // bytes compare unsigned
}

}  // namespace
