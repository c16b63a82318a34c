// Which processes hold a board's files, on Windows: not told. Windows shows
// no program another process's byte-range locks (LockFileEx keeps them in
// the file system, with no call to list them), and its open handles only to
// an administrator's tools; so the watch says what can be known and where
// to look instead.

#include "platform/windows/internal.h"

#include <cstring>

namespace kxboard::dos {

int watch_holders(const char* dos_dir, unsigned, bool, HolderWatch* watch) {
    watch->count = watch->more = watch->unseen = watch->looks = 0;
    char os_dir[win::kPathMax];
    if (!os::map_path(dos_dir, os_dir, sizeof os_dir)) return -1;
    static const char kUnknown[] =
        "Windows does not show another process's locks to this program; Resource Monitor (resmon) lists the "
        "processes that have a file open (CPU, Associated Handles)";
    static_assert(sizeof kUnknown <= sizeof watch->unknown, "the text fits");
    std::memcpy(watch->unknown, kUnknown, sizeof kUnknown);
    win::fail(ERR_INVALID_FUNCTION);
    return -1;
}

}  // namespace kxboard::dos
