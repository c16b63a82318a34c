// The text screen of a run: the banner, the spinner turned once per
// record, and a notice line while a record lock is awaited. All of it goes
// through the DOS console, which shows nothing when the tool has no
// terminal. The screen is cleared before the first drawing, and at exit
// the terminal is given back with its default colours and the cursor at
// the start of the line below the drawing.
#pragma once

#include <cstdint>
#include <string>

#include <kxboard/platform/dos.h>

using namespace kxboard;

// The tool's own notice line under the title; exactly 36 characters.
inline constexpr char kNoticeLine[] = "Gives users at one level a new level";
static_assert(sizeof kNoticeLine - 1 == 36, "the notice line fills 36 columns");

// Where the lock-wait notice goes, and where the cursor is left at exit.
inline constexpr int kNoticeRow = 12;
inline constexpr int kRowBelowDrawing = 11;
// The notice fills at most one row of an 80-column screen.
inline constexpr std::size_t kNoticeWidth = 80;

// Title, notice and "WORKING - ", each in its colour at its place.
void show_banner();

// The turning character right after "WORKING - ": \ | / - in turn. It is
// turned once per record, so without a screen a turn only advances it.
class Spinner {
public:
    Spinner() : shown_(dos::screen_present()) {}
    // Shows the character of the current state and advances the state.
    void step() {
        if (shown_) draw();
        state_ = static_cast<std::uint8_t>((state_ + 1) % 4);
    }

private:
    void draw() const;

    bool shown_;
    std::uint8_t state_ = 0;
};

// Clears the screen once, and arranges for screen_finish() at exit.
void screen_start();
// Once the screen is started: default colours, the cursor at column 1 of
// the row below the drawing. Later calls do nothing.
void screen_finish();

// "Waiting: record 3 of C:\BBS\MWORK\USERS.DAT is locked by another
// process", at most kNoticeWidth characters: the path is shortened at its
// front when it would not fit. The record is the offset's record for the
// user base and SYSDAT1.DAT, and for a stream named with name_stream();
// for any other stream the text gives the byte offset. A width of 0 keeps
// the path whole.
std::string lock_wait_notice(dos::Stream* stream, std::uint32_t offset, std::size_t width = kNoticeWidth);
// Names a stream that is not one of the record files, for the notice.
void name_stream(dos::Stream* stream, const char* path, std::uint32_t record_size);

// A lock wait told on standard error: "kx_grd10: " and the notice when it
// starts, "kx_grd10: Waited 4 s for record 3 of PATH" when it ends.
void tell_lock_waits_on_stderr();

// For the level change: the notice on the screen while a lock is awaited
// (on standard error when there is no screen), and the screen given back
// before a fatal message is printed.
void watch_screen_for_lock_waits();
