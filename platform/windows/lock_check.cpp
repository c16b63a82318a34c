// The lock diagnostic's services on Windows. LockFileEx locks belong to the
// handle: a second handle from its own CreateFile, even in this process,
// conflicts with them as another process's would, so no child is needed.

#include "platform/windows/internal.h"

namespace kxboard::dos {

const char* lock_kind(int handle) {
    if (win::os_handle(handle) == INVALID_HANDLE_VALUE) return nullptr;
    return "LockFileEx locks";
}

int locked_elsewhere(const char* path, std::uint32_t offset, std::uint32_t length) {
    char os_path[win::kPathMax];
    if (!os::map_path(path, os_path, sizeof os_path)) return -1;
    if (length == 0) {
        win::fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // Exclusive, as a writing node takes it; a handle that may only read
    // takes one as well, and a shared lock would never meet a shared one.
    const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;
    HANDLE h = CreateFileA(os_path, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        h = CreateFileA(os_path, GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        win::fail_win32(GetLastError());
        return -1;
    }
    OVERLAPPED o = win::region_at(offset);
    const DWORD span = win::length_within(offset, length);
    int result = 0;
    if (LockFileEx(h, flags, 0, span, 0, &o)) {
        UnlockFileEx(h, 0, span, 0, &o);
    } else {
        const DWORD error = GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            result = 1;
        } else {
            win::fail_win32(error);
            result = -1;
        }
    }
    CloseHandle(h);
    return result;
}

}  // namespace kxboard::dos

// The lock protocol's checker is built on POSIX only.
namespace kxboard::dos::os {

void capture_call_site(CallSite*) {}
bool handle_name(int, char*, std::size_t) { return false; }
void lock_check_abort(const char* text, const CallSite*, const CallSite*) {
    write_error(text, std::strlen(text));
    std::abort();
}

}  // namespace kxboard::dos::os
