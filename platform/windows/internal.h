// What the files of the Windows backend share: the Stream object, the
// error number, the stream registry and the few calls one service makes
// into another. Only platform/windows/*.cpp include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/dos.h"

namespace dos {

// An open file as the callers see it. Binary streams keep only a position;
// text streams also hold a read buffer and a write buffer.
class Stream {
public:
    Stream* prev = nullptr;  // registry links
    Stream* next = nullptr;
    int handle = -1;         // C runtime descriptor over os
    HANDLE os = INVALID_HANDLE_VALUE;
    bool open = false;
    bool text = false;
    bool readable = false;
    bool writable = false;
    bool append = false;     // every write goes to the end of the file
    bool at_eof = false;
    bool error = false;      // a write failed; kept until the close reports it
    std::int64_t pos = 0;    // file offset of the next byte to transfer (text: after the read buffer)
    unsigned char* rbuf = nullptr;  // text only
    std::size_t rlen = 0;
    std::size_t rpos = 0;
    unsigned char* wbuf = nullptr;  // text only
    std::size_t wlen = 0;
};

}  // namespace dos

namespace dos::win {

// ---------------------------------------------------------------- errors (streams.cpp)
void fail(int dos_error);
void fail_win32(DWORD error);  // GetLastError() value to its DOS number
int dos_error_of(DWORD error);

// ---------------------------------------------------------------- paths (paths.cpp)
// The DOS path as Windows takes it: drive and backslashes as given, forward
// slashes turned into backslashes. False (error 2) for the empty path, a
// missing directory on the way, a file used as one, or no room in out.
bool map_path(const char* dos_path, char* out, std::size_t out_size);
constexpr std::size_t kPathMax = 1024;

// ---------------------------------------------------------------- opening (sharing.cpp)
struct OpenMode {
    bool read = false;
    bool write = false;
    bool append = false;
    bool truncate = false;
    bool create = false;
    bool exclusive = false;
    bool text = true;
};
bool parse_mode(const char* mode, OpenMode* m);
// Opens host with the mode's access and the DOS sharing mode as the real
// share mode. INVALID_HANDLE_VALUE with the error set.
HANDLE open_shared(const char* host, const OpenMode& m, int share);

// ---------------------------------------------------------------- streams (streams.cpp)
Stream* stream_of_handle(int handle);
HANDLE os_handle(int handle);  // INVALID_HANDLE_VALUE with error 6
bool flush_text(Stream* s);    // false when buffered text could not be written
int close_all();               // flushes and closes every open stream; how many
// Writes n bytes, at offset or (append, offset < 0) at the end of the file.
// Returns the count moved; *err is the Win32 error when fewer were moved.
std::size_t write_at(HANDLE h, const void* buffer, std::size_t n, std::int64_t offset, DWORD* err);

// ---------------------------------------------------------------- console (console.cpp)
void console_flush();

// ---------------------------------------------------------------- program (program.cpp)
bool write_all(HANDLE h, const void* buffer, std::size_t n);
void mark_exiting();  // from here on an exit() is an exit within the exit

}  // namespace dos::win
