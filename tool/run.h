// The level change run over the user base: kx_grd10's drive of the change
// engine (<kxboard/board/change.h>), and the scan as the level change and
// the dry run use it, the configured levels its rule.
#pragma once

#include <cstdint>
#include <string>

#include <kxboard/board/change.h>
#include <kxboard/board/change_scan.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/records/users.h>
#include "tool/config.h"

using namespace kxboard;

// The change rule: a user at old_level is to get new_level.
inline bool changes(const USERSDATA& user) { return user.security_level == old_level; }
// Gives the user new_level and prepares the record for writing.
void apply_change(USERSDATA& user);

// The configured levels as the scan's rule, read as they are at each call.
struct configured_levels {
    bool selects(const USERSDATA& user) const { return changes(user); }
};

inline bool has_change(const USERSDATA* block, std::int32_t count) {
    return has_change(configured_levels{}, 1, block, count);
}
inline scan_hold hold_scan_block(std::int32_t first, std::int32_t count, USERSDATA* block) {
    return hold_scan_block(configured_levels{}, first, count, block);
}

// The engine's scan with the configured levels as its rule.
template <typename GoOn, typename Sink, typename After, typename BeforeChange, typename BlockDone>
void scan_user_base_part(std::int32_t from, std::int32_t last, GoOn go_on, Sink sink, After after,
                         BeforeChange before_change, BlockDone block_done) {
    scan_user_base_part(configured_levels{}, from, last, go_on, sink, after, before_change, block_done);
}

template <typename GoOn, typename Sink, typename After, typename BeforeChange>
void scan_user_base_part(std::int32_t from, std::int32_t last, GoOn go_on, Sink sink, After after,
                         BeforeChange before_change) {
    scan_user_base_part(from, last, go_on, sink, after, before_change, [] {});
}

template <typename GoOn, typename Sink, typename After, typename BeforeChange>
void scan_user_base(std::int32_t count, GoOn go_on, Sink sink, After after, BeforeChange before_change) {
    scan_user_base_part(1, count, go_on, sink, after, before_change);
}

template <typename GoOn, typename Sink, typename After>
void scan_user_base(std::int32_t count, GoOn go_on, Sink sink, After after) {
    scan_user_base(count, go_on, sink, after, [](std::int32_t, const USERSDATA*, std::int32_t) { return true; });
}

// Opens the log and the undo journal for appending (open_report,
// open_journal), each refused when it is a symbolic link or not a regular
// file; prints why and ends the program with status 1 when either is. The
// run does it before it takes the rights of the board's owner;
// change_levels() does it itself when nothing has.
void open_run_files();

// Gives every user at old_level the new_level through the change engine
// (run_change with kx_grd10's place and hooks), each record changed and
// written back under one lock, and reports each change in the log.
// Returns the log's close result: 0, or -1 when closing it failed. Once the
// records are being changed, an interrupt, a termination request or a
// hang-up ends the run after the record in hand: the log is closed, a line
// says how many records were visited, and the result is 128 plus the
// signal's number.
std::int16_t change_levels();

// "Stopped by signal S: V of C user records visited", on standard output;
// the status of a stopped run, 128 plus the signal's number.
std::int16_t stopped_by(int signal, std::int32_t visited, std::int32_t count);

// Said by the run and the dry run when the old level is the new level.
std::string same_levels_note();
