// The level change run over the user base.
#pragma once

#include <cstdint>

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
