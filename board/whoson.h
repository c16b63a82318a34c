// The who's-on queue: a ring of bytes in each node's record of
// MWORK\WHOSON.DAT (record n for node n), into which any node puts text for
// node n, and out of which node n takes it one byte at a time.
//
// Every operation that changes a queue reads, changes and writes back the
// node's record under one region lock on its 4096 bytes (update), so nodes
// that put into one queue at once, or put while it is taken from, lose
// nothing and deliver nothing twice. Each write-back zeroes the record's
// reserved tail and keeps every other byte outside the indexes and the
// slots it fills as it was read. Indexes of 1024 or more in a stored record
// are taken modulo 1024.
//
// The file is opened by the caller (whoson.open_standard()). An operation
// on a file that is not open is a failure ("Not open"), as is a record
// that cannot be read or written: each goes to the error handler
// (toolkit/datafile.h), and the operation gives its failure result.
// Afterwards file.record holds the node's record as last read or written.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdint>

#include <kxboard/board/hostfiles.h>

namespace kxboard {

// 1 when the node's queue holds unread bytes, 0 when it is empty or the
// record cannot be read. Reads the record; writes nothing.
[[nodiscard]] std::int16_t whoson_has_data(WHOSON_DAT& file, std::int16_t node);

// The next unread byte, 0 to 255, or -1 when the queue is empty (nothing is
// written then) or on a failure.
[[nodiscard]] int whoson_getc(WHOSON_DAT& file, std::int16_t node);

// Takes the unread bytes into buffer, which holds size bytes, up to and
// including the first LF or until size - 1 are taken, and ends them with a
// NUL; all under one lock, with one write-back. The number of bytes taken;
// 0 when the queue is empty (nothing is written then) or size is 1; -1 on
// a failure, with nothing taken. buffer holds a string whenever size >= 1.
[[nodiscard]] int whoson_gets(WHOSON_DAT& file, std::int16_t node, char* buffer, int size);

// Put the low 8 bits of c, or the characters of text before its NUL in
// their order, and write the record back even when nothing is stored. The
// ring holds at most 1023 unread bytes: what does not fit is dropped, never
// an unread byte overwritten. The result is how many bytes were stored (0
// when the write-back failed), so that a caller can put the rest again.
[[nodiscard]] int whoson_putc(WHOSON_DAT& file, std::int16_t node, std::int16_t c);
[[nodiscard]] int whoson_puts(WHOSON_DAT& file, std::int16_t node, const char* text);

}  // namespace kxboard
