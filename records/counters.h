// USERSSUPMESSAGES: one user's message count in one conference, a record
// of MWORK\USERS.SPM, 13 bytes.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstddef>

#include <kxboard/records/layout.h>

namespace kxboard {

struct USERSSUPMESSAGES {
    std::uint8_t host_0[8];
    le_int16 message_count;
    std::uint8_t host_10[2];
    std::uint8_t flags;           // bits 0 and 1 defined
};

static_assert(sizeof(USERSSUPMESSAGES) == 13);
static_assert(offsetof(USERSSUPMESSAGES, host_0) == 0);
static_assert(offsetof(USERSSUPMESSAGES, message_count) == 8);
static_assert(offsetof(USERSSUPMESSAGES, host_10) == 10);
static_assert(offsetof(USERSSUPMESSAGES, flags) == 12);

// Clears flag bits 2..7; nothing else changes.
void prepare_counter_record(USERSSUPMESSAGES& record);

}  // namespace kxboard
