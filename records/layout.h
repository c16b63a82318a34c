// Building blocks of the host's byte-exact, little-endian record layouts.
// Every type here has alignment 1, so a record struct has no padding and
// its members sit at exactly the offsets its static_asserts state.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kxboard {

// A little-endian integer stored as bytes, readable at any offset.
template <typename Int>
struct le_int {
    std::uint8_t bytes[sizeof(Int)];

    constexpr Int get() const {
        using U = std::make_unsigned_t<Int>;
        U value = 0;
        for (std::size_t i = sizeof(Int); i-- > 0;) value = static_cast<U>((value << 8) | bytes[i]);
        return static_cast<Int>(value);
    }
    constexpr void set(Int value) {
        auto u = static_cast<std::make_unsigned_t<Int>>(value);
        for (std::size_t i = 0; i < sizeof(Int); ++i) {
            bytes[i] = static_cast<std::uint8_t>(u & 0xFF);
            u = static_cast<decltype(u)>(u >> 8);
        }
    }
    constexpr operator Int() const { return get(); }
    constexpr le_int& operator=(Int value) {
        set(value);
        return *this;
    }
};

using le_int16 = le_int<std::int16_t>;
using le_uint16 = le_int<std::uint16_t>;
using le_int32 = le_int<std::int32_t>;
static_assert(sizeof(le_int16) == 2 && alignof(le_int16) == 1);
static_assert(sizeof(le_int32) == 4 && alignof(le_int32) == 1);

// Clears bits first .. 8 * length - 1 of bytes; bit k is bit (k mod 8) of
// byte k / 8, bit 0 the lowest bit of a byte.
void clear_bits(std::uint8_t* bytes, int first, int length);

}  // namespace kxboard
