// The calls that put writes on the disk in order, and those a write that
// must not be cut in two needs, over Win32.

#include "platform/windows/internal.h"

namespace kxboard::dos {

namespace {
long g_commits = 0;
}  // namespace

int commit(int handle) {
    ++g_commits;
    const HANDLE file = win::os_handle(handle);
    if (file == INVALID_HANDLE_VALUE) return -1;
    if (FlushFileBuffers(file)) return 0;
    win::fail_win32(GetLastError());
    return -1;
}

long commits() { return g_commits; }

int commit_directory_of(const char*) { return 0; }

int rename_file(const char* from, const char* to) {
    char from_path[win::kPathMax], to_path[win::kPathMax];
    if (!os::map_path(from, from_path, sizeof from_path) || !os::map_path(to, to_path, sizeof to_path)) return -1;
    if (MoveFileExA(from_path, to_path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return 0;
    win::fail_win32(GetLastError());
    return -1;
}

int remove_own_file(const char* path) {
    char os_path[win::kPathMax];
    if (!os::map_path(path, os_path, sizeof os_path)) return -1;
    if (DeleteFileA(os_path)) return 0;
    win::fail_win32(GetLastError());
    return -1;
}

// Ctrl-C and Ctrl-Break are ignored while held; a console close still ends
// the process, as Windows gives it no choice.
void hold_stops() { SetConsoleCtrlHandler(nullptr, TRUE); }
void let_stops_in() { SetConsoleCtrlHandler(nullptr, FALSE); }

}  // namespace kxboard::dos
