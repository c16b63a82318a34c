// MHDRDATA: one message header of a conference's MWORK\Mnnnn.HDR, 1024
// bytes. Only the two numbers are read here; the host owns the rest.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstddef>

#include <kxboard/records/layout.h>

namespace kxboard {

struct MHDRDATA {
    std::uint8_t host_0[303];
    le_int32 message_number;      // headers stand in strictly ascending order of it
    std::uint8_t host_307[8];
    le_int32 secondary_number;
    std::uint8_t host_319[705];
};

static_assert(sizeof(MHDRDATA) == 1024);
static_assert(offsetof(MHDRDATA, host_0) == 0);
static_assert(offsetof(MHDRDATA, message_number) == 303);
static_assert(offsetof(MHDRDATA, host_307) == 307);
static_assert(offsetof(MHDRDATA, secondary_number) == 315);
static_assert(offsetof(MHDRDATA, host_319) == 319);

}  // namespace kxboard
