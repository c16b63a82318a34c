/*
 * Implements the Board handle: one open bulletin board per process, with its users, name indexes,
 * message counters and headers, and node queues reached through process-wide file instances. The
 * usual method checks that the board is open (and writable where it writes), then puts an
 * operation on the stack, which catches the toolkit's failure reports and bounds its waits. After
 * toolkit calls the method asks that operation whether anything failed and turns the answer into a
 * failure_info with a status. Because the report, the files and the wait watch are globals,
 * operations are made one after another, not nested, and only one board is open at a time.
 */
#include <kxboard/board/board.h>

#include <kxboard/board/change_journal.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <kxboard/board/counters.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/board/messages.h>
#include <kxboard/board/name_index.h>
#include <kxboard/board/owner.h>
#include <kxboard/board/whoson.h>
#include <kxboard/toolkit/held.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>

namespace kxboard {

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a status is added.
const char* status_name(status s) {
    switch (s) {
    case status::ok: return "ok";
    case status::not_found: return "not_found";
    case status::busy: return "busy";
    case status::no_space: return "no_space";
    case status::permission: return "permission";
    case status::not_open: return "not_open";
    case status::corrupt: return "corrupt";
    case status::io: return "io";
    case status::cancelled: return "cancelled";
    }
    // Reached for a value outside the enumerators, for instance one cast from an integer; the
    // caller still gets a printable name.
    return "io";
}

namespace {

// Set as one of the last steps of Board::open and cleared by Board::close, so a failed open leaves
// it false and another may be tried.
bool g_board_open = false;  // one Board at a time: the host file set is one per process
// A copy taken at open from the system record. Board::name answers from it, so what happens to
// sysdat1.record later does not show there.
std::string g_board_name;

// The host path of a DOS path, for messages; the DOS path itself when it
// has none.
std::string host_name(const char* dos_path) {
    char host[4096];
    return dos::os_name(dos_path, host, sizeof host) ? std::string(host) : std::string(dos_path);
}

// The first failure the library reports during one operation.
struct reported {
    // Tells a kept report from none; the numbers cannot, since a report may carry 0 for both.
    bool set = false;
    std::string message, path;
    int dos_error = 0;
    int os_errno = 0;
};
// Global because the toolkit's error handler is a plain function with no context argument. Each
// operation clears it when it begins, so it describes the operation made last.
reported g_reported;

// Later reports are dropped, since they are often only consequences of the first. The handler
// returns instead of ending the program, so the toolkit call that failed goes on and returns to
// its caller: that is why methods ask op.failed() after their calls, whatever these returned.
void keep_report(const toolkit_error& error) {
    if (g_reported.set) return;
    g_reported.set = true;
    g_reported.dos_error = error.dos_error;
    // The failure is still the layer's last while its handler runs.
    g_reported.os_errno = dos::os_errno();
    std::string message = error.message;
    // The file by its host path, as typed where the opener gave one.
    const char* dos_path = datafile_error_path != nullptr ? datafile_error_path : error.path;
    // An instance that was never opened reports the kNeverOpened text in place of a path; that is
    // no file, so it is neither translated nor kept as the failure's path.
    if (error.path[0] != '\0' && std::strcmp(error.path, kNeverOpened) != 0) {
        g_reported.path = host_name(dos_path);
        // The text is searched for error.path, the spelling the message may hold, even when the
        // replacement was derived from datafile_error_path. The first occurrence is replaced; a
        // message without it stays as it is, and the path is still kept apart.
        const std::size_t at = message.find(error.path);
        if (at != std::string::npos) message.replace(at, std::strlen(error.path), g_reported.path);
    }
    if (error.reason[0] != '\0') message += std::string(" (") + error.reason + ")";
    g_reported.message = message;
}

// The file instance that holds stream, for on_busy: its path and the
// record that [offset, offset + length) is.
void describe_wait(const wait_watch& watch, std::string& path, std::int32_t& record) {
    // Record 0 stands for "no single record"; real record numbers start at 1.
    record = 0;
    // A wait to open a file has no stream to look for yet, so the path alone is told.
    if (watch.waiting_open != nullptr) {
        path = host_name(watch.waiting_open);
        return;
    }
// The file list takes two macros, one for each kind of entry. Name and step do not matter for this
// search, so the first kind is handed on to the second.
#define KX_FIND_STARTED(type, instance, name, step) KX_FIND_OTHER(type, instance)
// The record number is worked out only when the wait covers exactly one record's length. With
// records of 400 bytes, a wait at offset 800 for 400 bytes is 800 / 400 + 1 = record 3; a wait of
// 1200 bytes there gives the path with record 0.
#define KX_FIND_OTHER(type, instance)                                                         \
    if (instance.is_open == 1 && instance.stream == watch.waiting_stream) {                  \
        path = host_name(instance.path);                                                      \
        if (watch.waiting_length == sizeof instance.record)                                   \
            record = static_cast<std::int32_t>(watch.waiting_offset / sizeof instance.record) + 1; \
        return;                                                                               \
    }
    // Expands to one test for each listed instance, and the first match returns from the function.
    // A stream that belongs to none of them falls through to an empty path.
    KXBOARD_HOST_FILES(KX_FIND_STARTED, KX_FIND_OTHER)
#undef KX_FIND_STARTED
#undef KX_FIND_OTHER
    path.clear();
}

// One operation of the handle: failures come to keep_report instead of
// datafile_error (whose default ends the program), and every wait is
// bounded by busy_timeout and told to on_busy; both as they were before
// when it ends.
class operation {
public:
    // Installing keep_report hands back the handler before it, which the destructor needs. A
    // second operation made while this one lives would clear this one's report, so methods that
    // call find_user do so before they make their own.
    explicit operation(const board_options& options)
        : options_(options), handler_before_(set_error_handler(keep_report)), watch_before_(active_wait_watch) {
        g_reported = reported{};
        const std::uint64_t now = dos::clock_ms();
        watch_ = wait_watch{};
        watch_.started = now;
        // Computed once, from the start of the operation and not of a single wait: begun at 10000
        // ms with a timeout of 3000, the deadline is 13000 however many locks are asked for.
        watch_.deadline = now + options.busy_timeout_ms;
        // Short pauses, so that a cancel asked for by on_busy (or a stop)
        // is seen soon.
        watch_.pause_cap_ms = 50;
        watch_.keep_waiting = &operation::keep_waiting;
        // The watch points back at this object and active_wait_watch points into it, so an
        // operation must stay where it was made; copying is deleted for that reason.
        watch_.context = this;
        active_wait_watch = &watch_;
    }
    // Puts back what was in force before, on early returns too. Without it active_wait_watch would
    // point into a dead stack frame.
    ~operation() {
        active_wait_watch = watch_before_;
        set_error_handler(handler_before_);
    }
    operation(const operation&) = delete;
    operation& operator=(const operation&) = delete;

