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

// Slots of an index file, records 1 to 65521; slot 1 follows the last.
inline constexpr std::int32_t kIndexSlots = 65521;
// Longest name an entry holds; add() and rename() refuse longer ones.
inline constexpr std::size_t kMaxIndexName = 60;

// The name, with a..z upper-cased, read as a number in base 256, mod 65521:
// 0 to 65520. Every byte counts with its value, FFh with 255. The name's
// home slot is name_hash(name) + 1.
[[nodiscard]] std::int32_t name_hash(const char* name);

// The user number that usersidx, or failing that aliasidx, holds for the
// name; -1 (FFFFh) when neither holds it, or neither is open.
[[nodiscard]] std::int16_t user_number(const char* name);
