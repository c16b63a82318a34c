// Lock waits told on standard error, for a program without a screen: when
// a wait for another process's lock begins, which records of which host
// file it waits for, and when it ends, how.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdint>
#include <string>

#include <kxboard/platform/dos.h>

namespace kxboard {

// A file's DOS path as a message shows it (escaped for a screen).
using path_text = std::string (*)(const char* dos_path);

// Names a stream that is none of the host file instances (hostfiles.h),
// for the waits' lines: its file's DOS path (kept, not copied) and its
// records' size. One at a time; nullptr forgets it.
void name_lock_stream(dos::Stream* stream, const char* dos_path, std::uint32_t record_size);

// Where a wait waits: "record 3 of " (or "records 3 to 5 of ", for a
// region longer than a record) and the DOS path of the stream's file, for
// a host file instance or the named stream; "offset 2048 of " and nullptr
// for any other stream. A length of 0 counts as one record.
struct lock_wait_spot {
    std::string place;
    const char* dos_path;
};
lock_wait_spot lock_wait_spot_of(dos::Stream* stream, std::uint32_t offset, std::uint32_t length);

// The spot's place and its path as shown gives it, or "a board file".
std::string lock_wait_place(dos::Stream* stream, std::uint32_t offset, std::uint32_t length, path_text shown);

// Sets lock_wait_started and lock_wait_ended (toolkit/share.h) to tell each
// wait on standard error after the program's name:
//   "kx_board: Waiting: record 3 of PATH is locked by another process"
// when it begins, and when it ends
//   "kx_board: Waited 4 s for record 3 of PATH",
//   "kx_board: Record 3 of PATH still locked after 60 s; trying a fresh open (2 of 3)", or
//   "kx_board: Stopped while waiting for record 3 of PATH".
// Each line is preceded by a call of before_line, when given (a program
// that buffers its output flushes it there).
void tell_lock_waits_on_stderr(path_text shown, void (*before_line)() = nullptr);

}  // namespace kxboard
