#include <kxboard/toolkit/datafile.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/shown.h>
#include <kxboard/toolkit/utility.h>

namespace kxboard {

datafile_error_handler datafile_error = fatal_error;
const char* datafile_error_path = nullptr;

namespace {
// The DOS paths of the files this program's opens created.
std::vector<std::string>& created_files() {
    static std::vector<std::string> files;
    return files;
}
void note_created(const char* path) { created_files().emplace_back(path); }
}  // namespace

void remove_if_created_empty(const char* path) {
    const int removal = dos::remove_if_empty(path);
    const char* why = removal == dos::REMOVE_LEFT            ? "left in place: another process may have it open"
                      : removal == dos::REMOVED_WHILE_OPENED ? "removed, but another process opened it as it went"
                                                             : nullptr;
    if (why == nullptr) return;
    char host[4096];
    const std::string name = dos::os_name(path, host, sizeof host) ? host : path;
    dos::print_error((std::string(dos::program_name()) + ": " + name + ": " + why + "\n").c_str());
}

void remove_created_empty_files() {
    if (created_files().empty()) return;
    dos::fcloseall();  // our own open of a file would keep it from being shown free
    for (const std::string& path : created_files()) remove_if_created_empty(path.c_str());
    created_files().clear();
}


std::string failure_text(const char* format, const std::string& path) {
    std::string text(std::strlen(format) + path.size() + 1, '\0');
    std::snprintf(text.data(), text.size(), format, path.c_str());
    text.resize(std::strlen(text.c_str()));
    return text;
}

void print_host_reason(const char* dos_path) {
    char reason[256], host[4096];
    if (!dos::os_reason(reason, sizeof reason)) return;
    if (!dos::os_name(dos_path, host, sizeof host)) return;
    dos::print_error((std::string(dos::program_name()) + ": " + host_text(host) + ": " + reason + "\n").c_str());
}

void fatal_error(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    vfatal_error(format, args);
}

void vfatal_error(const char* format, std::va_list args) {
    static char fallback[1024];  // used only when the heap cannot spare the block
    constexpr std::size_t kBlock = 1024;
    char* block = static_cast<char*>(dos::malloc(kBlock));
    char* text = block ? block : fallback;
    std::vsnprintf(text, kBlock - 1, format, args);
    const std::size_t length = std::strlen(text);
    if (length == 0 || text[length - 1] != '\n') std::strcpy(text + length, "\n");
    dos::print(text);
    dos::free(block);
    if (datafile_error_path != nullptr) print_host_reason(datafile_error_path);
    remove_created_empty_files();
    dos::exit(1);
}

static toolkit_error_handler error_handler = nullptr;

toolkit_error_handler set_error_handler(toolkit_error_handler handler) {
    const toolkit_error_handler before = error_handler;
    error_handler = handler;
    return before;
}

namespace {

// datafile_error_path for the scope of one report, given back as it was
// when the handler returns or throws.
class error_path_scope {
public:
    explicit error_path_scope(const char* path) : before_(datafile_error_path) { datafile_error_path = path; }
    ~error_path_scope() { datafile_error_path = before_; }
    error_path_scope(const error_path_scope&) = delete;
    error_path_scope& operator=(const error_path_scope&) = delete;

private:
    const char* before_;
};

}  // namespace

void report_failure(const char* format, const char* path, const char* typed) {
    const int dos_error = dos::error_number();
    error_path_scope scope(typed != nullptr ? typed : path);
    if (error_handler == nullptr) return datafile_error(format, path);
    char reason[256];
    if (!dos::os_reason(reason, sizeof reason)) reason[0] = '\0';
    const std::string message = failure_text(format, path);
    error_handler(toolkit_error{message.c_str(), path, dos_error, reason});
}

// The host's reason names the file at `typed`, the path as the caller
// spelled it, when given, so that a part of it that was not found is shown
// as typed.
static void report(const char* format, const char* path, const char* typed = nullptr) {
    report_failure(format, path, typed);
}

// A call on a file that is not open: reported, with the path it had, or
// as never opened.
static void report_not_open(datafile_fields file) {
    dos::clear_error();
    report(kNotOpen, file.path[0] != '\0' ? file.path : kNeverOpened);
}

std::string beyond_record_limit(std::uint16_t size) {
    char text[160];
    std::snprintf(text, sizeof text, " (the file is 2 GiB or more; at most %ld records of %u bytes can be read)",
                  static_cast<long>(INT32_MAX / size), static_cast<unsigned>(size));
    return text;
}

// As report(), for a file whose length could not be had: one of 2 GiB or
// more is named with the limit.
static void report_length(const char* format, const char* path, std::uint16_t size) {
    if (dos::error_number() != dos::ERR_FILE_TOO_LARGE) return report(format, path);
    const std::string named = format + beyond_record_limit(size);
    report(named.c_str(), path);
}

// As report(), for record n: a lock that another process held through every
// attempt is named with the record.
static void report_record(const char* format, const char* path, std::int32_t n) {
    if (dos::error_number() != dos::ERR_LOCK_VIOLATION) return report(format, path);
    char named[96];
    std::snprintf(named, sizeof named, "%s (record %ld stayed locked by another process)", format, static_cast<long>(n));
    report(named, path);
}

dos::Stream* open_or_create(const char* path) {
    if (dos::Stream* stream = shared_open(path, "r+b", dos::SH_DENYNO)) return stream;
    if (dos::Stream* stream = shared_open(path, "w+bx", dos::SH_DENYNO)) {
        note_created(path);
        return stream;
    }
    if (dos::error_number() != dos::ERR_FILE_EXISTS) return nullptr;
    return shared_open(path, "r+b", dos::SH_DENYNO);
}

// Closes the file and takes new_path, upper-cased, into the path field.
// A path too long for the field is reported whole and nothing is taken.
static bool take_path(datafile_fields file, const char* new_path) {
    datafile_close(file);
    if (std::strlen(new_path) > kMaxPath) {
        const std::string whole = upper_cased(new_path);
        file.path[0] = '\0';
        report(kUnableToOpen, whole.c_str());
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

// The stream of the file at `path`: a read-only one shared, "rb", never
// created; else as open_or_create().
static dos::Stream* open_stream(datafile_fields file) {
    return file.read_only ? shared_open(file.path, "rb", dos::SH_DENYNO) : open_or_create(file.path);
}

static void open_as(datafile_fields file, const char* new_path, bool read_only) {
    dos::clear_error();
    const std::string typed = new_path;
    if (!take_path(file, new_path)) return;
    file.read_only = read_only;
    if (dos::Stream* stream = open_stream(file)) return opened(file, stream);
    report(kUnableToOpen, file.path, typed.c_str());
}

void datafile_open(datafile_fields file, const char* new_path) { open_as(file, new_path, false); }

void datafile_open_read_only(datafile_fields file, const char* new_path) { open_as(file, new_path, true); }

bool datafile_create_new(datafile_fields file, const char* new_path) {
    dos::clear_error();
    if (!take_path(file, new_path)) return false;
    if (dos::Stream* stream = shared_open(file.path, "w+bx", dos::SH_DENYNO)) {
        note_created(file.path);
        opened(file, stream);
        return true;
    }
    if (dos::error_number() != dos::ERR_FILE_EXISTS) report(kUnableToOpen, file.path);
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

// Closes the stream and opens the file of `path` again. A failure is not
// reported here: the transfer that asked for it reports its own.
static bool reopen(datafile_fields file) {
    datafile_close(file);
    dos::Stream* stream = open_stream(file);
    if (stream == nullptr) return false;
    opened(file, stream);
    return true;
}

enum class round { done, again, failed };

// Runs one round of an operation, and again from a fresh open of the file
// while it says so, up to the retry policy's fresh opens. done when a round
// ended the operation; failed when a round failed for good, a fresh open
// failed, or the rounds ran out: the caller reports then. A stream that
// holds a region lock is never opened afresh, since the close would let go
// of the lock its caller holds: the round's failure goes back to the
// caller, which lets go and starts again.
int datafile_fresh_open = 0;

template <typename Round>
static round with_fresh_opens(datafile_fields file, Round one_round) {
    const int outer = datafile_fresh_open;
    round result = round::failed;
    for (int attempt = 0; attempt < kRetryPolicy.fresh_opens; ++attempt) {
        if (attempt > 0 && (dos::holds_locks(dos::fileno(file.stream)) || !reopen(file))) break;
        datafile_fresh_open = attempt + 1;
        result = one_round();
        if (result != round::again) break;
        result = round::failed;
    }
    datafile_fresh_open = outer;
    return result;
}

static const char* failure_format(transfer_direction direction) {
    return direction == transfer_direction::read ? kUnableToRead : kUnableToWrite;
}

// A length that cannot be had is not an empty file: a count of 0 would let
// a caller take a failure for a file without records. It is tried again
// from a fresh open, as a transfer is, and then reported.
std::int32_t datafile_records(datafile_fields file, std::uint16_t size) {
    if (file.is_open != 1) {
        report_not_open(file);
        return 0;
    }
    std::int32_t records = -1;
    const round counted = with_fresh_opens(file, [&] {
        records = measure_records(file, size);
        return records >= 0 ? round::done : round::again;
    });
    if (counted == round::done) return records;
    report_length(failure_format(transfer_direction::read), file.path, size);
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
    if (file.is_open != 1) {
        report_not_open(file);
        return false;
    }
    const round moved = with_fresh_opens(file, [&] {
        if (!record_possible(size, n)) return round::failed;
        dos::clear_error();
        // A failed seek says nothing about the record (the stream may have
        // been closed under the instance): it is retried from a fresh open.
        if (!seek_record(file, size, n)) return round::again;
        // A write beyond the end would leave a hole; a read beyond it can
        // never succeed. Either is reported at once, not retried. The read
        // checks only after a failure, to keep the common case one call.
        if (direction == transfer_direction::write && !record_exists(file, size, n, direction)) return round::failed;
        // A write that stopped partway is done again whole with the same
        // bytes after the fresh open.
        const std::uint16_t items = direction == transfer_direction::read
                                        ? locked_read(record, size, 1, file.stream)
                                        : locked_write(record, size, 1, file.stream);
        if (items == 1) return round::done;
        return record_exists(file, size, n, direction) ? round::again : round::failed;
    });
    if (moved == round::done) return true;
    report_record(failure_format(direction), file.path, n);
    return false;
}

namespace {

// The record as read before the change, and a buffer to read it back into
// after a write-back that failed; each allocated when first needed.
struct update_buffers {
    std::uint16_t size;
    unsigned char* before = nullptr;
    unsigned char* now = nullptr;
    explicit update_buffers(std::uint16_t record_size) : size(record_size) {}
    ~update_buffers() {
        dos::free(before);
        dos::free(now);
    }
    update_buffers(const update_buffers&) = delete;
    update_buffers& operator=(const update_buffers&) = delete;
    static bool take(unsigned char*& block, std::uint16_t size) {
        if (block == nullptr) block = static_cast<unsigned char*>(dos::malloc(size));
        return block != nullptr;
    }
};

enum class update_step { written, unchanged, retry, failed };

// Whether the record now holds a first part of `after` (none, some or all
// of it) over the rest of `before`, as a write of ours that stopped
// partway leaves it. Anything else another process wrote after our lock
// was lost.
bool our_write_in_part(const unsigned char* now, const unsigned char* before, const unsigned char* after,
                       std::size_t size) {
    std::size_t same = 0;
    while (same < size && now[same] == after[same]) ++same;
    return std::memcmp(now + same, before + same, size - same) == 0;
}

}  // namespace

// One round of an update, under the record's lock. The first reads the
// record and lets change edit it, once; a later round (after a write-back
// that failed and a fresh open, the lock lost between) reads the record
// again and writes the change only over bytes that are still ours.
static update_step update_locked(datafile_fields file, void* record, update_buffers& buffers, std::int32_t n,
                                 bool (*change)(void* record, void* context), void* context, bool& applied) {
    const std::uint16_t size = buffers.size;
    // The plain transfers are used because a nested lock of the same bytes
    // would merge with ours and its unlock would drop it.
    if (!applied) {
        if (dos::fread(record, size, 1, file.stream) != 1)
            return record_exists(file, size, n, transfer_direction::read) ? update_step::retry : update_step::failed;
        if (!update_buffers::take(buffers.before, size)) return update_step::failed;
        std::memcpy(buffers.before, record, size);
        if (!change(record, context)) return update_step::unchanged;
        applied = true;
    } else {
        if (!update_buffers::take(buffers.now, size)) return update_step::failed;
        if (dos::fread(buffers.now, size, 1, file.stream) != 1)
            return record_exists(file, size, n, transfer_direction::read) ? update_step::retry : update_step::failed;
        const auto* after = static_cast<const unsigned char*>(record);
        if (std::memcmp(buffers.now, after, size) == 0) return update_step::written;
        if (!our_write_in_part(buffers.now, buffers.before, after, size)) return update_step::failed;
    }
    // Under the lock still held, a write that stopped partway left only our
    // own bytes, which a second write of the whole record covers.
    for (int write = 0; write < 2; ++write)
        if (seek_record(file, size, n) && dos::fwrite(record, size, 1, file.stream) == 1) return update_step::written;
    return update_step::retry;
}

// The rounds of an update from a fresh open each, until one is done;
// applied when change has run before the first (a write-back of ours that
// may be in the record, with the record as read in buffers.before).
static bool update_rounds(datafile_fields file, void* record, update_buffers& buffers, std::int32_t n,
                          bool (*change)(void* record, void* context), void* context, bool applied) {
    const std::uint16_t size = buffers.size;
    bool written = false;
    const round updated = with_fresh_opens(file, [&] {
        if (!record_possible(size, n)) return round::failed;
        const auto offset = static_cast<std::uint32_t>(record_offset(size, n));
        dos::clear_error();
        // Asked to stop while waiting for the lock (or the wait was
        // cancelled): the record is left alone, unless a write of ours may
        // be in it.
        auto not_locked = [&] {
            return !applied && (dos::break_signal() != 0 || wait_cancelled()) ? round::done : round::again;
        };
        if (!seek_record(file, size, n)) return not_locked();
        // Let go when the round ends, also when change throws.
        region_guard lock(file.stream, offset, size);
        if (!lock.held()) return not_locked();
        const update_step step = update_locked(file, record, buffers, n, change, context, applied);
        lock.release();
        written = step == update_step::written;
        if (written || step == update_step::unchanged) return round::done;
        return step == update_step::failed ? round::failed : round::again;
    });
    if (updated == round::done) return written;
    report_record(failure_format(applied ? transfer_direction::write : transfer_direction::read), file.path, n);
    return false;
}

bool datafile_update(datafile_fields file, void* record, std::uint16_t size, std::int32_t n,
                     bool (*change)(void* record, void* context), void* context) {
    if (file.is_open != 1) {
        report_not_open(file);
        return false;
    }
    update_buffers buffers(size);
    return update_rounds(file, record, buffers, n, change, context, false);
}

bool datafile_write_back(datafile_fields file, void* record, std::uint16_t size, std::int32_t n,
                         const void* before) {
    if (file.is_open != 1) {
        report_not_open(file);
        return false;
    }
    update_buffers buffers(size);
    if (!update_buffers::take(buffers.before, size)) {
        report_record(failure_format(transfer_direction::write), file.path, n);
        return false;
    }
    std::memcpy(buffers.before, before, size);
    return update_rounds(file, record, buffers, n, nullptr, nullptr, true);
}

bool datafile_read_or_zero(datafile_fields file, void* record, std::uint16_t size, std::int32_t n) {
    if (file.is_open != 1) {
        report_not_open(file);
        return false;
    }
    if (seek_record(file, size, n) && locked_read(record, size, 1, file.stream) == 1) return true;
    if (n >= 1 && !record_exists(file, size, n, transfer_direction::read)) {
        std::memset(record, 0, size);
        return true;
    }
    // Any other failure takes the retries and the report of read().
    return datafile_transfer(file, record, size, n, transfer_direction::read);
}

// Writes zeros from the end of the file, as found under a lock from the
// start of the file to `end`, up to `end`.
static bool zeros_to(datafile_fields file, std::int64_t end) {
    static const char zeros[16384] = {};
    const region_guard lock(file.stream, 0, static_cast<std::uint32_t>(end));
    if (!lock.held()) return false;
    // Bytes written by others up to here stay, a partial last record's
    // too: only what lies beyond the end found under the lock is
    // written. A length that cannot be had must not be taken for 0,
    // which would write zeros over every record.
    const std::int32_t found = dos::filelength(dos::fileno(file.stream));
    std::int64_t at = found;
    bool done = found >= 0 && dos::fseek(file.stream, found, dos::FROM_START) == 0;
    while (done && at < end) {
        const auto take = static_cast<std::size_t>(std::min<std::int64_t>(end - at, sizeof zeros));
        done = dos::fwrite(zeros, 1, take, file.stream) == take;
        at += static_cast<std::int64_t>(take);
    }
    return done;
}

// A failure is tried again from a fresh open, as a transfer is: zeros that
// a failed write left are part of the end found then.
bool datafile_extend(datafile_fields file, std::uint16_t size, std::int32_t n) {
    if (file.is_open != 1) {
        report_not_open(file);
        return false;
    }
    if (datafile_records(file, size) >= n) return true;
    const std::int64_t end = std::int64_t{n} * size;
    if (end <= INT32_MAX && with_fresh_opens(file, [&] {
            dos::clear_error();
            return zeros_to(file, end) ? round::done : round::again;
        }) == round::done)
        return true;
    report(failure_format(transfer_direction::write), file.path);
    return false;
}

}  // namespace kxboard