    // Whether anything went wrong: a failure reported, or a wait cancelled.
    bool failed() const { return g_reported.set || watch_.cancelled; }

    // The failure of the operation, sorted into its status.
    failure_info failure() const {
        // The tests below run from the most telling cause to the least, and the first that fits
        // decides. With nothing reported and no wait cancelled or timed out, the result is status
        // io with "Operation failed", which is what a toolkit call gives that returns false
        // without a report.
        failure_info info;
        info.os_errno = g_reported.os_errno;
        info.path = g_reported.path;
        info.message = g_reported.set ? g_reported.message : std::string("Operation failed");
        const int dos_error = g_reported.dos_error;
        // Comes first because a cancelled wait may also leave a lock error behind, which would
        // otherwise be sorted as busy. The reported message is kept when there is one.
        if (watch_.cancelled || dos::break_signal() != 0) {
            info.status = status::cancelled;
            if (!g_reported.set) info.message = "Cancelled while waiting for another process";
        } else if (watch_.timed_out || dos_error == dos::ERR_LOCK_VIOLATION || dos_error == dos::ERR_SHARING_VIOLATION) {
            info.status = status::busy;
            // A timed-out wait may have left no system error; EAGAIN gives callers that look at
            // os_errno something to go by.
            if (info.os_errno == 0) info.os_errno = EAGAIN;
        } else if (info.os_errno == ENOSPC
#ifdef EDQUOT
                   || info.os_errno == EDQUOT
#endif
        ) {
            info.status = status::no_space;
        } else if (dos_error == dos::ERR_FILE_NOT_FOUND) {
            info.status = status::not_found;
        } else if (dos_error == dos::ERR_ACCESS_DENIED) {
            info.status = status::permission;
        } else if (info.message.compare(0, std::strlen(kNotOpen) - 2, kNotOpen, std::strlen(kNotOpen) - 2) == 0) {
            // Recognised by its text, not by a code: the message has to begin with kNotOpen less
            // its last two characters, and whatever follows is ignored. A change to that wording
            // has to keep this comparison working.
            info.status = status::not_open;
        } else if (dos_error == dos::ERR_FILE_TOO_LARGE) {
            info.status = status::corrupt;
        } else {
            info.status = status::io;
        }
        return info;
    }

private:
    // Static because the watch holds a plain function pointer and passes the operation back as
    // context. Returning true lets the wait go on; without an on_busy callback it goes on until
    // the deadline.
    static bool keep_waiting(void* context, unsigned waited_ms) {
        auto* self = static_cast<operation*>(context);
        if (self->options_.on_busy == nullptr) return true;
        std::string path;
        // Starts with a null path, because the string is not filled until describe_wait has run;
        // its pointer is taken after that. The string is local, so on_busy must copy the path if
        // it wants to keep it.
        busy_wait wait{nullptr, 0, waited_ms};
        describe_wait(self->watch_, path, wait.record);
        wait.path = path.c_str();
        return self->options_.on_busy(self->options_.busy_context, wait);
    }

