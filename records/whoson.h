// WHOSONDATA: one node's record of MWORK\WHOSON.DAT, 4096 bytes, carrying
// the node's circular queue of bytes.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstddef>

#include <kxboard/records/layout.h>

namespace kxboard {

// Slots of the ring. The queue is empty when both indexes are equal, so it
// holds at most kWhosonRing - 1 unread bytes.
inline constexpr int kWhosonRing = 1024;

struct WHOSONDATA {
    std::uint8_t host_0[61];
    std::uint8_t ring[kWhosonRing];
    std::uint8_t host_1085[4];
    le_uint16 put_index;          // the slot the next put fills
    le_uint16 take_index;         // the slot the next take delivers
    std::uint8_t reserved[3003];
};

static_assert(sizeof(WHOSONDATA) == 4096);
static_assert(offsetof(WHOSONDATA, host_0) == 0);
static_assert(offsetof(WHOSONDATA, ring) == 61);
static_assert(offsetof(WHOSONDATA, host_1085) == 1085);
static_assert(offsetof(WHOSONDATA, put_index) == 1089);
static_assert(offsetof(WHOSONDATA, take_index) == 1091);
static_assert(offsetof(WHOSONDATA, reserved) == 1093);

// Zeroes the reserved tail, bytes 1093 to 4095; nothing else changes.
void prepare_whoson_record(WHOSONDATA& record);

}  // namespace kxboard
