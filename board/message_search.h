// The searches of board/messages.h over any header file type with read(n),
// records() and record, so that a test can count the reads through a type
// of its own. board/messages.cpp instantiates them for MNNNN_HDR.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdint>

namespace kxboard {

namespace message_search {

struct halving_end {
    std::int32_t record;  // the match, or the last header read
    bool matched;
};

// Halves [1, headers] towards number; headers > 0. The midpoint is taken
// without overflow, so a file of any size is searched to its last header.
template <typename Headers>
halving_end halving(Headers& file, std::int32_t headers, std::int32_t number) {
    std::int32_t lo = 1, hi = headers, mid = 1;
    while (hi >= lo) {
        mid = lo + (hi - lo) / 2;
        file.read(mid);
        const std::int32_t found = file.record.message_number;
        if (found == number) return {mid, true};
        if (found > number) hi = mid - 1;
        else if (mid == hi) break;  // nothing above; mid + 1 could overflow
        else lo = mid + 1;
    }
    return {mid, false};
}

template <typename Headers>
std::int32_t find_message(Headers& file, std::int32_t number) {
    const std::int32_t headers = file.records();
    if (headers <= 0) return -1;
    const halving_end end = halving(file, headers, number);
    return end.matched ? end.record : -1;
}

// From where the halving ended, the first header at or after number whose
// secondary_number passes accept. The halving ends at most one header
// before the first one at or after number.
template <typename Headers, typename Accept>
std::int32_t scan_from(Headers& file, std::int32_t number, Accept accept) {
    const std::int32_t headers = file.records();
    if (headers <= 0) return -1;
    for (std::int32_t r = halving(file, headers, number).record;; ++r) {
        file.read(r);
        if (file.record.message_number >= number && accept(file.record.secondary_number.get())) return r;
        if (r == headers) return -1;  // stops before r + 1 could overflow
    }
}

template <typename Headers>
std::int32_t find_message_from(Headers& file, std::int32_t number) {
    return scan_from(file, number, [](std::int32_t) { return true; });
}

template <typename Headers>
std::int32_t find_message_with(Headers& file, std::int32_t secondary, std::int32_t number) {
    return scan_from(file, number, [secondary](std::int32_t found) { return found == secondary; });
}

}  // namespace message_search

}  // namespace kxboard
