// What the host-independent DOS services (platform/common/) and a backend
// (platform/posix/, platform/windows/) give each other. Only platform code
// includes this header, and it names no host header.
#pragma once

#include "platform/dos.h"

namespace dos::common {

// text (program.cpp)
unsigned char fold(unsigned char c);  // a..z to A..Z

}  // namespace dos::common
