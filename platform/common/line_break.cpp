// The text reader's search for a line's end: 16 or 32 bytes compared at
// once where the processor can, the rest one by one. The choice by
// processor is made once, at start-up.

#include <kxboard/platform/dos.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace kxboard::dos {

namespace {

// Finds the index of the first LF, CR or Ctrl-Z in a buffer, or returns its length when there is
// none. The block searches pass the tail that is too short for a full block to the bytewise loop,
// so they read nothing past the end and agree with it on the result.
constexpr unsigned char kLF = 10, kCR = 13, kCtrlZ = 26;

bool is_special(unsigned char c) { return c == kLF || c == kCR || c == kCtrlZ; }

std::size_t find_special_bytewise(const unsigned char* p, std::size_t i, std::size_t n) {
    while (i < n && !is_special(p[i])) ++i;
    return i;
}

#if defined(__x86_64__) || defined(__i386__)
// The attribute allows AVX2 instructions in this function alone, so it may be called only after
// the processor check.
__attribute__((target("avx2"))) std::size_t find_special_avx2(const unsigned char* p, std::size_t n) {
    const __m256i lf = _mm256_set1_epi8(kLF), cr = _mm256_set1_epi8(kCR), eot = _mm256_set1_epi8(kCtrlZ);
    std::size_t i = 0;
    // With n = 70 the blocks start at 0 and 32, and bytes 64 to 69 are left to the bytewise loop.
    for (; i + 32 <= n; i += 32) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i hit = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v, lf), _mm256_cmpeq_epi8(v, cr)),
                                            _mm256_cmpeq_epi8(v, eot));
        // Bit k stands for byte i + k, so the lowest set bit is the earliest match: bits 5 and 9
        // in the block at 32 give 37. The test also keeps zero from __builtin_ctz, whose result is
        // then undefined.
        if (const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hit)))
            return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    return find_special_bytewise(p, i, n);
}
#endif

// Built without SSE2, this is the bytewise search from index 0.
std::size_t find_special_sse2(const unsigned char* p, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8(kLF), cr = _mm_set1_epi8(kCR), eot = _mm_set1_epi8(kCtrlZ);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lf), _mm_cmpeq_epi8(v, cr)), _mm_cmpeq_epi8(v, eot));
        if (const int mask = _mm_movemask_epi8(hit)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    return find_special_bytewise(p, i, n);
}

using FindSpecial = std::size_t (*)(const unsigned char*, std::size_t);

FindSpecial choose_find_special() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();  // this runs among the static initializers
    if (__builtin_cpu_supports("avx2")) return find_special_avx2;
#endif
    return find_special_sse2;
}

// Null until this initializer has run, so static objects built earlier must not search for a line
// break.
const FindSpecial g_find_special = choose_find_special();

}  // namespace

std::size_t find_line_break(const unsigned char* p, std::size_t n) { return g_find_special(p, n); }

}  // namespace kxboard::dos
