// Record types of the remaining host files. The index entry is laid out
// here; the others are carried as blocks of their exact size.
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

template <std::size_t Size>
struct opaque_record {
    std::uint8_t bytes[Size];
};

struct MCONFDATA : opaque_record<1024> {};
struct NETWORKDATA : opaque_record<256> {};
struct FAREADATA : opaque_record<4096> {};
struct DOORSTMPDATA : opaque_record<42> {};
struct EVENTSDATA : opaque_record<256> {};
struct USERSSUPFILES : opaque_record<1> {};

static_assert(sizeof(MCONFDATA) == 1024);
static_assert(sizeof(NETWORKDATA) == 256);
static_assert(sizeof(FAREADATA) == 4096);
static_assert(sizeof(DOORSTMPDATA) == 42);
static_assert(sizeof(EVENTSDATA) == 256);
static_assert(sizeof(USERSSUPFILES) == 1);
