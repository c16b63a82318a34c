#include "tool/screen.h"

#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <kxboard/board/hostfiles.h>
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

enum class ScreenState { untouched, started, finished };
ScreenState g_screen = ScreenState::untouched;

struct NamedStream {
    dos::Stream* stream;
    const char* path;
    std::uint32_t record_size;
};
NamedStream g_named = {nullptr, nullptr, 0};

// Length of the notice now on the screen; 0 when none.
std::size_t g_notice_length = 0;

void show_notice(dos::Stream* stream, std::uint32_t offset, std::uint32_t) {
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
    show_at(LIGHT_GREEN, 31, 10, "WORKING - ");
}

void Spinner::draw() const {
    static constexpr const char* kFaces[4] = {"\\", "|", "/", "-"};
    show_at(LIGHT_BLUE, 41, 10, kFaces[state_]);
}

void name_stream(dos::Stream* stream, const char* path, std::uint32_t record_size) {
    g_named = {stream, path, record_size};
}

namespace {

// "record 3 of " (or "offset 2048 of ") and the path of a stream's file.
std::string place_in(dos::Stream* stream, std::uint32_t offset, std::string& path) {
    NamedStream file = {nullptr, nullptr, 0};
    if (stream == nullptr) {
    } else if (stream == users.stream) {
        file = {stream, users.path, sizeof users.record};
    } else if (stream == sysdat1.stream) {
        file = {stream, sysdat1.path, sizeof sysdat1.record};
    } else if (stream == g_named.stream) {
        file = g_named;
    }
    char where[64];
    if (file.path != nullptr)
        std::snprintf(where, sizeof where, "record %lu of ", static_cast<unsigned long>(offset / file.record_size + 1));
    else
        std::snprintf(where, sizeof where, "offset %lu of ", static_cast<unsigned long>(offset));
    path = file.path != nullptr ? screen_text(file.path) : "a board file";
    return where;
}

// Without a screen a wait is told on standard error, when it starts and
// when it ends.
std::chrono::steady_clock::time_point g_wait_began;

void tell_wait_began(dos::Stream* stream, std::uint32_t offset, std::uint32_t) {
    g_wait_began = std::chrono::steady_clock::now();
    dos::print_error((std::string(dos::program_name()) + ": " + lock_wait_notice(stream, offset, 0) + "\n").c_str());
}

// How the wait ended: the lock had after S s; still locked after S s, and
// whether a fresh open follows; or stopped while waiting.
void tell_wait_ended(dos::Stream* stream, std::uint32_t offset, std::uint32_t) {
    const auto waited = std::chrono::steady_clock::now() - g_wait_began;
    const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() / 1000.0;
    std::string path;
    std::string place = place_in(stream, offset, path);
    char text[128];
    if (lock_wait_held) {
        std::snprintf(text, sizeof text, ": Waited %.0f s for ", seconds);
        return dos::print_error((dos::program_name() + std::string(text) + place + path + "\n").c_str());
    }
    if (dos::break_signal() != 0)
        return dos::print_error((dos::program_name() + std::string(": Stopped while waiting for ") + place + path + "\n").c_str());
    const int round = datafile_fresh_open;
    if (round >= 1 && round < kTransferAttempts)
        std::snprintf(text, sizeof text, " still locked after %.0f s; trying a fresh open (%d of %d)", seconds, round + 1,
                      kTransferAttempts);
    else if (round >= 1)
        std::snprintf(text, sizeof text, " still locked after %.0f s; no fresh open is left (%d of %d tried)", seconds,
                      round, kTransferAttempts);
    else
        std::snprintf(text, sizeof text, " still locked after %.0f s", seconds);
    place[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(place[0])));
    dos::print_error((dos::program_name() + std::string(": ") + place + path + text + "\n").c_str());
}

}  // namespace

std::string lock_wait_notice(dos::Stream* stream, std::uint32_t offset, std::size_t width) {
    std::string path;
    const std::string head = "Waiting: " + place_in(stream, offset, path);
    const std::string tail = " is locked by another process";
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

void tell_lock_waits_on_stderr() {
    lock_wait_started = tell_wait_began;
    lock_wait_ended = tell_wait_ended;
}

void watch_screen_for_lock_waits() {
    if (dos::screen_present()) {
        lock_wait_started = show_notice;
        lock_wait_ended = clear_notice;
    } else {
        tell_lock_waits_on_stderr();
    }
    datafile_error = fatal_below_drawing;
}
