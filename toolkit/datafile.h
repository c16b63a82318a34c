// DATAFILE<T>: a headerless host file of fixed-size records of type T,
// one open stream and one record buffer; records count from 1.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/retry.h>

namespace kxboard {

// Longest DOS path a record file opens, and the size of its path field.
inline constexpr std::size_t kMaxPath = 80;

// Called when a record file can be neither opened nor created, or when a
// record transfer cannot be done; defaults to fatal_error.
using datafile_error_handler = void (*)(const char* format, ...);
extern datafile_error_handler datafile_error;

// The format datafile_error is given when a file cannot be opened or
// created, with the file's path.
inline constexpr char kUnableToOpen[] = "Unable to open: %s";
// The formats of a record transfer that failed.
inline constexpr char kUnableToRead[] = "Unable to read: %s";
inline constexpr char kUnableToWrite[] = "Unable to write: %s";

// After "Unable to read: PATH", for a file of 2 GiB or more, whose offsets
// a 32-bit position cannot reach: the limit, in records of `size` bytes.
std::string beyond_record_limit(std::uint16_t size);

// format (with one %s) filled in with path: the text datafile_error prints.
std::string failure_text(const char* format, const std::string& path);

// Prints the formatted message to standard output, with a line end when it
// has none, and ends the program with exit status 1 through the normal exit
// path. While a record file's failure is reported and the host's reason for
// it is known, a line on standard error names the host file and the reason.
[[noreturn]] void fatal_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// fatal_error over an argument list, for a handler that does something
// before it ends the program the same way.
[[noreturn]] void vfatal_error(const char* format, std::va_list args) __attribute__((format(printf, 1, 0)));

// The DOS path of the record file whose failure datafile_error is told of,
// while the handler runs, as the opener spelled it (the message's path is
// upper-cased); nullptr otherwise, also once a handler that threw has left
// the library.
extern const char* datafile_error_path;

// A failure as an application's own handler is told of it. The texts live
// while the handler runs.
struct toolkit_error {
    const char* message;  // the text fatal_error prints: "Unable to open: C:\BBS\MWORK\USERS.DAT"
    const char* path;     // the DOS path of the file concerned; "" when none
    int dos_error;        // the DOS error number of the failure (platform/dos.h); 0 when none is known
    const char* reason;   // the system's own reason ("Permission denied"); "" when it gave none
};
using toolkit_error_handler = void (*)(const toolkit_error& error);

// Sends every failure the library reports to handler instead of
// datafile_error; nullptr sends them to datafile_error again. When the
// handler returns, the call that failed returns its failure result (each
// header says which). Returns the handler set before.
toolkit_error_handler set_error_handler(toolkit_error_handler handler);

// Reports a failure of the file at path: format has one %s for the path.
// To the handler of set_error_handler when one is set, else to
// datafile_error; datafile_error_path names path meanwhile, or typed, the
// path as the caller spelled it, when given.
void report_failure(const char* format, const char* path, const char* typed = nullptr);

// The format of a call on a record file that is not open, and the path it
// names for one that was never opened.
inline constexpr char kNotOpen[] = "Not open: %s";
inline constexpr char kNeverOpened[] = "(a record file never opened)";

// When the DOS layer knows the host's reason for its last failure, one line
// on standard error: "<program>: <host path of dos_path>: <reason>".
void print_host_reason(const char* dos_path);

// Removes again every file that a record file's open created in this
// program (a missing file made empty) and that is still empty, so that a
// program that gives up leaves the board's directories as it found them:
// fatal_error does it before it ends the program, and a program that stops
// with a failure of its own may call it. Closes every stream first. A file
// that another process may have open by now stays, and a line on standard
// error says so: a node that opened it keeps what it writes there.
void remove_created_empty_files();

// Removes the empty file at the DOS path as remove_created_empty_files()
// removes each of its files, with its line on standard error when the file
// stays for another process's sake.
void remove_if_created_empty(const char* path);

// Opens path for update with full sharing; when that gives nothing, creates
// the file exclusively, so that a file which exists by then (it was only
// busy, or another process made it) is opened for update again instead of
// emptied. nullptr when neither works.
[[nodiscard]] dos::Stream* open_or_create(const char* path);

// While a record file's operation runs: which of its tries from a fresh
// open it is in, 1 to kTransferAttempts; 0 outside one. A lock wait's
// handler reads it to tell whether another fresh open follows.
extern int datafile_fresh_open;

// The type-independent work of DATAFILE<T>, on references to its fields.
struct datafile_fields {
    std::int16_t& is_open;
    dos::Stream*& stream;
    char* path;  // kMaxPath + 1 bytes
    bool& read_only;
};
enum class transfer_direction { read, write };
void datafile_open(datafile_fields file, const char* path);
void datafile_open_read_only(datafile_fields file, const char* path);
void datafile_close(datafile_fields file);
std::int32_t datafile_records(datafile_fields file, std::uint16_t size);
bool datafile_transfer(datafile_fields file, void* record, std::uint16_t size, std::int32_t n,
                       transfer_direction direction);
bool datafile_update(datafile_fields file, void* record, std::uint16_t size, std::int32_t n,
                     bool (*change)(void* record, void* context), void* context);
bool datafile_write_back(datafile_fields file, void* record, std::uint16_t size, std::int32_t n,
                         const void* before);
bool datafile_read_or_zero(datafile_fields file, void* record, std::uint16_t size, std::int32_t n);
bool datafile_extend(datafile_fields file, std::uint16_t size, std::int32_t n);
bool datafile_create_new(datafile_fields file, const char* path);
void datafile_open_joined(datafile_fields file, const char* dir, const char* name);

template <typename T>
class DATAFILE {
    static_assert(sizeof(T) <= 0xFFFF, "a record is moved as one item of 16-bit size");

public:
    std::int16_t is_open;
    dos::Stream* stream;
    char path[kMaxPath + 1];
    T record;
    bool read_only;  // opened by open_read_only()

