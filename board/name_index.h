// The hashed user name indexes MWORK\USERS.IDX and MWORK\ALIAS.IDX: the
// hash, the table's shape, and the lookup of a user number by name. The
// operations on one index are members of USERS_IDX (board/hostfiles.h).
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>

#include <kxboard/records/index.h>

namespace kxboard {

class USERS_IDX;

// Slots of an index file, records 1 to 65521; slot 1 follows the last.
inline constexpr std::int32_t kIndexSlots = 65521;
// Longest name an entry holds; add() and rename() refuse longer ones.
inline constexpr std::size_t kMaxIndexName = 60;
// The waiting marks: slot s's mark is the byte at kIndexWaitMarks + s - 1,
// far beyond the end of the file. A search or a gap closing that has been
// refused a few times holds the marks of what it waits for shared until it
// ends; a new search whose home slot's mark another holds lets it go first
// (docs/locking.md). No node takes these bytes.
inline constexpr std::uint32_t kIndexWaitMarks = 0x40000000;

// The name, with a..z upper-cased, read as a number in base 256, mod 65521:
// 0 to 65520. Every byte counts with its value, FFh with 255. The name's
// home slot is name_hash(name) + 1.
[[nodiscard]] std::int32_t name_hash(const char* name);

// The user number that usersidx, or failing that aliasidx, holds for the
// name; -1 (FFFFh) when neither holds it, or neither is open.
[[nodiscard]] std::int16_t user_number(const char* name);

// ---------------------------------------------------------------- whole tables
// A name and its user number, for build_index_table().
struct index_name {
    const char* name;
    std::uint16_t number;
};

// Fills slots (kIndexSlots entries, slot 1 first) with the table that add()
// would make of an empty index from names in their order: each entry in
// the first free slot of its run. A name that cannot be stored (empty, or
// longer than 60 characters) is left out, as are those that find the table
// full. The number of names placed.
std::int32_t build_index_table(const index_name* names, std::int32_t count, USERSINDEX* slots);

// Writes the whole table in slots (kIndexSlots entries) over the index in
// place, under one region lock over all its slots, held from before the
// first byte written to after the last: a search on another node waits for
// it a moment and finds the old table or the new one, never half of each.
// The file is first extended to all its slots; nothing is renamed or
// created, so nodes that hold the file open go on using it. When before is
// not nullptr, it gets the table as it was read under the same lock. True
// when the table was written; a failure is reported ("Unable to write").
[[nodiscard]] bool rewrite_index(USERS_IDX& index, const USERSINDEX* slots, USERSINDEX* before = nullptr);

}  // namespace kxboard
