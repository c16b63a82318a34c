#include "toolkit/datafile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "toolkit/share.h"

datafile_error_handler datafile_error = fatal_error;

void fatal_error(const char* format, ...) {
    static char fallback[1024];  // used only when the heap cannot spare the block
    constexpr std::size_t kBlock = 1024;
    char* block = static_cast<char*>(dos::malloc(kBlock));
    char* text = block ? block : fallback;
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, kBlock, format, args);
    va_end(args);
    dos::print(text);
    dos::free(block);
    dos::exit(1);
}

static void upper_case(char* text) {
    for (; *text; ++text) *text = static_cast<char>(dos::upper(static_cast<unsigned char>(*text)));
}

dos::Stream* open_or_create(const char* path) {
    if (dos::Stream* stream = shared_open(path, "r+b", dos::SH_DENYNO)) return stream;
    if (dos::Stream* stream = shared_open(path, "w+bx", dos::SH_DENYNO)) return stream;
    if (dos::error_number() != dos::ERR_FILE_EXISTS) return nullptr;
    return shared_open(path, "r+b", dos::SH_DENYNO);
}

// Closes the file and takes new_path, upper-cased, into the path field.
// A path too long for the field is reported whole and nothing is taken.
static bool take_path(datafile_fields file, const char* new_path) {
    datafile_close(file);
    if (std::strlen(new_path) > kMaxPath) {
        std::string whole(new_path);
        upper_case(whole.data());
        file.path[0] = '\0';
        datafile_error("Unable to open: %s", whole.c_str());
        return false;
    }
    if (file.path != new_path) std::strcpy(file.path, new_path);
    upper_case(file.path);
    return true;
}

static void opened(datafile_fields file, dos::Stream* stream) {
    file.stream = stream;
    file.is_open = 1;
}

void datafile_open(datafile_fields file, const char* new_path) {
    if (!take_path(file, new_path)) return;
    if (dos::Stream* stream = open_or_create(file.path)) return opened(file, stream);
    datafile_error("Unable to open: %s", file.path);
}

bool datafile_create_new(datafile_fields file, const char* new_path) {
    if (!take_path(file, new_path)) return false;
    if (dos::Stream* stream = shared_open(file.path, "w+bx", dos::SH_DENYNO)) {
        opened(file, stream);
        return true;
    }
    if (dos::error_number() != dos::ERR_FILE_EXISTS) datafile_error("Unable to open: %s", file.path);
    return false;
}

void datafile_open_joined(datafile_fields file, const char* dir, const char* name) {
    datafile_open(file, joined_path(dir, name).c_str());
}

void datafile_close(datafile_fields file) {
    if (file.is_open != 1) return;
    dos::fclose(file.stream);
    file.stream = nullptr;
    file.is_open = 0;
}

// The whole records in the open file, or -1 when its length cannot be had.
static std::int32_t measure_records(datafile_fields file, std::uint16_t size) {
    const std::int32_t length = dos::filelength(dos::fileno(file.stream));
    return length < 0 ? -1 : length / size;
}

static void reopen(datafile_fields file) { datafile_open(file, file.path); }

static const char* failure_format(transfer_direction direction) {
    return direction == transfer_direction::read ? "Unable to read: %s" : "Unable to write: %s";
}

// A length that cannot be had is not an empty file: a count of 0 would let
// a caller take a failure for a file without records. It is tried again
// from a fresh open, as a transfer is, and then reported.
std::int32_t datafile_records(datafile_fields file, std::uint16_t size) {
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        if (file.is_open != 1) return 0;
        const std::int32_t records = measure_records(file, size);
        if (records >= 0) return records;
        if (attempt + 1 < kTransferAttempts) reopen(file);
    }
    if (file.is_open == 1) datafile_error(failure_format(transfer_direction::read), file.path);
    return 0;
}

// Record n exists for a read when 1 <= n <= records(); a write may also
// append the record right after the last. Counted in 64 bits: a file of
// 2^31 - 1 one-byte records takes a write of the next one.
static bool record_exists(datafile_fields file, std::uint16_t size, std::int32_t n, transfer_direction direction) {
    const std::int32_t records = file.is_open == 1 ? measure_records(file, size) : 0;
    if (records < 0) return true;  // not known: the transfer is tried again
    const std::int64_t last = std::int64_t{records} + (direction == transfer_direction::write ? 1 : 0);
    return n >= 1 && n <= last;
}

static std::int64_t record_offset(std::uint16_t size, std::int32_t n) { return (std::int64_t{n} - 1) * size; }

// Whether record n can be in a file at all: it starts at an offset that a
// seek can reach.
static bool record_possible(std::uint16_t size, std::int32_t n) {
    return n >= 1 && record_offset(size, n) <= INT32_MAX;
}

