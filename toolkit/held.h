// Record transfers inside a region the caller has locked itself, for an
// operation that must reshape several records while no other process sees
// them half done.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdint>

#include <kxboard/platform/dos.h>

namespace kxboard {

// Region lock and unlock of records first .. first + count - 1 (counted
// from 1, each `size` bytes) with the retries of region_lock.
[[nodiscard]] bool lock_records(dos::Stream* stream, std::uint16_t size, std::int32_t first, std::int32_t count);
void unlock_records(dos::Stream* stream, std::uint16_t size, std::int32_t first, std::int32_t count);
// As lock_records with a single attempt: for a caller that already holds
// one lock and must not wait for another while holding it.
[[nodiscard]] bool try_lock_records(dos::Stream* stream, std::uint16_t size, std::int32_t first, std::int32_t count);

// Plain transfers of records first .. first + count - 1. They take no lock
// of their own (a nested lock of the same bytes would merge with the
// caller's, and its unlock would drop it) and never reopen (a reopen loses
// the caller's lock). A failed write is made once more, whole. False on any
// failure, reported nowhere.
[[nodiscard]] bool held_read(dos::Stream* stream, void* records, std::uint16_t size, std::int32_t first, std::int32_t count);
[[nodiscard]] bool held_write(dos::Stream* stream, const void* records, std::uint16_t size, std::int32_t first,
                std::int32_t count);

// Records first .. first + count - 1 read in one transfer under a shared
// lock on exactly their bytes, which no other process's exclusive lock
// overlaps meanwhile: bytes no peer is in the middle of writing. The lock
// is waited for briefly only (kBriefTries). On success the lock stays, for
// upgrade_records or unlock_records; false, with nothing reported and the
// lock gone, when it was not had or the read failed.
[[nodiscard]] bool hold_records_shared(dos::Stream* stream, void* records, std::uint16_t size, std::int32_t first,
                         std::int32_t count);
// Turns the shared lock that hold_records_shared left on exactly these
// records into an exclusive one without letting go of it, so that the
// bytes it read are still the records' bytes. One attempt: false, the
// shared lock kept, when another holder shares it or the system cannot
// convert a lock in place. unlock_records lets go of either.
[[nodiscard]] bool upgrade_records(dos::Stream* stream, std::uint16_t size, std::int32_t first, std::int32_t count);

}  // namespace kxboard
