// Standard output under print(); the rest of the program services are the
// common ones (platform/common/program.cpp).

#include "platform/windows/internal.h"

#include <cerrno>
#include <cstring>

namespace kxboard::dos::os {

using namespace kxboard::dos::win;

// Folds a Win32 error into the nearest errno: sharing and lock violations both become EACCES, a
// positive code not listed becomes EIO, and a negative one counts as no error.
int errno_of(long os_error) {
    switch (os_error) {
    case 0: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    default: return os_error < 0 ? 0 : EIO;
    }
}

bool error_text(long os_error, char* out, std::size_t out_size) {
    if (out_size == 0 || out_size > 0xFFFF) return false;
    // The text is fetched without arguments, so inserts such as %1 must stay unexpanded.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(os_error), 0, out, static_cast<DWORD>(out_size), nullptr);
    while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n' || out[n - 1] == ' ' || out[n - 1] == '.')) --n;
    // Zero means either that no message was found or that trimming left nothing of it.
    if (n == 0) return false;
    // The count excludes the terminator, so n is below out_size and this write stays in bounds.
    out[n] = '\0';
    return true;
}

namespace {

bool write_standard(DWORD which, const char* text, std::size_t n) {
    HANDLE out = GetStdHandle(which);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) return true;  // no standard output: nothing to take it
    if (write_all(out, text, n)) return true;
    win::fail_win32(GetLastError());
    return false;
}

}  // namespace

bool write_output(const char* text, std::size_t n) { return write_standard(STD_OUTPUT_HANDLE, text, n); }
// The result is dropped, but a failed write still goes through fail_win32.
void write_error(const char* text, std::size_t n) { (void)write_standard(STD_ERROR_HANDLE, text, n); }

}  // namespace kxboard::dos::os

namespace kxboard::dos {

// The module's file name without its directory and ".exe".
const char* program_name() {
    // Filled on the first success and reused; the fallback name is not stored, so a later call
    // tries again.
    static char name[MAX_PATH + 1];
    if (name[0] != '\0') return name;
    char whole[MAX_PATH + 1];
    const DWORD n = GetModuleFileNameA(nullptr, whole, MAX_PATH);
    // A path too long for the buffer is cut and returns the full size passed.
    if (n == 0 || n >= MAX_PATH) return "kx_grd10";
    whole[n] = '\0';
    const char* start = whole;
    for (const char* p = whole; *p != '\0'; ++p)
        if (*p == '\\' || *p == '/' || *p == ':') start = p + 1;
    std::size_t length = std::strlen(start);
    // "C:\BIN\TOOL.EXE" leaves "TOOL.EXE", whose length drops from 8 to 4; a file named just
    // ".exe" keeps its name.
    if (length > 4 && dos::stricmp(start + length - 4, ".exe") == 0) length -= 4;
    std::memcpy(name, start, length);
    name[length] = '\0';
    return name;
}

}  // namespace kxboard::dos
