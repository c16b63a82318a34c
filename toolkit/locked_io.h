// Locked stream operations: small transfers on an open stream, each made
// while a region lock covers the whole file as it was at the start of the
// operation. They are the stream counterparts of locked_read and
// locked_write (toolkit/share.h); see docs/locked-streams.md.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdint>

#include <kxboard/platform/dos.h>

namespace kxboard {

// The stream's length in bytes; its position is the same afterwards.
// -1 when the stream cannot be measured.
[[nodiscard]] std::int32_t file_length(dos::Stream* stream);

// Every operation below measures the file with file_length, locks
// [0, length) while sharing support is installed and the length is not 0
// (waited for under the retry policy, toolkit/retry.h), transfers, and
// unlocks. A lock not had, or a stream that cannot be measured, gives the
// operation's failure value with nothing transferred. What a write
// transfers is in the file, and what a read delivered was read from it,
// before the unlock.

// The next byte (0..255); -1 at end of file, on a read error or without
// the lock.
[[nodiscard]] std::int16_t locked_getc(dos::Stream* stream);

// Writes the low 8 bits of c; the byte written, or -1.
std::int16_t locked_putc(std::int16_t c, dos::Stream* stream);

// Reads at most n - 1 characters into buf, up to and including a LF, and
// ends them with a NUL. buf, or nullptr at end of file before any
// character, on a read error or without the lock.
[[nodiscard]] char* locked_gets(char* buf, int n, dos::Stream* stream);

// Writes text without its NUL. A non-negative value, or -1.
std::int16_t locked_puts(const char* text, dos::Stream* stream);

// Formatted write; the number of characters written (32767 at most is
// reported), or -1.
std::int16_t locked_printf(dos::Stream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reads a NUL-terminated string of at most max characters into buf, which
// holds max + 1 bytes, and stands after its NUL when one was read. The
// string also ends where the file ends. buf always holds a string; the
// result points at its terminating NUL (buf itself without the lock).
char* locked_read_string(char* buf, std::uint16_t max, dos::Stream* stream);

}  // namespace kxboard
