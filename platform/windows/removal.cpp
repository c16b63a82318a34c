// The removal of an empty file a program created and gives up on, only
// when no other process has it open: the file is opened with no sharing at
// all, which Windows refuses while any other handle of the file is open and
// which keeps every other open out while ours lasts, and is marked for
// deletion through that handle, so that it goes when the handle closes
// with nobody else ever having had it.

#include "platform/windows/internal.h"

namespace kxboard::dos {

int remove_if_empty(const char* path) {
    char os_path[win::kPathMax];
    if (!os::map_path(path, os_path, sizeof os_path)) return error_number() == ERR_FILE_NOT_FOUND ? REMOVE_NOT_DONE : -1;
    const HANDLE file = CreateFileA(os_path, GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return REMOVE_NOT_DONE;
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return REMOVE_LEFT;
        win::fail_win32(error);
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    int result = REMOVE_NOT_DONE;
    const DWORD special = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if (!GetFileInformationByHandle(file, &info)) {
        win::fail_win32(GetLastError());
        result = -1;
    } else if ((info.dwFileAttributes & special) == 0 && info.nFileSizeHigh == 0 && info.nFileSizeLow == 0) {
        FILE_DISPOSITION_INFO disposition = {TRUE};
        if (SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition)) {
            result = REMOVED;
        } else {
            win::fail_win32(GetLastError());
            result = -1;
        }
    }
    CloseHandle(file);
    return result;
}

}  // namespace kxboard::dos