    constexpr DATAFILE() : is_open(0), stream(nullptr), path{}, record{}, read_only(false) {}
    ~DATAFILE() { close(); }
    DATAFILE(const DATAFILE&) = delete;
    DATAFILE& operator=(const DATAFILE&) = delete;

    // Opens path (at most 80 characters, upper-cased into `path`) for update
    // with full sharing, creating it empty when missing. Closes the current
    // file first. A failure goes to datafile_error and leaves the file closed.
    void open(const char* new_path) { datafile_open(fields(), new_path); }

    // Creates path, which must not exist, and opens it as open() does.
    // False with nothing reported when the file is there by then, so that
    // a file another process just made is never replaced; other failures
    // go to datafile_error as for open().
    [[nodiscard]] bool create_new(const char* new_path) { return datafile_create_new(fields(), new_path); }

    // Opens path as open() does, but "rb": for reading only, never created,
    // and so again when a failed read opens it afresh. Records are read as
    // from any record file (read, read_or_zero, records, and update with a
    // change that writes nothing); a write fails. A failure goes to
    // datafile_error ("Unable to open: %s") and leaves the file closed.
    void open_read_only(const char* new_path) { datafile_open_read_only(fields(), new_path); }

    // Record n into (or from) `record`, under a region lock on its bytes.
    // A failed transfer is retried from a fresh open, as often as the retry
    // policy says (toolkit/retry.h); a record that cannot exist (read
    // beyond records(), write beyond records() + 1) and a failure that
    // persists (also a fresh open that fails) go to datafile_error as
    // "Unable to read" or "Unable to write".
    // True when the record was moved; on a file that is not open, nothing
    // is moved and `record` is kept, and that too is reported ("Not open").
    bool read(std::int32_t n) { return datafile_transfer(fields(), &record, sizeof(T), n, transfer_direction::read); }
    bool write(std::int32_t n) { return datafile_transfer(fields(), &record, sizeof(T), n, transfer_direction::write); }

    // As read(n), except that a record beyond the end of the file is no
    // failure: `record` is zero-filled, as extend() would leave it. True
    // when `record` holds record n or those zeros; false after a failure,
    // which went to datafile_error as for read().
    [[nodiscard]] bool read_or_zero(std::int32_t n) { return datafile_read_or_zero(fields(), &record, sizeof(T), n); }

    // Makes the file hold at least n records by appending zero-filled ones.
    // The appending holds one region lock from the start of the file to the
    // end of record n and writes only beyond the end it finds under that
    // lock, so that no record another process writes meanwhile, or appends
    // at the same moment, is overwritten; a partial last record keeps its
    // bytes and is completed with zeros. True when the file then holds n
    // records; a failure goes to datafile_error ("Unable to write").
    [[nodiscard]] bool extend(std::int32_t n) { return datafile_extend(fields(), sizeof(T), n); }

    // Reads record n into `record`, lets change(record) edit it, and writes
    // it back when change returns true, all under one region lock held from
    // before the read to after the write, so that no other process's change
    // between the two is lost. change runs once at most: a write-back that
    // fails is done again with the same bytes, under the same lock or, when
    // the stream had to be opened again, only while the record read back
    // under the new lock is still ours (as read, or our write in part).
    // Returns whether the record was written; a failure (also a record
    // another process wrote meanwhile, which is kept) goes to datafile_error
    // as "Unable to write", and `record` keeps what change made. False, with
    // nothing reported, when a stop was asked for (dos::break_signal())
    // or a wait watch cancelled the wait (toolkit/retry.h) while the lock
    // was awaited, and the record was not read.
    template <typename Change>
    [[nodiscard]] bool update(std::int32_t n, Change&& change) {
        auto call = [](void* r, void* context) -> bool {
            return (*static_cast<std::remove_reference_t<Change>*>(context))(*static_cast<T*>(r));
        };
        return datafile_update(fields(), &record, sizeof(T), n, call, &change);
    }

    // Finishes an update whose write-back failed after the caller let go of
    // its lock: `record` holds the change made to `before`, record n as the
    // caller read it. Under a fresh lock on record n (and a fresh open when
    // needed) record n is read back; it is written when it holds `before`
    // or our write of `record` in part, and counts as written when it holds
    // `record`. Anything else is another process's write, which is kept: as
    // every failure, that goes to datafile_error as "Unable to write".
    // Returns whether record n holds `record`.
    [[nodiscard]] bool write_back(std::int32_t n, const T& before) {
        return datafile_write_back(fields(), &record, sizeof(T), n, &before);
    }

    // Whole records in the file; 0 while closed, reported as "Not open".
    [[nodiscard]] std::int32_t records() { return datafile_records(fields(), sizeof(T)); }

    void close() { datafile_close(fields()); }

protected:
    // Opens name joined to dir with make_path.
    void open_in(const char* dir, const char* name) { datafile_open_joined(fields(), dir, name); }

private:
    datafile_fields fields() { return {is_open, stream, path, read_only}; }
};

}  // namespace kxboard
