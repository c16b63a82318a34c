// One slot of the hashed user name indexes (board/name_index.h).
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstddef>

#include <kxboard/records/layout.h>

namespace kxboard {

// One slot of MWORK\USERS.IDX or MWORK\ALIAS.IDX, 65 bytes.
struct USERSINDEX {
    char name[61];                // empty: a free slot
    le_uint16 number;             // record number in USERS.DAT
    le_int16 reserved;
};
static_assert(sizeof(USERSINDEX) == 65);
static_assert(offsetof(USERSINDEX, number) == 61);
static_assert(offsetof(USERSINDEX, reserved) == 63);

}  // namespace kxboard
