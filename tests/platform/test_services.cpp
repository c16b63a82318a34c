// Pause, heap, text helpers, exit handlers and status, teardown, console.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include <kxboard/platform/dos.h>
#include "tests/support/support.h"

using namespace kxboard;

namespace {

using test_support::run_helper;

// ---------------------------------------------------------------- pause

unsigned g_asked = 0;
// Counts across the whole process, so a test that compares it sets it back to zero first.
int g_calls = 0;
void record_delay(unsigned ms) {
    g_asked = ms;
    ++g_calls;
}

// The hook belongs to the process, not to the test. Left in place it would swallow the waits of
// whatever ran later, so the test takes it out again and then proves that it is gone.
TEST(Delay, HookReplacesTheWaitUntilRemoved) {
    g_calls = 0;
    dos::set_delay_hook(record_delay);
    dos::delay(86400000u);  // a day: only the hook can make this return
    EXPECT_EQ(g_asked, 86400000u);
    EXPECT_EQ(g_calls, 1);
    dos::set_delay_hook(nullptr);
    // This waits for real, so it asks for a single millisecond; the count staying at 1 is the
    // proof.
    dos::delay(1);
    EXPECT_EQ(g_calls, 1);
}

// ---------------------------------------------------------------- date

TEST(Date, TodayInLocalTime) {
    // The clock is read on both sides of the call because midnight may fall between them. The date
    // given may then belong to either reading, and a match with one is enough.
    const std::time_t before = std::time(nullptr);
    dos::Date d = {};
    dos::getdate(&d);
    const std::time_t after = std::time(nullptr);
    bool matches = false;
    for (std::time_t t : {before, after}) {
        struct tm tm;
        ASSERT_NE(::localtime_r(&t, &tm), nullptr);
        // tm_year counts from 1900 and tm_mon from 0, hence the two offsets. The |= keeps a match
        // found with the first reading.
        matches |= d.year == tm.tm_year + 1900 && d.month == tm.tm_mon + 1 && d.day == tm.tm_mday;
    }
    EXPECT_TRUE(matches) << d.year << "-" << int(d.month) << "-" << int(d.day);
}

// ---------------------------------------------------------------- heap

TEST(Heap, BlocksAboveSixtyFourKAreRefused) {
    struct Case {
        std::size_t size;
        bool given;
    };
    // 65535 is the largest size given and 65536 the first refused. SIZE_MAX is there because
    // adding even one byte to it wraps around to a small number.
    const Case cases[] = {{1, true}, {1000, true}, {65535, true}, {65536, false}, {1u << 20, false}, {SIZE_MAX, false}};
    for (const Case& c : cases) {
        void* block = dos::malloc(c.size);
        EXPECT_EQ(block != nullptr, c.given) << c.size;
        if (block != nullptr) std::memset(block, 0xA5, c.size);  // all of it usable
        dos::free(block);
    }
    // A null pointer must be accepted, as it already was in the loop for each refused size.
    dos::free(nullptr);
}

// ---------------------------------------------------------------- text

TEST(Text, UpperAndLowerChangeAsciiLettersOnly) {
    struct Case {
        int c, up, low;
    };
    // '@', '[', '`' and '{' are the direct neighbours of the two letter ranges, so a bound off by
    // one shows. 0xE9 and 0xC9 differ by 0x20 just as 'a' and 'A' do, yet must stay apart.
    const Case cases[] = {{'a', 'A', 'a'}, {'z', 'Z', 'z'}, {'A', 'A', 'a'}, {'Z', 'Z', 'z'}, {'0', '0', '0'},
                          {'[', '[', '['}, {'{', '{', '{'}, {'@', '@', '@'}, {'`', '`', '`'}, {0xE9, 0xE9, 0xE9},
                          {0xC9, 0xC9, 0xC9}, {0, 0, 0}, {-1, -1, -1}};
    for (const Case& c : cases) {
        EXPECT_EQ(dos::upper(c.c), c.up) << c.c;
        EXPECT_EQ(dos::lower(c.c), c.low) << c.c;
    }
}

// Reduces a result to -1, 0 or 1, since the size of a nonzero stricmp result is left open: -32
// gives 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(Text, StricmpIgnoresTheCaseOfAsciiLettersOnly) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // "Z" sorts after "a" because letters are compared folded, though the raw byte 0x5A is below
    // 0x61. "\x80" sorts after "a" because bytes count as unsigned: 128 against 97, not -128. '['
    // and '{' differ by 0x20 but are no letter pair, so they are not equal.
    const Case cases[] = {
        {"USERS.DAT", "users.dat", 0}, {"abc", "ABD", -1}, {"ABD", "abc", 1},  {"ab", "abc", -1},
        {"abc", "ab", 1},              {"", "", 0},        {"", "a", -1},      {"a[", "A{", -1},
        {"\x80", "a", 1},              {"\xe9", "\xc9", 1}, {"Z", "a", 1},    {"n1", "N1", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(sign(dos::stricmp(c.a, c.b)), c.sign) << c.a << " / " << c.b;
}

TEST(Text, AtolReadsSignedDecimalModuloTwoToThe32) {
    struct Case {
        const char* text;
        std::int32_t value;
    };
    // One sign at most is taken and a digit must follow it at once, so "- 5" and "+-5" give 0.
    // Wrapping example: 99999999999 less 23 times 4294967296 leaves 1215752191.
    const Case cases[] = {
        {"42", 42},
        {" \t\n\v\f\r42", 42},
        {"-17", -17},
        {"+5", 5},
        {"12abc", 12},
        {"007", 7},
        {"", 0},
        {"abc", 0},
        {"- 5", 0},
        {"+-5", 0},
        {"2147483647", 2147483647},
        {"2147483648", INT32_MIN},
        {"-2147483648", INT32_MIN},
        {"4294967295", -1},
        {"4294967296", 0},
        {"4294967297", 1},
        {"-4294967297", -1},
        {"99999999999", 1215752191},  // 99999999999 mod 2^32
        // Beyond 2^63 the digits still wrap modulo 2^32 (no saturation).
        {"9223372036854775808", 0},              // 2^63
        {"9223372036854775809", 1},
        {"18446744073709551621", 5},             // 2^64 + 5
        {"-18446744073709551617", -1},           // -(2^64 + 1)
        {"99999999999999999999999", -159383553},  // mod 2^32
    };
    for (const Case& c : cases) EXPECT_EQ(dos::atol(c.text), c.value) << '"' << c.text << '"';
}

// ---------------------------------------------------------------- program

TEST(Program, ExitHandlersRunLastRegisteredFirstAndStopAtThirtyTwo) {
    // Exit handlers and global destructors run only when a process ends, so a helper process does
    // the exiting and its output and status are examined here.
    const auto run = run_helper("atexit", "");
    EXPECT_EQ(run.status, 255);            // exit(-1) keeps the low 8 bits
    EXPECT_EQ(run.out, "full CBAD");       // handlers, then global destructors
}

TEST(Program, ExitKeepsTheLowEightBits) {
    struct Case {
        int status, seen;
    };
    // 1000 is 3 * 256 + 232, so 232 is seen; 256 leaves 0, which a caller cannot tell from
    // success.
    const Case cases[] = {{0, 0}, {3, 3}, {-1, 255}, {255, 255}, {256, 0}, {511, 255}, {1000, 232}};
    for (const Case& c : cases) EXPECT_EQ(run_helper("exit", std::to_string(c.status)).status, c.seen) << c.status;
}

TEST(Program, TeardownFlushesStreamsAfterHandlersAndGlobalDestructors) {
    test_support::TempDir tmp;
    const std::string path = tmp.file("END.LOG");
    const auto run = run_helper("teardown", path);
    EXPECT_EQ(run.status, 7);
    // The last line is written by a global destructor, so a flush done any earlier would lose it.
    // The CR LF ends show that the text went through a text stream.
    EXPECT_EQ(test_support::read_file(path), "main\r\nhandler\r\ndestructor\r\n");
}

// ---------------------------------------------------------------- console

TEST(Console, WithoutTerminalNothingIsShownAndAllWorks) {
    // A new session has no controlling terminal, so the helper finds none even when the tests are
    // started from one.
    const auto run = run_helper("console", "", [] { ::setsid(); });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "out");  // the console never goes to standard output
}

TEST(Console, TerminalGetsEcma48SequencesAndText) {
    // O_NOCTTY keeps the test process from taking this terminal as its own.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo terminal";
    const std::string slave = ::ptsname(master);
    // The setup runs on the helper's side. setsid has to come before the open, because only a
    // session leader without a terminal can gain one by opening it.
    const auto run = run_helper("console", "", [&] {
        ::setsid();
        ::setenv("TERM", "xterm", 1);  // whatever terminal the tests themselves run under
        ::unsetenv("NO_COLOR");
        const int fd = ::open(slave.c_str(), O_RDWR);  // becomes the controlling terminal
        // An unusual status, so that a failed setup shows in the status check below.
        if (fd < 0) ::_exit(97);
        struct termios t;
        if (::tcgetattr(fd, &t) == 0) {
            // With output processing off, the terminal passes bytes on unchanged instead of
            // turning a newline into CR LF, and the comparison can be exact.
            t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
            ::tcsetattr(fd, TCSANOW, &t);
        }
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "out");
    std::string shown;
    char buf[256];
    for (;;) {  // the terminal's output stays readable after the helper is gone
        // Once the other side is closed and its output drained, Linux reports an error here rather
        // than end of file, so any error except an interrupted call ends the loop normally.
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n > 0) shown.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(master);
    // Colours set with nothing written between them reach the terminal as the last.
    EXPECT_EQ(shown, "\x1b[5;10H\x1b[93mhello!?");
}

}  // namespace
