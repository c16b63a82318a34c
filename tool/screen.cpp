#include "tool/screen.h"

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <kxboard/board/hostfiles.h>
#include <kxboard/board/lock_waits.h>
#include "tool/report.h"
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/shown.h>

using namespace kxboard;

namespace {

// DOS text palette numbers.
enum : int { LIGHT_BLUE = 9, LIGHT_GREEN = 10, LIGHT_RED = 12, YELLOW = 14 };

void show_at(int colour, int column, int row, const char* text) {
    dos::textcolor(colour);
    dos::gotoxy(column, row);
    dos::cputs(text);
}

// The state only moves forward: after finished, screen_start no longer clears the screen, so text
// printed below the drawing stays.
enum class ScreenState { untouched, started, finished };
ScreenState g_screen = ScreenState::untouched;

// Length of the notice now on the screen; 0 when none.
std::size_t g_notice_length = 0;

void show_notice(dos::Stream* stream, std::uint32_t offset, std::uint32_t) {
    // A wait can come before show_banner, so the screen is started here too; a later clear would
    // wipe the notice.
    screen_start();
    const std::string text = lock_wait_notice(stream, offset);
    dos::normvideo();
    dos::gotoxy(1, kNoticeRow);
    dos::cputs(text.c_str());
    g_notice_length = text.size();
}

void clear_notice(dos::Stream*, std::uint32_t, std::uint32_t) {
    if (g_notice_length == 0) return;
    dos::gotoxy(1, kNoticeRow);
    dos::cputs(std::string(g_notice_length, ' ').c_str());
    g_notice_length = 0;
}

// datafile_error while the screen may be drawn: the message goes below
// the drawing, in the terminal's own colours.
// A run's log that is open then gets the message as its ending.
__attribute__((format(printf, 1, 2))) void fatal_below_drawing(const char* format, ...) {
    screen_finish();
    std::va_list args;
    va_start(args, format);
    std::va_list copy;
    va_copy(copy, args);
    char message[1024];
    std::vsnprintf(message, sizeof message, format, copy);
    va_end(copy);
    va_end(args);
    close_report_stopped(message);
    // A path from the configuration may hold any byte: shown escaped.
    fatal_error("%s", screen_text(message).c_str());
}

}  // namespace

void screen_start() {
    if (g_screen != ScreenState::untouched) return;
    g_screen = ScreenState::started;
    dos::clrscr();
    // Registered on the first start only, so that a normal exit from anywhere leaves the cursor
    // below the drawing.
    dos::atexit(screen_finish);
}

void screen_finish() {
    if (g_screen != ScreenState::started) return;
    g_screen = ScreenState::finished;
    dos::normvideo();
    dos::gotoxy(1, kRowBelowDrawing);
}

void show_banner() {
    screen_start();
    show_at(LIGHT_RED, 31, 7, "BRaMBLeWoRKeR v1.0");
    show_at(YELLOW, 23, 8, kNoticeLine);
    // These ten characters fill columns 31 to 40; the spinner's face goes in column 41.
    show_at(LIGHT_GREEN, 31, 10, "WORKING - ");
}

void Spinner::draw() const {
    static constexpr const char* kFaces[4] = {"\\", "|", "/", "-"};
    show_at(LIGHT_BLUE, 41, 10, kFaces[state_]);
}

void name_stream(dos::Stream* stream, const char* path, std::uint32_t record_size) {
    name_lock_stream(stream, path, record_size);
}

namespace {

// "record 3 of " (or "offset 2048 of ") and the path of a stream's file,
// as the library names them.
std::string place_in(dos::Stream* stream, std::uint32_t offset, std::string& path) {
    const lock_wait_spot spot = lock_wait_spot_of(stream, offset, 0);
    path = spot.dos_path != nullptr ? screen_text(spot.dos_path) : "a board file";
    return spot.place;
}

// A board file's DOS path in a wait's line on standard error.
std::string path_on_screen(const char* dos_path) { return screen_text(dos_path); }

}  // namespace

std::string lock_wait_notice(dos::Stream* stream, std::uint32_t offset, std::size_t width) {
    std::string path;
    const std::string head = "Waiting: " + place_in(stream, offset, path);
    const std::string tail = " is locked by another process";
    // With width 79 and "record 3 of ", 79 - 21 - 29 leaves 29 characters: a longer path keeps its
    // last 26 after "...". Width 0 means no limit, and room is then not used.
    const std::size_t room = width - head.size() - tail.size();
    if (width != 0 && path.size() > room) {
        // The end of the path, from a backslash where one is near.
        std::string end = path.substr(path.size() - (room - 3));
        const std::size_t cut = end.find('\\');
        if (cut != std::string::npos && cut < end.size() / 2) end.erase(0, cut);
        path = "..." + end;
    }
    return head + path + tail;
}

// Without a screen a wait is told on standard error, when it starts and
// when it ends, as the library tells it.
void tell_lock_waits_on_stderr() { kxboard::tell_lock_waits_on_stderr(path_on_screen); }

void watch_screen_for_lock_waits() {
    if (dos::screen_present()) {
        lock_wait_started = show_notice;
        lock_wait_ended = clear_notice;
    } else {
        tell_lock_waits_on_stderr();
    }
    // Set with or without a screen, since an open log needs its ending in both cases.
    datafile_error = fatal_below_drawing;
}
