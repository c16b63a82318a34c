// USERSDATA: one user of MWORK\USERS.DAT, 1024 bytes.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstddef>

#include <kxboard/records/layout.h>

namespace kxboard {

struct USERSDATA {
    char user_name[408];          // NUL-terminated; the host owns the bytes after the NUL
    le_int16 security_level;
    std::uint8_t host_410[38];
    le_int32 user_counter;
    std::uint8_t host_452[6];
    std::uint8_t flags[10];       // bits 0..9 defined
    std::uint8_t reserved[556];
};

static_assert(sizeof(USERSDATA) == 1024);
static_assert(offsetof(USERSDATA, user_name) == 0);
static_assert(offsetof(USERSDATA, security_level) == 408);
static_assert(offsetof(USERSDATA, host_410) == 410);
static_assert(offsetof(USERSDATA, user_counter) == 448);
static_assert(offsetof(USERSDATA, host_452) == 452);
static_assert(offsetof(USERSDATA, flags) == 458);
static_assert(offsetof(USERSDATA, reserved) == 468);

// Clears flag bits 10..79 and zeroes the reserved tail; nothing else changes.
void prepare_user_record(USERSDATA& record);

}  // namespace kxboard
