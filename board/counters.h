// Per-user message counters: user_counter of each USERS.DAT record, and
// one USERS.SPM record per user and conference holding message_count.
// All three operations need toolkit_startup() to have run: users,
// usersspm, usersidx and aliasidx open and mconf_count set. Each counter
// change is one locked read, change and write-back, so a change another
// node makes at the same moment is never lost. A conference outside 1 to
// mconf_count changes nothing.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdint>

namespace kxboard {

// One message from one user to another: the sender's user_counter and the
// receiver's message_count in the conference each rise by 1, up to their
// largest values. A name neither index holds leaves its part out.
void count_message(const char* from_name, const char* to_name, std::int16_t conference);

// The user's message_count in the conference plus delta, kept within 0 to
// 32767 (clamped_count). The new count; -1 when the name is in neither
// index, the conference is outside 1 to mconf_count, or the count could
// not be written (reported).
std::int16_t adjust_message_count(const char* name, std::int16_t conference, std::int16_t delta);

// The user's message_count in the conference, read under a lock on its
// record; a counter never raised (its record beyond the end of USERS.SPM,
// or no USERS.SPM at all on a board started read-only) reads 0, and
// nothing is written. -1 when the name is in neither index,
// the conference is outside 1 to mconf_count, or the read failed (reported).
[[nodiscard]] std::int16_t message_count(const char* name, std::int16_t conference);

// adjust_message_count for every record of USERS.DAT, in use or not, by
// record number; the indexes are not consulted.
void adjust_conference_counts(std::int16_t conference, std::int16_t delta);

// The USERS.SPM record of user number `user` in the conference:
// (user - 1) x mconf_count + conference. 0 when the conference lies
// outside 1 to mconf_count, when user is 0, or when the record would end
// beyond the 32-bit file range.
[[nodiscard]] std::int32_t counter_record(std::int64_t user, std::int16_t conference);

// count + delta, 0 when that is negative, 32767 when it is larger.
[[nodiscard]] std::int16_t clamped_count(std::int16_t count, std::int16_t delta);

}  // namespace kxboard
