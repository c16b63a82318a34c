// One slot of the hashed user name indexes (board/name_index.h).
#pragma once

#include <cstddef>

#include "records/layout.h"

// One slot of MWORK\USERS.IDX or MWORK\ALIAS.IDX, 65 bytes.
struct USERSINDEX {
    char name[61];                // empty: a free slot
    le_uint16 number;             // record number in USERS.DAT
    le_int16 reserved;
};
static_assert(sizeof(USERSINDEX) == 65);
static_assert(offsetof(USERSINDEX, number) == 61);
static_assert(offsetof(USERSINDEX, reserved) == 63);