    // A reference, so the options must outlive the operation: the caller's own during Board::open,
    // the handle's copy in the other methods.
    const board_options& options_;
    toolkit_error_handler handler_before_;
    wait_watch* watch_before_;
    wait_watch watch_{};
};

failure_info failure_of(status s, std::string message, int os_errno = 0, std::string path = {}) {
    failure_info info;
    info.status = s;
    info.message = std::move(message);
    info.os_errno = os_errno;
    info.path = std::move(path);
    return info;
}

failure_info not_open_failure() { return failure_of(status::not_open, "The board is not open"); }

// Closes each listed instance without asking whether it is open, so it serves a start-up that
// stopped halfway as well as Board::close.
void close_host_files() {
#define KX_CLOSE_STARTED(type, instance, name, step) instance.close();
#define KX_CLOSE_OTHER(type, instance) instance.close();
    KXBOARD_HOST_FILES(KX_CLOSE_STARTED, KX_CLOSE_OTHER)
#undef KX_CLOSE_STARTED
#undef KX_CLOSE_OTHER
}

// A DOS path as given (one with a backslash or a drive letter), or the DOS
// path of a host path; empty when it has none.
std::string dos_dir(const char* given) {
    // "C:\BBS" and "C:" are taken as DOS paths and returned unchanged, while "/srv/bbs" is
    // translated. The test for an empty string comes before given[1] is read. A host path with a
    // backslash in its name counts as DOS.
    const bool dos = std::strchr(given, '\\') != nullptr ||
                     (given[0] != '\0' && given[1] == ':' &&
                      ((given[0] >= 'A' && given[0] <= 'Z') || (given[0] >= 'a' && given[0] <= 'z')));
    if (dos) return given;
    char out[4096];
    return dos::dos_path_of(given, out, sizeof out) ? std::string(out) : std::string();
}

// Whether the file under SYSPATH exists; a failure to tell is reported.
bool board_file_there(const char* name) { return file_exists(joined_path(SYSPATH, name).c_str()) == 1; }

}  // namespace

// The order matters: paths are set first, since later steps build file names from SYSPATH; then
// the ownership check, before anything is opened or made; then the presence check or the default
// record; then start-up. The handle is made only after these have gone through.
Result<Board> Board::open(const char* system_dir, const board_options& options) {
    if (g_board_open) return failure_of(status::not_open, std::string("A board is open already in this process"));
    const std::string dir = dos_dir(system_dir);
    const std::string node_dir = options.node_dir != nullptr ? dos_dir(options.node_dir) : std::string();
    if (dir.empty() || !set_syspath(dir.c_str()) || (options.node_dir != nullptr && (node_dir.empty() || !set_nodepath(node_dir.c_str()))))
        return failure_of(status::not_found, std::string("Path too long: ") + system_dir, ENAMETOOLONG);
    // Without a node directory NODEPATH is emptied, so that one set for an earlier board in this
    // process does not carry over.
    if (options.node_dir == nullptr && !set_nodepath("")) return failure_of(status::io, "Unable to set NODEPATH");
    // The board's directories, held from here, are let go of again unless
    // the board opens: the next open finds its own afresh.
    struct held_unless_opened {
        // The guard is declared before the operation, so on a failed open it is destroyed after
        // it: the error handler and wait watch are put back first, then the directories are
        // released.
        bool opened = false;
        ~held_unless_opened() {
            if (!opened) dos::release_directories();
        }
    } held;
    // A library does not change the identity of the process that uses it:
    // run as root, it refuses a board that is another account's (or one
    // others can change), before it opens or makes anything there.
    std::string refusal;
    if (owner_refusal(&refusal))
        return failure_of(status::permission, "Refused as root: " + refusal, EPERM, host_name(dir.c_str()));
    operation op(options);
    // A board is a directory with SYSDAT1.DAT and a user base; without
    // create_missing nothing is made where they are missing.
    if (!options.create_missing || options.read_only) {
        for (const char* name : {board_file::kSysdat1, board_file::kUsers}) {
            if (board_file_there(name)) continue;
            // board_file_there says false both for a missing file and for one it could not look
            // up. A report marks the second case, which must not be passed off as not_found.
            if (op.failed()) return op.failure();
            const std::string path = host_name(joined_path(SYSPATH, name).c_str());
            return failure_of(status::not_found, failure_text(kUnableToOpen, path) + " (" + std::strerror(ENOENT) + ")",
                              ENOENT, path);
        }
    }
    // A new board's system record: the host's defaults, written only where
    // there is no SYSDAT1.DAT yet.
    if (options.create_missing && !options.read_only) {
        // The return value is dropped because a failure shows in op.failed(), asked once the file
        // has been closed again.
        static_cast<void>(sysdat1.create_default());
        sysdat1.close();
        if (op.failed()) return op.failure();
    }
    const bool started = options.read_only ? toolkit_startup_read_only() : toolkit_startup();
    if (!started || op.failed()) {
        // Start-up may have opened some files before it stopped. A report it made outlasts this
        // closing, as keep_report holds on to the first.
        close_host_files();
        if (op.failed()) return op.failure();
        return failure_of(status::corrupt, "Start-up did not complete: " + host_name(SYSPATH));
    }
    Board board;
    board.open_ = true;
    // on_busy and busy_context are copied as they are and used by later calls, so both must stay
    // valid until the board is closed.
    board.options_ = options;
    board.options_.node_dir = nullptr;  // not kept: the caller's text may not outlive the call
    board.host_dir_ = host_name(dir.c_str());
    // bbs_name is a fixed-size field that may be full with no terminating zero, so the length is
    // bounded by the field's size.
    g_board_name.assign(sysdat1.record.bbs_name, strnlen(sysdat1.record.bbs_name, sizeof sysdat1.record.bbs_name));
    g_board_open = true;
    held.opened = true;
    // The move leaves the local board with open_ false. Its destructor then does nothing;
    // otherwise it would close the files the caller has just been given.
    return Result<Board>(std::move(board));
}

// The files are global and stay where they are; what moves is open_, the duty to close them.
// Clearing it in the source keeps them from being closed twice.
Board::Board(Board&& other) noexcept
    : open_(std::exchange(other.open_, false)), options_(other.options_), host_dir_(std::move(other.host_dir_)) {}

// Closes this board first. As one board at most is open in the process, that does not touch the
// files of other: if other is open, this one is not and close() returns at once.
Board& Board::operator=(Board&& other) noexcept {
    if (this != &other) {
        close();
        open_ = std::exchange(other.open_, false);
        options_ = other.options_;
        host_dir_ = std::move(other.host_dir_);
    }
    return *this;
}

Board::~Board() { close(); }

// May be called repeatedly: open_ goes false first and later calls return at once. The
// process-wide flag is cleared last, after files and directories have been let go.
void Board::close() {
    if (!open_) return;
    open_ = false;
    close_host_files();
    dos::release_directories();  // the next board's are found afresh
    g_board_open = false;
}

std::string Board::name() const { return open_ ? g_board_name : std::string(); }

int Board::conferences() const { return open_ ? mconf_count : 0; }

// ---------------------------------------------------------------- users

Result<std::int32_t> Board::user_count() {
    if (!open_) return not_open_failure();
    operation op(options_);
    const std::int32_t count = kxboard::users.records();
    if (op.failed()) return op.failure();
    return count;
}

// Numbers run from 1 to the record count, and the count is read afresh for each call since other
// processes may add users.
Result<USERSDATA> Board::user(std::int32_t number) {
    if (!open_) return not_open_failure();
    operation op(options_);
    const std::int32_t count = kxboard::users.records();
    if (op.failed()) return op.failure();
    if (number < 1 || number > count)
        return failure_of(status::not_found, "No user " + std::to_string(number) + " in " + host_name(kxboard::users.path));
    if (!kxboard::users.read(number) || op.failed()) return op.failure();
    // Copied out of the shared record buffer, so later reads do not change what the caller holds.
    return kxboard::users.record;
}

// out must have room for count records. The result is the number actually read, which is smaller
// near the end of the file.
Result<std::int32_t> Board::read_users(std::int32_t first, std::int32_t count, USERSDATA* out) {
    if (!open_) return not_open_failure();
    operation op(options_);
    const std::int32_t records = kxboard::users.records();
    if (op.failed()) return op.failure();
    if (first < 1) return failure_of(status::not_found, "User numbers count from 1");
    // With 100 records, first 98 and count 10, this leaves 100 - 98 + 1 = 3. A first of 101 leaves
    // 0, which is answered as "none read" and not as a failure, so a caller can page through until
    // it gets 0.
    if (count > records - first + 1) count = records - first + 1;
    if (count <= 0) return 0;
    // One transfer under a shared lock on exactly their bytes; while a node
    // keeps that from us past a brief wait, each record under its own lock.
    if (hold_records_shared(kxboard::users.stream, out, sizeof(USERSDATA), first, count)) {
        // The call above has filled out and still holds the lock; it must be let go here or nodes
        // that want to write these records would be kept waiting.
        unlock_records(kxboard::users.stream, sizeof(USERSDATA), first, count);
        return count;
    }
    // Records are locked one at a time here, so another node may change a later one between two
    // reads: each is whole, but together they need not show one moment. After a failure, out may
    // hold the records read so far.
    for (std::int32_t i = 0; i < count; ++i) {
        if (!kxboard::users.read(first + i) || op.failed()) return op.failure();
        out[i] = kxboard::users.record;
    }
    return count;
}

// The user index is asked before the alias index, so a name present in both gives the user index's
// number. It makes its own operation, so a method that needs it must call it before making one.
Result<std::int32_t> Board::find_user(const char* name) {
    if (!open_) return not_open_failure();
    operation op(options_);
    for (USERS_IDX* index : {&usersidx, &aliasidx}) {
        if (index->is_open != 1) continue;
        const std::int32_t slot = index->find(name);
        if (op.failed()) return op.failure();
        // find leaves the matching entry in index->record, and slot 0 means no match. The slot is
        // a place in the index; the user's number comes from the entry.
        if (slot != 0) return std::int32_t{index->record.number.get()};
    }
    // Tells a board with neither index open from one where the name is simply absent; only the
    // first carries ENOENT.
    if (usersidx.is_open != 1 && aliasidx.is_open != 1)
        return failure_of(status::not_found, "No name index: " + host_name(joined_path(SYSPATH, board_file::kUsersIdx).c_str()),
                          ENOENT);
    return failure_of(status::not_found, std::string("No user named ") + name);
}

// change gets the record in place and returns whether it altered it; a false return means nothing
// is to be written. It is a plain function with a context pointer, so a caller passes its state
// through that.
Result<update_outcome> Board::update_user_with(std::int32_t number, bool (*change)(USERSDATA&, void*),
                                               void* context) {
    if (!open_) return not_open_failure();
    if (options_.read_only) return failure_of(status::permission, "The board is open for reading only", EROFS);
    operation op(options_);
    const std::int32_t count = kxboard::users.records();
    if (op.failed()) return op.failure();
    if (number < 1 || number > count)
        return failure_of(status::not_found, "No user " + std::to_string(number) + " in " + host_name(kxboard::users.path));
    bool changed = false;
    // update returns false both when the callback declined and when the write failed. The changed
    // flag, set inside the callback, separates the two afterwards.
    const bool written = kxboard::users.update(number, [&](USERSDATA& record) {
        if (!change(record, context)) return false;
        // Comes after the callback, so that it works on the record as it will be written.
        prepare_user_record(record);
        return changed = true;
    });
    if (op.failed() || (changed && !written)) return op.failure();
    return written ? update_outcome::written : update_outcome::unchanged;
}

// ---------------------------------------------------------------- changes

namespace {

// The board handle's side of the change engine: no screen, no stops of
// its own (a wait is bounded by the handle's operation), and a dry undo
// that tells what its log's open would find.
class board_hooks final : public change_hooks {
public:
    // Hooks given by the caller are referred to, not copied, and must outlive this object. With
    // none given, inner_ refers to the member none_, so the forwarding methods need no null test.
    explicit board_hooks(change_hooks* inner) : inner_(inner != nullptr ? *inner : none_) {}
    void started() override { inner_.started(); }
    void step() override { inner_.step(); }
    int stop_signal() override { return inner_.stop_signal(); }
    void say(const std::string& text) override { inner_.say(text); }
    void say_error(const std::string& text) override { inner_.say_error(text); }
    void ending() override { inner_.ending(); }
    void stopped(const std::string& line) override { inner_.stopped(line); }
    bool take_board(const std::string& system_path, long run_number, std::int16_t from, std::int16_t to) override {
        return inner_.take_board(system_path, run_number, from, to);
    }
    // A dry undo asks undo_log_usable first, and an unusable log ends it before the inner hook is
    // called. A real undo goes straight to the inner hook.
    bool prepare_undo(bool dry) override { return (!dry || undo_log_usable()) && inner_.prepare_undo(dry); }
    void user_base_opened(dos::Stream* stream, const std::string& path) override {
        inner_.user_base_opened(stream, path);
    }

private:
    change_hooks none_;
    change_hooks& inner_;
};

// Stands in where a dry change comes without a listing, since list_change takes a reference.
class no_listing final : public change_listing {
public:
    void listed(std::int32_t, const USERSDATA&, const USERSDATA&) override {}
};

// The engine keeps the handle's user base open while it runs.
struct user_base_kept {
    // Tied to a scope so that the setting is taken back on early returns as well.
    user_base_kept() { keep_user_base_open(true); }
    ~user_base_kept() { keep_user_base_open(false); }
    user_base_kept(const user_base_kept&) = delete;
    user_base_kept& operator=(const user_base_kept&) = delete;
};

// A run's or an undo's end as a result: ok once it went through, else its
// message sorted into a status.
Result<change_result> change_outcome(const change_result& result, const operation& op) {
    // An exit status of 0 is taken as success, so callers ask op.failed() before they come here.
    // After that a report sorted by the operation is preferred to the engine's text, being more
    // exact.
    if (result.exit_status == 0) return result;
    if (op.failed()) return op.failure();
    std::string message = result.message;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    if (result.signal != 0) return failure_of(status::cancelled, message, EINTR);
    if (result.exit_status < 0) return failure_of(status::io, message.empty() ? "The report was not written whole" : message);
    // From here the status hangs on the engine's wording: "is in use by another" anywhere in the
    // message means busy, and "No run" at its very start means not_found. Rewording those messages
    // would turn both into plain io.
    if (message.find(" is in use by another ") != std::string::npos) return failure_of(status::busy, message, EAGAIN);
    if (message.find("No run") == 0) return failure_of(status::not_found, message, ENOENT);
    return failure_of(status::io, message.empty() ? std::string("The change did not go through") : message);
}

// A one-record edit as a rule: the edit judged on a copy selects.
class one_record_edit final : public change_rule {
public:
    // The edit function runs at least twice for a record that is changed: in selects on a copy,
    // then in edit on the record itself. It should therefore give the same answer each time and
    // not count or accumulate through context.
    one_record_edit(bool (*edit)(USERSDATA&, void*), void* context, std::int32_t number)
        : edit_(edit), context_(context), number_(number) {}
    bool selects(const USERSDATA& user) const override {
        USERSDATA copy = user;
        return edit_(copy, context_);
    }
    // The return value is dropped: selects has already judged the edit worth making.
    void edit(USERSDATA& user) const override { static_cast<void>(edit_(user, context_)); }
    std::string description() const override { return "user " + std::to_string(number_); }

private:
    bool (*edit_)(USERSDATA&, void*);
    void* context_;
    std::int32_t number_;
};

}  // namespace

Result<change_result> Board::change(const change_rule& rule, bool dry, change_listing* listing,
                                    change_hooks* caller_hooks) {
    if (!open_) return not_open_failure();
    // A dry change writes no user records, so it is allowed on a board opened for reading only.
    if (!dry && options_.read_only) return failure_of(status::permission, "The board is open for reading only", EROFS);
    operation op(options_);
    board_hooks hooks(caller_hooks);
    no_listing none;
    // Made after the operation and so destroyed before it: the user base setting is taken back
    // while failures still go to keep_report.
    const user_base_kept kept;
    const change_result result = dry ? list_change(rule, listing != nullptr ? *listing : none, hooks)
                                     : run_change(rule, board_place(), hooks);
    // Asked even when the engine calls its run a success, so that a reported failure is not lost
    // behind exit status 0.
    if (op.failed()) return op.failure();
    return change_outcome(result, op);
}

Result<change_result> Board::undo(long run, bool dry, change_hooks* caller_hooks) {
    if (!open_) return not_open_failure();
    if (!dry && options_.read_only) return failure_of(status::permission, "The board is open for reading only", EROFS);
    // Negative numbers are refused here; 0 is passed on to undo_change with the rest.
    if (run < 0) return failure_of(status::not_found, "No run " + std::to_string(run), EINVAL);
    operation op(options_);
    board_hooks hooks(caller_hooks);
    const user_base_kept kept;
    const change_result result = undo_change(board_place(), dry, run, hooks);
    if (op.failed()) return op.failure();
    return change_outcome(result, op);
}

Result<update_outcome> Board::change_user_with(std::int32_t number, bool (*edit)(USERSDATA&, void*), void* context) {
    if (!open_) return not_open_failure();
    if (options_.read_only) return failure_of(status::permission, "The board is open for reading only", EROFS);
    std::int32_t count = 0;
    {
        // The inner block ends this operation before the next begins. The run then starts with an
        // empty report and a full busy_timeout, not with what the count left over.
        operation op(options_);
        count = kxboard::users.records();
        if (op.failed()) return op.failure();
    }
    if (number < 1 || number > count)
        return failure_of(status::not_found, "No user " + std::to_string(number) + " in " + host_name(kxboard::users.path));
    operation op(options_);
    board_hooks hooks(nullptr);
    const user_base_kept kept;
    const one_record_edit rule(edit, context, number);
    // The range holds a single number, so the rule is put to this one user; selects itself does
    // not look at the number.
    const change_result result = run_change(rule, board_place(), hooks, change_range{number, number});
    if (op.failed()) return op.failure();
    const Result<change_result> outcome = change_outcome(result, op);
    if (!outcome) return outcome.failure();
    // When the edit declines the copy, the run goes through with 0 records changed, which is
    // reported as unchanged.
    return outcome->changed > 0 ? update_outcome::written : update_outcome::unchanged;
}

// ---------------------------------------------------------------- name index

namespace {

USERS_IDX& index_of(name_index index) { return index == name_index::aliases ? aliasidx : usersidx; }

const char* index_file_name(name_index index) {
    return index == name_index::aliases ? board_file::kAliasIdx : board_file::kUsersIdx;
}

// Why the name cannot be an entry's; status ok when it can.
failure_info unstorable(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length == 0) return failure_of(status::not_found, "An empty name is no name for the index", EINVAL);
    // A name of exactly kMaxIndexName characters still fits.
    if (length > kMaxIndexName)
        return failure_of(status::not_found,
                          "A name of " + std::to_string(length) + " characters is longer than the index holds (" +
                              std::to_string(kMaxIndexName) + "): " + name,
                          ENAMETOOLONG);
    return {};
}

failure_info held_by_other(const char* name, std::int32_t number, name_index index) {
    const std::string path = host_name(joined_path(SYSPATH, index_file_name(index)).c_str());
    return failure_of(status::permission,
                      std::string("The name index holds ") + name + " for user " + std::to_string(number) +
                          " already: " + path,
                      EEXIST, path);
}

// An add that found no free slot in the whole table.
failure_info index_full(name_index index) {
    const std::string path = host_name(joined_path(SYSPATH, index_file_name(index)).c_str());
    return failure_of(status::no_space, "The name index has no free slot: " + path, ENOSPC, path);
}

// The index open for a change, or why it cannot be changed.
failure_info changeable_index(bool open, bool read_only, name_index index) {
    // Openness is judged first, since the index instances belong to an open board. An index that
    // is not open is refused, never created here.
    if (!open) return not_open_failure();
    if (read_only) return failure_of(status::permission, "The board is open for reading only", EROFS);
    if (index_of(index).is_open != 1) {
        const std::string path = host_name(joined_path(SYSPATH, index_file_name(index)).c_str());
        return failure_of(status::not_found, "No name index: " + path, ENOENT, path);
    }
    return {};
}

}  // namespace

