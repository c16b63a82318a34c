// Sharing modes and region locks, both native on Windows: a DOS sharing
// mode becomes the share mode of the open, and a region lock is LockFileEx
// without waiting. The open under a sharing mode is here.

#include "platform/windows/internal.h"

#include <fcntl.h>

#include <cstdio>

namespace kxboard::dos::win {

namespace {

// Deny-write lets others read (and rename or delete, as on the POSIX side);
// compatibility and deny-none share everything.
DWORD share_mode_of(int share) {
    if (share == SH_DENYWR) return FILE_SHARE_READ | FILE_SHARE_DELETE;
    return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
}

DWORD disposition_of(const OpenMode& m) {
    if (m.exclusive) return CREATE_NEW;
    if (m.create) return OPEN_ALWAYS;  // "w" truncates after the open, below
    return OPEN_EXISTING;
}

// Append streams get append-only data access: each write lands at the end
// of the file as it is then, whoever else writes.
DWORD access_of(const OpenMode& m) {
    DWORD access = FILE_READ_ATTRIBUTES;
    if (m.read) access |= GENERIC_READ;
    if (m.write) access |= m.append ? (FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE) : GENERIC_WRITE;
    return access;
}

HANDLE create(const char* os_path, DWORD access, int share, const OpenMode& m) {
    return CreateFileA(os_path, access, share_mode_of(share), nullptr, disposition_of(m), FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Empties the file, when it holds bytes: a new or empty file is left as it
// is, as the POSIX backend leaves it.
bool truncate(HANDLE h) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(h, &size)) return false;
    if (size.QuadPart == 0) return true;
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = 0;
    return SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// Opens os_path with the mode's access and the DOS sharing mode as the real
// share mode. INVALID_HANDLE_VALUE with the error set.
HANDLE open_shared(const char* os_path, const OpenMode& m, int share) {
    DWORD access = access_of(m);
    // A read-only stream may still set its file's stamp; where that right
    // is refused, it opens without it.
    HANDLE h = create(os_path, m.write ? access : access | FILE_WRITE_ATTRIBUTES, share, m);
    if (h == INVALID_HANDLE_VALUE && !m.write && GetLastError() == ERROR_ACCESS_DENIED) h = create(os_path, access, share, m);
    if (h == INVALID_HANDLE_VALUE) {
        // A directory is refused with "access denied", as DOS refuses it.
        fail_win32(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    // The share check came with the open, so nothing is truncated for an
    // open that sharing refuses. A file an exclusive create has just made
    // is empty already, and a peer may have written to it since.
    if (m.truncate && !m.exclusive && !truncate(h)) {
        const DWORD error = GetLastError();
        CloseHandle(h);
        fail_win32(error);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// Exclusive on a handle open for writing, shared on a read-only one. A
// handle the layer did not open is locked exclusively.
bool exclusive_for(int handle) {
    const Stream* s = stream_of_handle(handle);
    return s == nullptr || s->writable;
}

}  // namespace

}  // namespace kxboard::dos::win

namespace kxboard::dos::os {

using namespace kxboard::dos::win;

bool open(const char* os_path, const OpenMode& m, int share, int* handle, File* file) {
    HANDLE os = open_shared(os_path, m, share);
    if (os == INVALID_HANDLE_VALUE) return false;
    // The DOS handle is a C runtime descriptor, which owns the Win32 handle.
    const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(os), _O_BINARY | (m.write ? 0 : _O_RDONLY));
    if (descriptor < 0) {
        CloseHandle(os);
        fail(ERR_TOO_MANY_OPEN_FILES);
        return false;
    }
    *handle = descriptor;
    *file = reinterpret_cast<File>(os);
    return true;
}

// In the account's directory for temporary files, under a name made new
// (CREATE_NEW: another's file of that name is never opened), shared with
// no other open and deleted when its handle is closed.
bool open_temporary(int* handle, File* file) {
    char dir[MAX_PATH + 1];
    const DWORD size = GetTempPathA(sizeof dir, dir);
    if (size == 0 || size >= sizeof dir) {
        fail(ERR_FILE_NOT_FOUND);
        return false;
    }
    static unsigned made = 0;
    HANDLE os = INVALID_HANDLE_VALUE;
    for (int attempt = 0; os == INVALID_HANDLE_VALUE && attempt < 100; ++attempt) {
        char name[MAX_PATH + 64];
        std::snprintf(name, sizeof name, "%skxboard-scratch-%lu-%u-%lu", dir,
                      static_cast<unsigned long>(GetCurrentProcessId()), ++made,
                      static_cast<unsigned long>(GetTickCount()));
        os = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (os == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (os == INVALID_HANDLE_VALUE) {
        fail_win32(GetLastError());
        return false;
    }
    const int descriptor = ::_open_osfhandle(reinterpret_cast<intptr_t>(os), _O_BINARY);
    if (descriptor < 0) {
        CloseHandle(os);
        fail(ERR_TOO_MANY_OPEN_FILES);
        return false;
    }
    *handle = descriptor;
    *file = reinterpret_cast<File>(os);
    return true;
}

}  // namespace kxboard::dos::os

namespace kxboard::dos {

std::uint8_t share_installation_check() { return 0xFF; }

// Windows keeps no FIFOs or devices among a board's files: what is there
// is a file or a directory.
int plain_file(const char* path, bool) {
    char os_path[os::kPathBuffer];
    if (!os::map_path(path, os_path, os::kPathRoom)) return common::last_error() == ERR_FILE_NOT_FOUND ? 0 : -1;
    const DWORD attributes = GetFileAttributesA(os_path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        win::fail_win32(error);
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : -1;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        win::fail(ERR_ACCESS_DENIED);
        return -1;
    }
    return 1;
}

namespace {

int lock_region(int handle, std::uint32_t offset, std::uint32_t length, bool exclusive) {
    if (length == 0) {
        win::fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    HANDLE os = win::os_handle(handle);
    if (os == INVALID_HANDLE_VALUE) return -1;
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY;
    if (exclusive) flags |= LOCKFILE_EXCLUSIVE_LOCK;
    OVERLAPPED o = win::region_at(offset);
    if (LockFileEx(os, flags, 0, win::length_within(offset, length), 0, &o)) return 0;
    const DWORD error = GetLastError();
    // A synchronous handle never answers "pending"; should one, the region
    // was not had, and nothing waits for it.
    win::fail(error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? ERR_LOCK_VIOLATION : win::dos_error_of(error));
    return -1;
}

// A lock call's result, noted in the record of what this process holds.
int noted(int rc, int handle, std::uint32_t offset, std::uint32_t length, const char* call) {
    if (rc == 0) common::note_lock(handle, offset, length, call);
    else if (error_number() == ERR_LOCK_VIOLATION) common::note_refused(handle, offset, length, call);
    return rc;
}

}  // namespace

int lock(int handle, std::uint32_t offset, std::uint32_t length) {
    return noted(lock_region(handle, offset, length, win::exclusive_for(handle)), handle, offset, length, "lock");
}

int lock_shared(int handle, std::uint32_t offset, std::uint32_t length) {
    return noted(lock_region(handle, offset, length, false), handle, offset, length, "lock_shared");
}

// Windows names no process that holds a region: a lock is told as held
// by someone only by a refused try, which this does not make.
long lock_holder(int, std::uint32_t, std::uint32_t) { return 0; }

// LockFileEx cannot convert a held lock: an exclusive lock over this
// handle's own shared one is refused, and letting go first would leave a
// moment unlocked.
int lock_upgrade(int, std::uint32_t, std::uint32_t) {
    win::fail(ERR_INVALID_FUNCTION);
    return -1;
}

int unlock(int handle, std::uint32_t offset, std::uint32_t length) {
    if (length == 0) {
        win::fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    HANDLE os = win::os_handle(handle);
    if (os == INVALID_HANDLE_VALUE) return -1;
    OVERLAPPED o = win::region_at(offset);
    common::note_unlock(handle, offset, length);
    if (UnlockFileEx(os, 0, win::length_within(offset, length), 0, &o)) return 0;
    const DWORD error = GetLastError();
    // Unlocking a region this handle does not hold succeeds, as on the POSIX
    // side: Windows answers "not locked", Wine "lock violation".
    if (error == ERROR_NOT_LOCKED || error == ERROR_LOCK_VIOLATION) return 0;
    win::fail_win32(error);
    return -1;
}

}  // namespace kxboard::dos
