// What every host does alike: the DOS-sized heap and the text helpers.

#include "platform/common/host.h"

#include <cstdlib>

namespace dos::common {

// ================================================================ text

unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c; }

}  // namespace dos::common

namespace dos {

// ================================================================ heap

void* malloc(std::size_t size) {
    if (size > 65535) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void free(void* block) { std::free(block); }

// ================================================================ text

int upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// a..z compare as A..Z; everything else by its unsigned byte value.
int stricmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int ca = common::fold(static_cast<unsigned char>(*a));
        const int cb = common::fold(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0) return ca - cb;
    }
}

std::int32_t atol(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    std::uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

}  // namespace dos