Result<update_outcome> Board::index_add(const char* name, std::int32_t number, name_index index) {
    failure_info refused = changeable_index(open_, options_.read_only, index);
    // Each check runs only if the one before passed, so a closed board is told as such before any
    // fault in the name.
    if (refused.status == status::ok) refused = unstorable(name);
    if (refused.status != status::ok) return refused;
    USERS_IDX& file = index_of(index);
    operation op(options_);
    const std::int32_t count = kxboard::users.records();
    if (op.failed()) return op.failure();
    if (number < 1 || number > count)
        return failure_of(status::not_found, "No user " + std::to_string(number) + " in " + host_name(kxboard::users.path));
    // A user may exist and still not fit the index: 65535 is accepted, 65536 is refused instead of
    // being cut to 16 bits, which would make it 0.
    if (number > 0xFFFF)
        return failure_of(status::not_found,
                          "User " + std::to_string(number) + " is beyond the numbers a name index holds (65535)",
                          EOVERFLOW);
    // Adding the same pair again is harmless and gives unchanged; the same name for another user
    // is refused, so one name does not lead to two numbers.
    if (file.find(name) != 0) {
        const std::int32_t holder = file.record.number.get();
        if (holder == number) return update_outcome::unchanged;
        return held_by_other(name, holder, index);
    }
    // find returns 0 on a failed read too. Going on without this test could add a second entry for
    // a name that is already there.
    if (op.failed()) return op.failure();
    if (file.add(name, number) == 0) return op.failed() ? op.failure() : index_full(index);
    if (op.failed()) return op.failure();
    return update_outcome::written;
}

