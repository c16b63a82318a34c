// KX_GRD10.LOG: the change report appended by every run, as DOS text: the
// change engine's log (<kxboard/board/change_report.h>) in kx_grd10's run
// directory.
#pragma once

#include <cstdint>

#include <kxboard/board/change_report.h>
#include <kxboard/records/users.h>

using namespace kxboard;

inline constexpr const char* kLogName = "KX_GRD10.LOG";

// Opens KX_GRD10.LOG in the current directory for appending, creating it
// when missing. When it cannot be opened, prints "Can't open KX_GRD10.LOG!"
// and ends the program with status 1, before any user record is changed.
void open_report();

// One row of the configured change: the user's name, old_level and
// new_level, written out at once.
void write_report_row(const USERSDATA& user);
// Queues the configured change's row of the user (queue_report_row).
void queue_report_row(const USERSDATA& user);
