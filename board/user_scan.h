// The block scan of a record file: the user base (or any record file) read
// front to back in blocks, each under a shared region lock on exactly its
// bytes that is let go before the next, so that a node is never kept from
// more than one block, and only for as long as one read takes.
//
// A block whose shared lock is not had within a brief wait (a node holds a
// record of it) is read record by record instead, each under its own lock
// waited for as a record transfer waits (toolkit/retry.h: the policy's
// paced tries, and its fresh opens), with lock_wait_started and
// lock_wait_ended told of each wait (toolkit/share.h), so that a program
// can say which record of which file it waits for and when the wait ends.
// A record still not had after all that, or that cannot be read at all, is
// passed over and said to be unread: the scan goes on with the next, and
// whoever reads the result knows exactly what it did not see.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <kxboard/toolkit/datafile.h>

namespace kxboard {

// The bytes a block holds by default: whole records, 1 MiB of them, where
// the calls a block costs count for little beside the bytes it moves.
inline constexpr std::size_t kScanBlockBytes = 1024 * 1024;

// A run of records a scan could not read, and why.
struct unread_records {
    std::int32_t first = 0;  // counted from 1
    std::int32_t count = 0;
    int dos_error = 0;       // the failure's DOS error (platform/dos.h); 0 when none is known
    std::string reason;      // "locked by another process" ("... (process 1234)" where the system
                             // names the holder), the system's reason, or what else kept it
};

// The reason of the part a stop asked for left unread: the rest of the file.
inline constexpr char kScanStopped[] = "the scan was stopped";

// What a scan saw of its file.
struct scan_result {
    std::int32_t records = 0;  // the whole records the file held when the scan began
    std::vector<unread_records> unread;
    bool stopped = false;      // a stop was asked for (dos::break_signal()) or visit said so
    bool complete() const { return unread.empty() && !stopped; }
};

struct scan_options {
    std::size_t block_bytes = kScanBlockBytes;
    // Whether visit is called while the block's shared lock is still held
    // (for a caller that must judge records no peer is changing; visit must
    // then wait for no other lock). Records read one by one are visited
    // after their own locks are let go either way.
    bool visit_under_lock = false;
};

// The type-independent scan, for scan_blocks() below: records of size
// bytes of the open file, visit(first, records, count) for each run of
// records read, in order; false from visit ends the scan.
using scan_visit = std::function<bool(std::int32_t first, const void* records, std::int32_t count)>;
scan_result scan_record_blocks(datafile_fields file, std::uint16_t size, const scan_visit& visit,
                               const scan_options& options);

// Scans the open file `file` as the header says: visit(first, records,
// count) gets each run of records read, T records from number first on.
// The file's failures go to no error handler: they are in the result's
// unread parts. A file that is not open gives an empty, complete result.
template <typename T, typename Visit>
scan_result scan_blocks(DATAFILE<T>& file, Visit&& visit, const scan_options& options = {}) {
    static_assert(alignof(T) == 1, "records are read into a byte buffer");
    return scan_record_blocks(
        datafile_fields{file.is_open, file.stream, file.path, file.read_only}, sizeof(T),
        [&visit](std::int32_t first, const void* records, std::int32_t count) -> bool {
            return visit(first, static_cast<const T*>(records), count);
        },
        options);
}

// "records 12 to 15" or "record 12".
std::string records_text(std::int32_t first, std::int32_t count);

}  // namespace kxboard