Result<std::int32_t> Board::index_rename(const char* old_name, const char* new_name, name_index index) {
    failure_info refused = changeable_index(open_, options_.read_only, index);
    if (refused.status == status::ok) refused = unstorable(new_name);
    if (refused.status != status::ok) return refused;
    USERS_IDX& file = index_of(index);
    operation op(options_);
    const std::string path = host_name(joined_path(SYSPATH, index_file_name(index)).c_str());
    if (file.find(old_name) == 0) {
        if (op.failed()) return op.failure();
        return failure_of(status::not_found, std::string("No ") + old_name + " in " + path);
    }
    // Taken now because the next find overwrites file.record.
    const std::int32_t number = file.record.number.get();
    // The new name may be the old one in another letter case: its entry is
    // the one renamed.
    if (file.find(new_name) != 0 && file.record.number.get() != number)
        return held_by_other(new_name, file.record.number.get(), index);
    // The search for the new name may have failed instead of finding nothing; renaming on such an
    // answer could duplicate a name.
    if (op.failed()) return op.failure();
    // A 0 here has three possible causes, sorted out below: a reported failure, no room for the
    // new entry, or an old entry that has gone since it was found. Looking the old name up again
    // separates the last two.
    if (file.rename(old_name, new_name) == 0) {
        if (op.failed()) return op.failure();
        // The old entry still there: the new one found no free slot.
        if (file.find(old_name) != 0 && !op.failed()) return index_full(index);
        if (op.failed()) return op.failure();
        // Another process removed or renamed it meanwhile.
        return failure_of(status::not_found, std::string("No ") + old_name + " in " + path);
    }
    if (op.failed()) return op.failure();
    return number;
}

