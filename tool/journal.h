// KX_GRD10.UND, the undo journal beside the log: DOS text, only ever
// appended. A run that changes records writes, before its first change,
//   run 3 2026-12-24 06:40:12 from 10 to 20 in C:\BBS\ (the path as configured)
// and, for each record, under the record's lock and before the record is
// written back,
//   record 17 was 10 now 20 keep <hex> name John Smith
// where <hex> is the record's bytes 458..1023 before the change (the flag
// bits and the reserved tail the write preparation rewrites), trailing
// zero bytes left out ("-" when all are zero). An undo that went through
// every record of run 3 appends
//   undone 3 2026-12-24 06:50:00
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/users.h"

inline constexpr const char* kJournalName = "KX_GRD10.UND";
// The bytes of a user record that a run may change besides the level.
inline constexpr std::size_t kKeptFrom = offsetof(USERSDATA, flags);
inline constexpr std::size_t kKeptSize = sizeof(USERSDATA) - kKeptFrom;

// ---------------------------------------------------------------- a run

// Opens the journal for appending (created when missing) and takes the
// next run number. Prints "Can't open KX_GRD10.UND!" and ends the program
// with status 1 when it cannot, before any record is changed.
void open_journal();

// The line of record n about to change from user (as read) to new_level,
// written out at once; the run's line goes first. A second call for the
// same record (a change tried again) writes nothing. False when the line
// could not be written whole: the record must then not be changed.
bool journal_change(std::int32_t n, const USERSDATA& user, std::int16_t new_level);

// Closes the journal; false when any of it failed.
bool close_journal();

// ---------------------------------------------------------------- the undo

struct JournalRecord {
    std::int32_t n = 0;
    std::int16_t was = 0, now = 0;
    unsigned char kept[kKeptSize] = {};
    std::string name;
};

struct JournalRun {
    long number = 0;  // 0: none
    std::string when;
    std::int16_t from = 0, to = 0;
    std::string system_path;
    std::vector<JournalRecord> records;
};

// The last run of the journal that has not been undone; number 0 when
// there is none. False when the journal cannot be read.
bool last_run_to_undo(JournalRun& run);

// Opens the journal for appending now, for the next append to use (an
// undo's "undone" line, after the rights of the board's owner are taken);
// false when it cannot be opened.
bool open_journal_ahead();

// Appends "undone N <date> <time>"; false when it could not be written.
bool journal_undone(long number);

// The record as it was before the run changed it, from what is kept.
void restore_kept(USERSDATA& user, const JournalRecord& record);
// True when the record's name is the journal's.
bool same_name(const USERSDATA& user, const JournalRecord& record);

// "YYYY-MM-DD HH:MM:SS", now.
std::string now_text();
