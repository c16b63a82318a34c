// Room set aside for a file to grow into: fallocate, keeping the length.

#include "platform/posix/internal.h"

namespace kxboard::dos {

using namespace kxboard::dos::posix;

namespace {
#if defined(FALLOC_FL_KEEP_SIZE)
constexpr int kKeepSize = FALLOC_FL_KEEP_SIZE;
#else
constexpr int kKeepSize = 0;  // the table's entry fails with ENOSYS here
#endif
}  // namespace

int reserve_space(int handle, std::uint32_t length) {
    if (length == 0) return 0;
    if (sys_fallocate(handle, kKeepSize, 0, static_cast<off_t>(length)) == 0) return 0;
    const int e = errno;
    if (e == EOPNOTSUPP || e == ENOSYS) {
        note_os_error(e);
        fail(ERR_INVALID_FUNCTION);
    } else {
        fail_errno(e);
    }
    return -1;
}

}  // namespace kxboard::dos