// The name is not checked for length or emptiness, since nothing is stored. The number returned is
// read from file.record after the removal, so it relies on remove leaving the entry there.
Result<std::int32_t> Board::index_remove(const char* name, name_index index) {
    const failure_info refused = changeable_index(open_, options_.read_only, index);
    if (refused.status != status::ok) return refused;
    USERS_IDX& file = index_of(index);
    operation op(options_);
    if (file.remove(name) == 0) {
        if (op.failed()) return op.failure();
        return failure_of(status::not_found,
                          std::string("No ") + name + " in " + host_name(joined_path(SYSPATH, index_file_name(index)).c_str()));
    }
    if (op.failed()) return op.failure();
    return std::int32_t{file.record.number.get()};
}

// ---------------------------------------------------------------- counters

namespace {

failure_info no_conference(int conference) {
    return failure_of(status::not_found, "No conference " + std::to_string(conference) + " (the board has " +
                                             std::to_string(mconf_count) + ")");
}

}  // namespace

Result<void> Board::count_message(const char* from, const char* to, int conference) {
    if (!open_) return not_open_failure();
    if (options_.read_only) return failure_of(status::permission, "The board is open for reading only", EROFS);
    if (conference < 1 || conference > mconf_count) return no_conference(conference);
    // Both names are looked up before either is counted, so an unknown sender does not leave the
    // receiver's counter raised alone. A null or empty name is skipped.
    for (const char* name : {to, from}) {
        if (name == nullptr || name[0] == '\0') continue;
        const Result<std::int32_t> found = find_user(name);
        if (!found) return found.failure();
    }
    operation op(options_);
    // Qualified, as the plain name would mean this member function. The cast follows the check
    // against mconf_count above.
    kxboard::count_message(from != nullptr ? from : "", to, static_cast<std::int16_t>(conference));
    if (op.failed()) return op.failure();
    return {};
}

