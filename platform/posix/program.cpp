// Standard output under print(); the rest of the program services are the
// common ones (platform/common/program.cpp).

#include "platform/posix/internal.h"

namespace dos::os {

void write_output(const char* text, std::size_t n) { posix::write_all(1, text, n); }

}  // namespace dos::os
