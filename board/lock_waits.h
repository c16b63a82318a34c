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

// "record 3 of PATH" (or "records 3 to 5 of PATH") for a region of one of
// the host file instances (hostfiles.h), PATH as shown gives it; "bytes
// 10 to 19 of a board file" for a stream that is none of them.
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