// False when the stream cannot seek, which a fresh open may mend.
static bool seek_record(datafile_fields file, std::uint16_t size, std::int32_t n) {
    return dos::fseek(file.stream, static_cast<std::int32_t>(record_offset(size, n)), dos::FROM_START) == 0;
}

bool datafile_transfer(datafile_fields file, void* record, std::uint16_t size, std::int32_t n,
                       transfer_direction direction) {
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        if (file.is_open != 1) return false;
        if (!record_possible(size, n)) break;
        // A failed seek says nothing about the record (the stream may have
        // been closed under the instance): it is retried from a fresh open.
        if (seek_record(file, size, n)) {
            // A write beyond the end would leave a hole; a read beyond it can
            // never succeed. Either is reported at once, not retried. The read
            // checks only after a failure, to keep the common case one call.
            if (direction == transfer_direction::write && !record_exists(file, size, n, direction)) break;
            const std::uint16_t moved = direction == transfer_direction::read
                                            ? locked_read(record, size, 1, file.stream)
                                            : locked_write(record, size, 1, file.stream);
            if (moved == 1) return true;
            if (!record_exists(file, size, n, direction)) break;
        }
        if (attempt + 1 < kTransferAttempts) reopen(file);
    }
    if (file.is_open == 1) datafile_error(failure_format(direction), file.path);
    return false;
}

bool datafile_update(datafile_fields file, void* record, std::uint16_t size, std::int32_t n,
                     bool (*change)(void* record, void* context), void* context) {
    const char* failure = failure_format(transfer_direction::read);
    for (int attempt = 0; attempt < kTransferAttempts; ++attempt) {
        if (file.is_open != 1) return false;
        if (!record_possible(size, n)) break;
        const auto offset = static_cast<std::uint32_t>(record_offset(size, n));
        if (seek_record(file, size, n) && region_lock(file.stream, offset, size)) {
            // The lock covers the read, the change and the write-back; the
            // plain transfers are used because a nested lock of the same
            // bytes would merge with ours and its unlock would drop it.
            bool read_whole = dos::fread(record, size, 1, file.stream) == 1;
            bool changed = false, written = false;
            if (read_whole) {
                changed = change(record, context);
                written = !changed || (seek_record(file, size, n) && dos::fwrite(record, size, 1, file.stream) == 1);
            }
            region_unlock(file.stream, offset, size);
            if (read_whole && written) return changed;
            if (read_whole && !written) failure = failure_format(transfer_direction::write);
            if (!read_whole && !record_exists(file, size, n, transfer_direction::read)) break;
        } else if (dos::break_signal() != 0) {
            return false;  // asked to stop while waiting for the lock: the record is left alone
        }
        if (attempt + 1 < kTransferAttempts) reopen(file);
    }
    if (file.is_open == 1) datafile_error(failure, file.path);
    return false;
}

bool datafile_read_or_zero(datafile_fields file, void* record, std::uint16_t size, std::int32_t n) {
    if (file.is_open != 1) return false;
    if (seek_record(file, size, n) && locked_read(record, size, 1, file.stream) == 1) return true;
    if (n >= 1 && !record_exists(file, size, n, transfer_direction::read)) {
        std::memset(record, 0, size);
        return true;
    }
    // Any other failure takes the retries and the report of read().
    return datafile_transfer(file, record, size, n, transfer_direction::read);
}

bool datafile_extend(datafile_fields file, std::uint16_t size, std::int32_t n) {
    if (file.is_open != 1) return false;
    if (datafile_records(file, size) >= n) return true;
    const std::int64_t end = std::int64_t{n} * size;
    if (end > INT32_MAX) {
        datafile_error(failure_format(transfer_direction::write), file.path);
        return false;
    }
    static const char zeros[16384] = {};
    bool done = false;
    if (region_lock(file.stream, 0, static_cast<std::uint32_t>(end))) {
        // Records written by others up to here stay: only what lies beyond
        // the end found under the lock is written.
        // A length that cannot be had must not be taken for 0, which would
        // write zeros over every record.
        const std::int32_t found = measure_records(file, size);
        std::int64_t at = std::int64_t{found} * size;
        done = found >= 0 && dos::fseek(file.stream, static_cast<std::int32_t>(at), dos::FROM_START) == 0;
        while (done && at < end) {
            const auto take = static_cast<std::size_t>(std::min<std::int64_t>(end - at, sizeof zeros));
            done = dos::fwrite(zeros, 1, take, file.stream) == take;
            at += static_cast<std::int64_t>(take);
        }
        region_unlock(file.stream, 0, static_cast<std::uint32_t>(end));
    }
    if (!done) datafile_error(failure_format(transfer_direction::write), file.path);
    return done;
}
