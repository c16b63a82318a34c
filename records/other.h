// Record types of the remaining host files, carried as blocks of their
// exact size. The index slot, laid out, has records/index.h.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstddef>

#include <kxboard/records/layout.h>

namespace kxboard {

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

}  // namespace kxboard
