// The change engine's log (KX_GRD10.LOG for kx_grd10, KX_BOARD.LOG in the
// board's system directory for kx_board): the change report appended by
// every run, as DOS text. The file is the place's in use
// (use_change_place, <kxboard/board/change_journal.h>).
#pragma once

#include <cstdint>
#include <string>

#include <kxboard/platform/dos.h>
#include <kxboard/records/users.h>

namespace kxboard {

// The open log, from open_report() to close_report().
extern dos::Stream* report_log;

// Opens the place's log for appending, creating it when missing. "" when
// it did; otherwise "Can't open KX_GRD10.LOG!" and a line end, before any
// user record is changed (the host's reason is to be read at once).
std::string open_change_report();

// Today's date and the board's name (SYSDAT1 record 1), the rules and the
// column titles; a note, when given, on a line of its own under the date.
void write_report_header(const char* note = nullptr);

// A line for the heading's own lines, under the date and any note: what a
// quiet run says only in the log (the switch of identity). Kept until the
// next heading is written.
void keep_for_heading(const std::string& line);

// One row: the user's name, the old and the new level, written out to the
// file at once. The header is written out as a whole too.
void write_report_row(const USERSDATA& user, std::int16_t from, std::int16_t to);
// A row's text, line end included: the name (as the journal holds it, or
// a record's) escaped and padded to 28 columns, then the two levels.
std::string report_row_text(const std::string& name, std::int16_t from, std::int16_t to);
std::string report_row_text(const USERSDATA& user, std::int16_t from, std::int16_t to);

// The run's rows of one block of the user base: queued as its records are
// written back, and written out together in one write once the block's
// write-backs are done (the journal already names each of them). Every
// other write of the log writes out what is queued first.
void queue_report_row(const USERSDATA& user, std::int16_t from, std::int16_t to);
void write_queued_rows();

// The lines of a report as the log holds them: the heading's column
// titles between two rules, and the footer.
std::string report_titles_text();  // the rule, a blank line, the titles and the rule, each line ended
extern const char* const kReportFooter;

// Writes the footer and closes the log: 0 when all of it reached the
// file, -1 otherwise.
std::int16_t close_report();

// For a run that did not complete: one line that says how it ended, before
// the footer, e.g. "Stopped by signal 15 after 29 of 50 user records".
void write_report_ending(const std::string& how);

// Where a fatal message ends the program while the log is open: after the
// heading, "Stopped: " and the message, then the footer, and the log is
// closed; with no heading yet, "Stopped before the board was opened: " and
// the message (for a log opened before a switch of account, which can no
// longer remove it).
void close_report_stopped(const std::string& message);

// For a run that stops before its report begins while it may still remove
// what it made (the journal refused): closes the log and removes it when
// this run created it and it is still empty.
void forget_unused_report();

}  // namespace kxboard