Result<std::int32_t> Board::message_count(const char* name, int conference) {
    if (!open_) return not_open_failure();
    if (conference < 1 || conference > mconf_count) return no_conference(conference);
    const Result<std::int32_t> found = find_user(name);
    if (!found) return found.failure();
    operation op(options_);
    const std::int16_t count = kxboard::message_count(name, static_cast<std::int16_t>(conference));
    // A negative count is a failure even when nothing was reported; failure() then answers with
    // status io.
    if (count < 0 || op.failed()) return op.failure();
    return std::int32_t{count};
}

// ---------------------------------------------------------------- message headers

Result<std::int32_t> Board::find_message(int conference, std::int32_t number, MHDRDATA* header) {
    if (!open_) return not_open_failure();
    if (conference < 1 || conference > mconf_count) return no_conference(conference);
    operation op(options_);
    const std::string path = joined_path(SYSPATH, message_file_name(static_cast<std::int16_t>(conference), "HDR").c_str());
    // Checked before opening, so that a conference without a header file is answered with
    // not_found and nothing is made for it.
    if (!board_file_there(message_file_name(static_cast<std::int16_t>(conference), "HDR").c_str())) {
        if (op.failed()) return op.failure();
        return failure_of(status::not_found, "No message headers: " + host_name(path.c_str()), ENOENT);
    }
    if (options_.read_only) mhdr.open_read_only(path.c_str());
    else mhdr.open(path.c_str());
    // -1 covers a file that did not open; the search also answers below 0 when the number is
    // absent. The op.failed() test after the close keeps the first from being told as a missing
    // message.
    const std::int32_t record = mhdr.is_open == 1 ? kxboard::find_message(mhdr, number) : -1;
    // Copied before the close, and the file is closed before any result is judged, so no return
    // below leaves it open.
    const MHDRDATA found = mhdr.record;
    mhdr.close();
    if (op.failed()) return op.failure();
    if (record < 0)
        return failure_of(status::not_found, "No message " + std::to_string(number) + " in " + host_name(path.c_str()));
    // Written on success only, so a caller's header is untouched by a failure; null means the
    // caller wants just the record number.
    if (header != nullptr) *header = found;
    return record;
}

