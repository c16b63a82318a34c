// The system-call table: the real calls of platform/posix/syscall_list.h,
// which tests may replace one by one.

#include "platform/posix/internal.h"

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace kxboard::dos::sys {

int open_file(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
    if (resolve == 0) return ::openat(dir, path, flags, mode);
#if defined(__linux__) && defined(SYS_openat2)
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;  // openat2 refuses a mode it has no use for
    how.resolve = resolve;
    return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
#else
    errno = ENOSYS;
    return -1;
#endif
}

namespace {
#define KX_SYSCALL_REAL(entry, name, kind, fills, result, parameters, arguments, call) \
    result real_##entry parameters { return call; }
KX_SYSCALLS(KX_SYSCALL_REAL)
#undef KX_SYSCALL_REAL
}  // namespace

#define KX_SYSCALL_REAL(entry, ...) real_##entry,
const Table real = {KX_SYSCALLS(KX_SYSCALL_REAL)};
#undef KX_SYSCALL_REAL
Table table = real;

}  // namespace kxboard::dos::sys
