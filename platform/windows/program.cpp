// Standard output under print(); the rest of the program services are the
// common ones (platform/common/program.cpp).

#include "platform/windows/internal.h"

namespace dos::win {

bool write_all(HANDLE h, const void* buffer, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (n > 0) {
        const DWORD want = n < (1u << 30) ? static_cast<DWORD>(n) : (1u << 30);
        DWORD put = 0;
        if (!WriteFile(h, p, want, &put, nullptr) || put == 0) return false;
        p += put;
        n -= put;
    }
    return true;
}

}  // namespace dos::win

namespace dos::host {

void write_output(const char* text, std::size_t n) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE) win::write_all(out, text, n);
}

}  // namespace dos::host