// ---------------------------------------------------------------- who's on

namespace {

// WHOSON.DAT open, for update unless the board is read-only; a missing one
// is not_found, never created.
bool open_whoson(bool read_only, failure_info& failure) {
    // The file stays open between calls and is used again. One that is open read-only does for
    // reading but not for an update, which goes on to open it for writing.
    if (whoson.is_open == 1 && (read_only || !whoson.read_only)) return true;
    const std::string path = joined_path(SYSPATH, "MWORK\\WHOSON.DAT");
    if (!board_file_there("MWORK\\WHOSON.DAT")) {
        failure = failure_of(status::not_found, "No who's-on file: " + host_name(path.c_str()), ENOENT);
        return false;
    }
    if (read_only) whoson.open_read_only(path.c_str());
    else whoson.open(path.c_str());
    return whoson.is_open == 1;
}

// WHOSON.DAT open (for update unless read_only) and count its number of
// node records: status ok, or why not.
failure_info open_node_records(const operation& op, bool read_only, std::int32_t& count) {
    failure_info missing;
    if (!open_whoson(read_only, missing)) return op.failed() ? op.failure() : missing;
    count = whoson.records();
    if (op.failed()) return op.failure();
    return {};
}

// WHOSON.DAT open (for update unless read_only) and node one of its
// records: status ok, or why not.
failure_info open_node_queue(const operation& op, bool read_only, int node) {
    std::int32_t count = 0;
    if (failure_info why = open_node_records(op, read_only, count); why.status != status::ok) return why;
    // Nodes are numbered from 1, one record each: with a count of 4, nodes 1 to 4 are accepted.
    if (node < 1 || node > count) return failure_of(status::not_found, "No node " + std::to_string(node) + " in " + host_name(whoson.path));
    return {};
}

}  // namespace

Result<std::int32_t> Board::nodes() {
    if (!open_) return not_open_failure();
    operation op(options_);
    std::int32_t count = 0;
    if (failure_info why = open_node_records(op, options_.read_only, count); why.status != status::ok) return why;
    return count;
}

Result<queued> Board::page(int node, const char* text) {
    if (!open_) return not_open_failure();
    if (options_.read_only) return failure_of(status::permission, "The board is open for reading only", EROFS);
    operation op(options_);
    if (failure_info why = open_node_queue(op, false, node); why.status != status::ok) return why;
    const int stored = whoson_puts(whoson, static_cast<std::int16_t>(node), text);
    if (op.failed()) return op.failure();
    // The second number is what did not fit: a text of 20 bytes of which 15 were stored gives 15
    // and 5. A partly stored text is thus a success, and the caller decides about the rest.
    return queued{stored, static_cast<int>(std::strlen(text)) - stored};
}

// Taking empties the queue and so writes to the file, which is why a read-only board refuses it
// while has_data is allowed.
Result<std::string> Board::take(int node, std::string* partial) {
    if (!open_) return not_open_failure();
    if (options_.read_only) return failure_of(status::permission, "The board is open for reading only", EROFS);
    operation op(options_);
    if (failure_info why = open_node_queue(op, false, node); why.status != status::ok) return why;
    // In rounds of whoson_gets (each one lock, up to a line end) until the
    // queue is empty; bytes put meanwhile beyond a ring's worth stay for the
    // next take.
    constexpr int kRingHolds = 1023;
    std::string taken;
    char line[kRingHolds + 1];
    // Tested before each round, so the last line is still taken whole: with 1000 bytes so far, a
    // line of 60 brings the result to 1060. The limit keeps a busy sender from holding the loop
    // forever.
    while (static_cast<int>(taken.size()) < kRingHolds) {
        const int got = whoson_gets(whoson, static_cast<std::int16_t>(node), line, static_cast<int>(sizeof line));
        if (got <= 0) break;
        taken.append(line, static_cast<std::size_t>(got));
    }
    // Bytes taken before a failure are already gone from the queue, so they must not be dropped.
    // With partial given they go there and the failure is returned; without it they are returned
    // as an ordinary result, and the failure is told only if nothing was taken.
    if (op.failed() && (taken.empty() || partial != nullptr)) {
        if (partial != nullptr) *partial = std::move(taken);
        return op.failure();
    }
    return taken;
}

// Looks without taking, so what is queued stays for a later take.
Result<bool> Board::has_data(int node) {
    if (!open_) return not_open_failure();
    operation op(options_);
    if (failure_info why = open_node_queue(op, options_.read_only, node); why.status != status::ok) return why;
    const bool data = whoson_has_data(whoson, static_cast<std::int16_t>(node)) == 1;
    if (op.failed()) return op.failure();
    return data;
}

}  // namespace kxboard
