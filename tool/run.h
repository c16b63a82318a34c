// The level change run over the user base, and the scan and the change
// rule it shares with the dry run.
#pragma once

#include <cstdint>

#include "board/hostfiles.h"
#include "records/users.h"

// The change rule: a user at old_level is to get new_level.
bool changes(const USERSDATA& user);
// Gives the user new_level and prepares the record for writing.
void apply_change(USERSDATA& user);

// The scan of the user base: records 1 to count of `users`, in order. Each
// record is read under a lock on its bytes and handed to sink(n, user), and
// written back under the same lock when sink returns true
// (DATAFILE::update). go_on() is asked before each record and after(n,
// written) after it; either ends the scan by returning false. The run's
// sink changes and reports; the dry run's lists and writes nothing.
template <typename GoOn, typename Sink, typename After>
void scan_user_base(std::int32_t count, GoOn go_on, Sink sink, After after) {
    for (std::int32_t n = 1; n <= count; ++n) {
        if (!go_on()) return;
        const bool written = users.update(n, [&sink, n](USERSDATA& user) { return sink(n, user); });
        if (!after(n, written)) return;
    }
}

// Gives every user at old_level the new_level, each record changed and
// written back under one lock, and reports each change in the log.
// Returns the log's close result: 0, or -1 when closing it failed. Once the
// records are being changed, an interrupt, a termination request or a
// hang-up ends the run after the record in hand: the log is closed, a line
// says how many records were visited, and the result is 128 plus the
// signal's number.
std::int16_t change_levels();

// "Stopped by signal S: V of C user records visited", on standard output.
void print_stopped(int signal, std::int32_t visited, std::int32_t count);
