// What the files of the Windows backend share: the DOS error numbers of
// Win32 errors, the Win32 handle under a DOS handle and the writes that
// continue; the stream object and the common services come from
// platform/common/os.h. Only platform/windows/*.cpp include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <io.h>

#include "platform/common/os.h"
#include <kxboard/platform/dos.h>

namespace kxboard::dos::win {

using namespace kxboard::dos::common;

constexpr std::size_t kPathMax = 1024;

// With internal linkage: each file has its own copy, and none is a symbol
// of the library.
namespace {

// Win32 numbers below 90 are the DOS numbers of the same conditions; the
// layer reports only those its callers know.
inline int dos_error_of(DWORD error) {
    note_os_error(static_cast<long>(error));
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_DIRECTORY:
        return ERR_FILE_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES:
        return ERR_TOO_MANY_OPEN_FILES;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return ERR_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
        return ERR_INVALID_HANDLE;
    case ERROR_SHARING_VIOLATION:
        return ERR_SHARING_VIOLATION;
    case ERROR_LOCK_VIOLATION:
        return ERR_LOCK_VIOLATION;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return ERR_FILE_EXISTS;
    default:
        return ERR_GENERAL_FAILURE;
    }
}

inline void fail_win32(DWORD error) { fail(dos_error_of(error)); }

// The Win32 handle under a DOS handle; INVALID_HANDLE_VALUE with error 6.
inline HANDLE os_handle(int handle) {
    if (const Stream* s = stream_of_handle(handle)) return reinterpret_cast<HANDLE>(s->file);
    const intptr_t os = handle < 0 ? -1 : ::_get_osfhandle(handle);
    if (os == -1 || os == -2) {
        fail(ERR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(os);
}

// The region [offset, offset + length) of a lock call: its length cut at
// 2^32, as the POSIX backend cuts it, and its start.
inline DWORD length_within(std::uint32_t offset, std::uint32_t length) {
    const std::uint64_t room = (std::uint64_t{1} << 32) - offset;
    return static_cast<DWORD>(length < room ? length : room);
}

inline OVERLAPPED region_at(std::uint32_t offset) {
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    o.Offset = offset;
    return o;
}

// All n bytes to h at its position.
inline bool write_all(HANDLE h, const void* buffer, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (n > 0) {
        const DWORD want = n < (1u << 30) ? static_cast<DWORD>(n) : (1u << 30);
        DWORD put = 0;
        if (!WriteFile(h, p, want, &put, nullptr) || put == 0) return false;
        p += put;
        n -= put;
    }
    return true;
}

}  // namespace

}  // namespace kxboard::dos::win
