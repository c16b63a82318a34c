// The system's error texts, standard output under print() and the
// program's name; the rest of the program services are the
// common ones (platform/common/program.cpp).

#include "platform/posix/internal.h"

namespace kxboard::dos::os {

using namespace kxboard::dos::posix;

int errno_of(long os_error) { return os_error > 0 && os_error <= INT_MAX ? static_cast<int>(os_error) : 0; }

bool error_text(long os_error, char* out, std::size_t out_size) {
    if (out_size == 0) return false;
    // The GNU strerror_r gives its text, in out or a static string.
    const char* text = ::strerror_r(static_cast<int>(os_error), out, out_size);
    if (text == nullptr) return false;
    if (text != out) {
        if (std::strlen(text) >= out_size) return false;
        std::strcpy(out, text);
    }
    return true;
}

bool write_output(const char* text, std::size_t n) {
    int err = 0;
    if (os::write_at(1, text, n, -1, &err) == n) return true;
    fail(err != 0 ? err : dos::ERR_GENERAL_FAILURE);
    return false;
}
void write_error(const char* text, std::size_t n) { write_all(2, text, n); }

}  // namespace kxboard::dos::os

namespace kxboard::dos {

const char* program_name() { return program_invocation_short_name; }

}  // namespace kxboard::dos
