// The system calls under the DOS services, as one table of function
// pointers. The layer calls POSIX only through it, so a test can put a
// failing or slow call in place of one entry and see the fault handled.
// Only platform code and tests include this header.
#pragma once

#include "platform/posix/syscall_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace kxboard::dos::sys {

#define KX_SYSCALL_ENTRY(entry, name, kind, fills, result, parameters, ...) result(*entry) parameters;
struct Table {
    KX_SYSCALLS(KX_SYSCALL_ENTRY)
};
#undef KX_SYSCALL_ENTRY

// The table in use, and the real calls it starts with.
extern Table table;
extern const Table real;

// Puts the real calls back when it goes out of scope.
struct Restore {
    Restore() = default;
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    ~Restore() { table = real; }
};

}  // namespace kxboard::dos::sys
