// DOS paths on Windows: they are the system's own. Drive letters and
// backslashes pass as given and names match without regard to case, as
// Windows matches them; forward slashes are taken as backslashes. Names
// are in the OEM code page, as DOS programs write them.

#include "platform/windows/internal.h"

#include <cstring>

namespace kxboard::dos::win {

namespace {

// The byte names of the file calls are OEM text from here on, for the
// whole process, before any file is opened.
[[maybe_unused]] const bool g_oem_names = (SetFileApisToOEM(), true);

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_drive(const char* p) { return ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':'; }

// The directory that must exist for path to name something in it: "" when
// the path is a bare name in the current directory.
void parent_of(const char* path, char* parent) {
    std::size_t end = std::strlen(path);
    const std::size_t root = is_drive(path) ? 2 : 0;
    while (end > root + 1 && path[end - 1] == '\\') --end;  // "C:\DIR\" names DIR
    std::size_t cut = end;
    while (cut > root && path[cut - 1] != '\\') --cut;
    if (cut == root) {  // no directory part: the current one, of the drive if given
        if (root == 0) {
            parent[0] = '\0';
        } else {
            std::memcpy(parent, path, 2);
            std::strcpy(parent + 2, ".");
        }
        return;
    }
    std::size_t len = cut - 1;  // without the separator...
    if (len == root) len = root + 1;  // ...unless it is the root's own
    std::memcpy(parent, path, len);
    parent[len] = '\0';
}

// The DOS path as Windows takes it: drive and backslashes as given, forward
// slashes turned into backslashes. False (error 2) for the empty path, a
// missing directory on the way, a file used as one, or no room in out.
bool map_path(const char* dos_path, char* out, std::size_t out_size) {
    // An empty path names no file (it would otherwise be the current directory).
    if (dos_path == nullptr || out == nullptr || dos_path[0] == '\0' || std::strlen(dos_path) >= out_size) {
        fail(ERR_FILE_NOT_FOUND);
        return false;
    }
    std::size_t len = 0;
    for (const char* p = dos_path; *p != '\0'; ++p) out[len++] = is_separator(*p) ? '\\' : *p;
    out[len] = '\0';

    char parent[kPathMax];
    parent_of(out, parent);
    if (parent[0] == '\0') return true;
    const DWORD attributes = GetFileAttributesA(parent);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
            error == ERROR_DIRECTORY || error == ERROR_BAD_NETPATH || error == ERROR_INVALID_DRIVE) {
            note_os_error(static_cast<long>(error));
            fail(ERR_FILE_NOT_FOUND);
            return false;
        }
        return true;  // e.g. no right to look: the open reports it
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {  // a file used as a directory
        fail(ERR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

}  // namespace

}  // namespace kxboard::dos::win

namespace kxboard::dos::os {

const std::size_t kPathRoom = win::kPathMax;
static_assert(win::kPathMax <= kPathBuffer, "the common code's path buffer holds every system path");

bool map_path(const char* dos_path, char* out, std::size_t out_size) { return win::map_path(dos_path, out, out_size); }

}  // namespace kxboard::dos::os

namespace kxboard::dos {

bool os_path(const char* dos_path, char* out, std::size_t out_size) { return win::map_path(dos_path, out, out_size); }

// The whole path as Windows takes it, whether its directories exist or not.
bool os_name(const char* dos_path, char* out, std::size_t out_size) {
    if (dos_path == nullptr || out == nullptr || out_size > 0xFFFF || std::strlen(dos_path) >= win::kPathMax)
        return false;
    char given[win::kPathMax];
    std::size_t len = 0;
    for (const char* p = dos_path; *p != '\0'; ++p) given[len++] = (*p == '/') ? '\\' : *p;
    given[len] = '\0';
    const DWORD n = GetFullPathNameA(given, static_cast<DWORD>(out_size), out, nullptr);
    if (n != 0 && n < out_size) return true;
    if (len >= out_size) return false;
    std::memcpy(out, given, len + 1);
    return true;
}

// Windows paths are DOS paths already.
bool dos_path_of(const char* os_path, char* out, std::size_t out_size) {
    const std::size_t n = std::strlen(os_path);
    if (n >= out_size) return false;
    std::memcpy(out, os_path, n + 1);
    return true;
}

// Windows holds no directory open: its opens are made by path, and a
// reparse point (a junction or a symbolic link) on the way is followed as
// Windows follows it. What a run there can do is what its own account may
// do; it never changes identity (docs/windows.md).
int hold_directory(const char*) { return 0; }
void release_directories() {}

int access(const char* path, int mode) {
    char os_path[win::kPathMax];
    if (!win::map_path(path, os_path, sizeof os_path)) return -1;
    const DWORD attributes = GetFileAttributesA(os_path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        win::fail_win32(GetLastError());
        return -1;
    }
    // Windows keeps no per-user read bit on a file; write is refused by the
    // read-only attribute.
    if ((mode & 2) && (attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        win::fail(ERR_ACCESS_DENIED);
        return -1;
    }
    return 0;
}

int remove_if_empty(const char* path) {
    char os_path[win::kPathMax];
    if (!win::map_path(path, os_path, sizeof os_path)) return error_number() == ERR_FILE_NOT_FOUND ? 0 : -1;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(os_path, GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
        win::fail_win32(error);
        return -1;
    }
    const DWORD special = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if ((data.dwFileAttributes & special) != 0 || data.nFileSizeHigh != 0 || data.nFileSizeLow != 0) return 0;
    if (DeleteFileA(os_path)) return 1;
    win::fail_win32(GetLastError());
    return -1;
}

int remove_file(const char* path) {
    char os_path[win::kPathMax];
    if (!win::map_path(path, os_path, sizeof os_path)) return error_number() == ERR_FILE_NOT_FOUND ? 0 : -1;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(os_path, GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
        win::fail_win32(error);
        return -1;
    }
    const DWORD special = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
    if ((data.dwFileAttributes & special) != 0) return 0;
    if (DeleteFileA(os_path)) return 1;
    win::fail_win32(GetLastError());
    return -1;
}

// Two names lead to one file when they have the same volume and file index.
int same_file(int handle, const char* path) {
    const HANDLE open_file = win::os_handle(handle);
    if (open_file == INVALID_HANDLE_VALUE) return -1;
    BY_HANDLE_FILE_INFORMATION mine;
    if (!GetFileInformationByHandle(open_file, &mine)) {
        win::fail_win32(GetLastError());
        return -1;
    }
    char os_path[win::kPathMax];
    if (!win::map_path(path, os_path, sizeof os_path)) return 0;
    const HANDLE named = CreateFileA(os_path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return 0;
        win::fail_win32(error);
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION theirs;
    const bool known = GetFileInformationByHandle(named, &theirs) != 0;
    const DWORD error = GetLastError();
    CloseHandle(named);
    if (!known) {
        win::fail_win32(error);
        return -1;
    }
    return (mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber && mine.nFileIndexHigh == theirs.nFileIndexHigh &&
            mine.nFileIndexLow == theirs.nFileIndexLow)
               ? 1
               : 0;
}

}  // namespace kxboard::dos
