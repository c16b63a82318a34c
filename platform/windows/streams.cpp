// The file primitives under the common streams over Win32 file handles:
// transfers at an offset, the position, the size and the close.

#include "platform/windows/internal.h"

#include <io.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>

namespace kxboard::dos::win {

// ================================================================ transfers

namespace {

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

constexpr DWORD kChunk = 1u << 30;  // one ReadFile/WriteFile moves at most this

}  // namespace

}  // namespace kxboard::dos::win

namespace kxboard::dos::os {

using namespace kxboard::dos::win;

namespace {

HANDLE os_of(File file) { return reinterpret_cast<HANDLE>(file); }

// The DOS error of a failed transfer; none for a Win32 error of 0.
int transfer_error(DWORD e) { return e != 0 ? dos_error_of(e) : 0; }

}  // namespace

int close(File, int handle) {
    return ::_close(handle) == 0 ? 0 : ERR_INVALID_HANDLE;  // closes the Win32 handle under it
}

// The transfers under the common streams (common/os.h), in pieces a
// ReadFile or WriteFile takes; a failure is reported as its DOS error.
std::size_t read_at(File file, void* buffer, std::size_t n, std::int64_t offset, int* err) {
    HANDLE h = os_of(file);
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    *err = 0;
    while (done < n) {
        const DWORD want = n - done < kChunk ? static_cast<DWORD>(n - done) : kChunk;
        OVERLAPPED o = at_offset(static_cast<std::uint64_t>(offset) + done);
        DWORD got = 0;
        if (!ReadFile(h, p + done, want, &got, &o)) {
            const DWORD e = GetLastError();
            if (e != ERROR_HANDLE_EOF) *err = transfer_error(e);
            break;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

std::size_t write_at(File file, const void* buffer, std::size_t n, std::int64_t offset, int* err) {
    HANDLE h = os_of(file);
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    *err = 0;
    while (done < n) {
        const DWORD want = n - done < kChunk ? static_cast<DWORD>(n - done) : kChunk;
        // All ones as the offset: at the end of the file as it is at this write.
        OVERLAPPED o = offset < 0 ? at_offset(~std::uint64_t{0}) : at_offset(static_cast<std::uint64_t>(offset) + done);
        DWORD put = 0;
        if (!WriteFile(h, p + done, want, &put, &o)) {
            *err = transfer_error(GetLastError());
            break;
        }
        if (put == 0) {
            *err = dos_error_of(ERROR_WRITE_FAULT);
            break;
        }
        done += put;
    }
    return done;
}

bool position(File file, std::int64_t* at) {
    LARGE_INTEGER zero, now;
    zero.QuadPart = 0;
    if (!SetFilePointerEx(os_of(file), zero, &now, FILE_CURRENT)) return false;
    *at = now.QuadPart;
    return true;
}

bool file_size(File file, std::int64_t* size) {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(os_of(file), &li)) {
        fail_win32(GetLastError());
        return false;
    }
    *size = li.QuadPart;
    return true;
}

bool file_of_handle(int handle, File* file) {
    HANDLE os = os_handle(handle);
    if (os == INVALID_HANDLE_VALUE) return false;
    *file = reinterpret_cast<File>(os);
    return true;
}

}  // namespace kxboard::dos::os
