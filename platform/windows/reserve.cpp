// Room set aside for a file to grow into: its allocation size, which never
// moves its end of file.

#include "platform/windows/internal.h"

namespace kxboard::dos {

int reserve_space(int handle, std::uint32_t length) {
    if (length == 0) return 0;
    HANDLE os = win::os_handle(handle);
    if (os == INVALID_HANDLE_VALUE) return -1;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(os, &size)) {
        win::fail_win32(GetLastError());
        return -1;
    }
    // An allocation below the end of file would cut the file there.
    if (size.QuadPart >= static_cast<LONGLONG>(length)) return 0;
    FILE_ALLOCATION_INFO info;
    info.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFileInformationByHandle(os, FileAllocationInfo, &info, sizeof info)) {
        const DWORD e = GetLastError();
        if (e == ERROR_INVALID_FUNCTION || e == ERROR_NOT_SUPPORTED || e == ERROR_CALL_NOT_IMPLEMENTED) {
            win::note_os_error(static_cast<long>(e));
            win::fail(ERR_INVALID_FUNCTION);
        } else {
            win::fail_win32(e);
        }
        return -1;
    }
    return 0;
}

}  // namespace kxboard::dos
