/*
 * Turns runs of records, numbered from 1, into byte ranges of a stream, and locks, reads or writes
 * those ranges. A caller takes a lock, moves the records with held_read and held_write, which take
 * no lock themselves, and then unlocks with the same size, first and count. Without sharing
 * support the try, shared and upgrade steps lock nothing and do not fail for want of a lock.
 */
#include <kxboard/toolkit/held.h>

#include <cstdint>

#include <kxboard/toolkit/share.h>

namespace kxboard {

namespace {

struct span {
    std::uint32_t offset;
    std::uint32_t length;
};

// The bytes of the records, or nothing when they lie beyond what a seek
// and a lock can reach.
bool span_of(std::uint16_t size, std::int32_t first, std::int32_t count, span& bytes) {
    if (first < 1 || count < 1) return false;
    // Widened to 64 bits before multiplying, so a large record number cannot overflow ahead of the
    // limit check.
    const std::int64_t offset = (std::int64_t{first} - 1) * size;
    const std::int64_t length = std::int64_t{count} * size;
    // The limit applies to the last byte: size 128, first 3, count 2 gives offset 256, length 256
    // and last byte 511.
    if (offset + length - 1 > INT32_MAX) return false;
    bytes = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)};
    return true;
}

bool seek_to(dos::Stream* stream, const span& bytes) {
    return dos::fseek(stream, static_cast<std::int32_t>(bytes.offset), dos::FROM_START) == 0;
}

}  // namespace

bool lock_records(dos::Stream* stream, std::uint16_t size, std::int32_t first, std::int32_t count) {
    span bytes;
    return span_of(size, first, count, bytes) && region_lock(stream, bytes.offset, bytes.length);
}

bool try_lock_records(dos::Stream* stream, std::uint16_t size, std::int32_t first, std::int32_t count) {
    span bytes;
    if (!span_of(size, first, count, bytes)) return false;
    return !sharing_present() || dos::lock(dos::fileno(stream), bytes.offset, bytes.length) == 0;
}

void unlock_records(dos::Stream* stream, std::uint16_t size, std::int32_t first, std::int32_t count) {
    span bytes;
    // A range that span_of refuses was never locked, so there is nothing to release.
    if (span_of(size, first, count, bytes)) region_unlock(stream, bytes.offset, bytes.length);
}

bool hold_records_shared(dos::Stream* stream, void* records, std::uint16_t size, std::int32_t first,
                         std::int32_t count) {
    span bytes;
    if (!span_of(size, first, count, bytes)) return false;
    if (!sharing_present()) return held_read(stream, records, size, first, count);
    const int handle = dos::fileno(stream);
    if (!wait_briefly(wait_for::lock, [&] { return dos::lock_shared(handle, bytes.offset, bytes.length) == 0; }))
        return false;
    // On success the lock stays with the caller; a failed read drops it, so false leaves no lock
    // to release.
    if (held_read(stream, records, size, first, count)) return true;
    dos::unlock(handle, bytes.offset, bytes.length);
    return false;
}

bool upgrade_records(dos::Stream* stream, std::uint16_t size, std::int32_t first, std::int32_t count) {
    span bytes;
    if (!span_of(size, first, count, bytes)) return false;
    return !sharing_present() || dos::lock_upgrade(dos::fileno(stream), bytes.offset, bytes.length) == 0;
}

bool held_read(dos::Stream* stream, void* records, std::uint16_t size, std::int32_t first, std::int32_t count) {
    span bytes;
    // A short read, as at the end of the file, returns false, though part of the buffer may
    // already be overwritten.
    return span_of(size, first, count, bytes) && seek_to(stream, bytes) &&
           dos::fread(records, size, static_cast<std::size_t>(count), stream) == static_cast<std::size_t>(count);
}

// A write that stops partway may leave the records torn; under the
// caller's lock only our own bytes can be there, so the whole write is
// made once more before the failure is given back.
bool held_write(dos::Stream* stream, const void* records, std::uint16_t size, std::int32_t first,
                std::int32_t count) {
    span bytes;
    if (!span_of(size, first, count, bytes)) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Seeks on each attempt, since a partial write has moved the position.
        if (seek_to(stream, bytes) &&
            dos::fwrite(records, size, static_cast<std::size_t>(count), stream) == static_cast<std::size_t>(count))
            return true;
    }
    return false;
}

}  // namespace kxboard
