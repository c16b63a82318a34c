// The system-call table: the real calls of platform/posix/syscall_list.h,
// which tests may replace one by one.

#include "platform/posix/internal.h"

namespace kxboard::dos::sys {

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
