// A conference's message files: its companion files, and searches of its
// header file by message number.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdint>

#include <kxboard/board/hostfiles.h>

namespace kxboard {

// Opens SYSPATH\MWORK\Mnnnn.<extension> (the conference number in at least
// four digits) for reading and writing in binary mode with full sharing,
// positioned at its start. A missing file is created empty; an existing
// one keeps every byte, even one that another process held past the open's
// retries. A file that can be neither opened nor created, or a path over 80
// characters, goes to datafile_error("Unable to open: %s") with the path;
// when the handler returns, the result is nullptr. The caller owns the
// stream and closes it.
[[nodiscard]] dos::Stream* open_message_file(std::int16_t conference, const char* extension);

// Searches of an open header file, whose headers stand in strictly
// ascending order of message_number (not checked). Each result is a record
// number counted from 1, or -1 for none; a closed or empty file gives -1
// without reading. The headers are read into file.record, which holds the
// last one read: after a match, the header found. Nothing is written.

// The header whose message_number is number.
[[nodiscard]] std::int32_t find_message(MNNNN_HDR& file, std::int32_t number);
// The header of number if there is one, otherwise the first one after it.
[[nodiscard]] std::int32_t find_message_from(MNNNN_HDR& file, std::int32_t number);
// The first header from find_message_from(file, number) onward whose
// secondary_number is secondary.
[[nodiscard]] std::int32_t find_message_with(MNNNN_HDR& file, std::int32_t secondary, std::int32_t number);

}  // namespace kxboard
