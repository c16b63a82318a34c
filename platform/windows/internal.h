// What the files of the Windows backend share: the DOS error numbers of
// Win32 errors and the few calls one service makes into another; the
// stream object and the common services come from platform/common/os.h. Only platform/windows/*.cpp include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/common/os.h"
#include "platform/dos.h"


namespace dos::win {

using namespace dos::common;

// ---------------------------------------------------------------- errors (streams.cpp)
void fail_win32(DWORD error);  // GetLastError() value to its DOS number
int dos_error_of(DWORD error);

// ---------------------------------------------------------------- paths (paths.cpp)
// The DOS path as Windows takes it: drive and backslashes as given, forward
// slashes turned into backslashes. False (error 2) for the empty path, a
// missing directory on the way, a file used as one, or no room in out.
bool map_path(const char* dos_path, char* out, std::size_t out_size);
constexpr std::size_t kPathMax = 1024;

// ---------------------------------------------------------------- opening (sharing.cpp)
// Opens os_path with the mode's access and the DOS sharing mode as the real
// share mode. INVALID_HANDLE_VALUE with the error set.
HANDLE open_shared(const char* os_path, const OpenMode& m, int share);

// ---------------------------------------------------------------- streams (streams.cpp)
HANDLE os_handle(int handle);  // INVALID_HANDLE_VALUE with error 6

// ---------------------------------------------------------------- console (console.cpp)
void console_flush();

// ---------------------------------------------------------------- break (break.cpp)
void sleep_or_break(unsigned ms);  // the pause of delay(); ends once a stop is asked for

// ---------------------------------------------------------------- program (program.cpp)
bool write_all(HANDLE h, const void* buffer, std::size_t n);

}  // namespace dos::win
