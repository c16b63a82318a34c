// The roll-forward file of a whole-table write of MWORK\USERS.IDX: the new
// table goes first to MWORK\USERSIDX.NEW, whole and on the disk, and only
// then over the index in place. A write cut short (a kill, a power cut)
// leaves the old table, or a complete roll-forward that the next start
// writes again: never half of each.
//
// The file: "KXIDXNEW", the 65521 slots, and a 32-bit FNV-1a sum of both
// (little-endian). One that is short or whose sum is wrong was cut short
// before the index was touched, and is only removed.
//
// Threads: call the library from one thread at a time.
#pragma once

#include <string>

#include <kxboard/board/hostfiles.h>

namespace kxboard {

inline constexpr char kIndexRollForwardName[] = "MWORK\\USERSIDX.NEW";

// The roll-forward's DOS path under SYSPATH.
std::string index_roll_forward_path();

// Creates the roll-forward at path (it must not exist), writes the table
// (kIndexSlots slots) and puts it on the disk. False when any of it failed:
// the failure is reported, and what was made is removed again.
[[nodiscard]] bool write_index_roll_forward(const std::string& path, const USERSINDEX* table);

// Writes the table over the open index in place, under the caller's lock
// over all its slots, with the stop requests held off, and puts it on the
// disk. The index must already hold all its slots. False on a failure.
[[nodiscard]] bool write_table_in_place(USERS_IDX& index, const USERSINDEX* table);

enum class roll_forward {
    none,       // no roll-forward there
    finished,   // a complete one was written into the index, and removed
    discarded,  // one cut short, the index untouched: removed
    failed,     // one is there and could not be finished (reported)
};

// What a start does first: a roll-forward left by a rebuild that was
// stopped is finished, under one lock over the whole index (open for
// update). Reports a failure through the toolkit's handler.
roll_forward finish_index_roll_forward(USERS_IDX& index);

}  // namespace kxboard
