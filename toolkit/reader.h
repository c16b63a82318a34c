// The buffered text reader: a text file read in large blocks, each under a
// region lock on exactly its bytes, delivered character by character or
// line by line. A Ctrl-Z ends the text; CR LF (and a run of CRs before a
// LF) is delivered as LF. See docs/text-reader.md.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdint>

#include <kxboard/platform/dos.h>

namespace kxboard {

inline constexpr int kReaderSlots = 20;
inline constexpr std::size_t kReaderBuffer = 32000;
inline constexpr std::int32_t kReaderBlock = 30720;  // the most one block read moves

struct TEXTREADER {
    dos::Stream* stream;    // opened "rb", deny none; owned by the reader
    unsigned char* buffer;  // kReaderBuffer bytes from the heap; owned by the reader
    unsigned char* next;    // the next byte to deliver
    std::int16_t left;      // bytes in buffer from next on, not yet delivered
    std::int32_t position;  // bytes of the file read so far: the offset of the next block
    std::int32_t length;    // the file's length at the open; nothing beyond it is read
    // CRs of a run that the reader has looked past and taken out of buffer,
    // still to be delivered before next. Each is delivered as a CR, unless
    // the block after them could not be read yet (left 0, position below
    // length): then the run is looked past again.
    std::int32_t carried_crs;
};

struct READER_SLOT {
    std::int16_t in_use;  // 1 while reader is open, 0 when free
    TEXTREADER* reader;
};
// Every open reader, so that reader_close_all can close them together.
extern READER_SLOT reader_slots[kReaderSlots];

// A new reader on the file in the lowest free slot, or nullptr when no slot
// is free, memory is short, the file cannot be opened (waited for under
// the retry policy while it is busy, not when it is missing) or its length
// cannot be had.
[[nodiscard]] TEXTREADER* reader_open(const char* path);

// The next character (0..255), or -1 at the end of the text. A block that
// cannot be read gives -1 for this call; the next call tries it again.
[[nodiscard]] std::int16_t reader_getc(TEXTREADER* reader);

// Reads characters into buf, whose size count is at least 1, until count - 1
// are stored or a LF is stored, and ends them with a NUL. buf, or nullptr
// (buf untouched) when the text ended before any character. With count 1
// nothing is read and buf gets an empty string.
[[nodiscard]] char* reader_gets(char* buf, int count, TEXTREADER* reader);

// Frees the reader's slot, closes its stream and releases it.
void reader_close(TEXTREADER* reader);

// Closes and releases every reader still in a slot.
void reader_close_all();

}  // namespace kxboard
