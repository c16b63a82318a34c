// kxboard::Board: one board opened by an application, and the operations
// it needs on it, each returning a status instead of reporting to a
// handler. The library never ends the program from here.
//
//     auto board = kxboard::Board::open("/srv/bbs");
//     if (!board) return std::fprintf(stderr, "%s\n", board.message().c_str()), 1;
//     auto user = board->find_user("Night Owl");
//
// The handle drives the library's own state (the host file set of
// board/hostfiles.h, SYSPATH and the counts start-up takes), which is one
// for the whole process: one Board is open at a time, and a program that
// opens one leaves the globals alone while it lives. Programs written in
// the globals' own style (toolkit_startup(), datafile_error) go on working
// as before; they simply do not use a Board.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
//
// Builds as C++17 or later.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <kxboard/board/change.h>
#include <kxboard/records/messages.h>
#include <kxboard/records/users.h>

namespace kxboard {

// What became of an operation. The failures carry the host's errno where
// one exists, and a message naming the file by its host path.
enum class status {
    ok,
    not_found,   // no such board, file, user, record or node
    busy,        // a lock or an open another process kept from us past busy_timeout
    no_space,    // the disk (or the quota) is full
    permission,  // the host refused access
    not_open,    // the board (or the file the call needs) is not open
    corrupt,     // a file's contents cannot be what the board keeps there
    io,          // any other failure of the host
    cancelled,   // on_busy, or a stop asked for (Ctrl-C), ended a wait
};

// "ok", "not_found", ... : the enumerator's own name.
[[nodiscard]] const char* status_name(status s);

// A failure: its status, its message ("Unable to open:
// /srv/bbs/MWORK/USERS.DAT (No such file or directory)"), the host's errno
// (0 when it has none) and the file's host path.
struct failure_info {
    kxboard::status status = kxboard::status::ok;
    std::string message;
    int os_errno = 0;
    std::string path;  // the host path of the file concerned; "" when none
};

// What every Result tells of its failure: status::ok and nothing else when
// there is none.
class result_base {
public:
    [[nodiscard]] kxboard::status status() const { return failure_.status; }
    [[nodiscard]] const std::string& message() const { return failure_.message; }
    [[nodiscard]] int os_errno() const { return failure_.os_errno; }
    [[nodiscard]] const std::string& path() const { return failure_.path; }
    [[nodiscard]] const failure_info& failure() const { return failure_; }

protected:
    result_base() = default;
    explicit result_base(failure_info failure) : failure_(std::move(failure)) {}

    failure_info failure_;
};

// A value of T, or why there is none.
template <typename T>
class Result : public result_base {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts to its result
    Result(failure_info failure) : result_base(std::move(failure)) {}  // NOLINT

    [[nodiscard]] bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }

    // The value; only when ok().
    T& value() & { return *value_; }
    const T& value() const& { return *value_; }
    T&& value() && { return std::move(*value_); }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T& operator*() & { return *value_; }
    const T& operator*() const& { return *value_; }
    // The value, or fallback when there is none.
    template <typename U>
    T value_or(U&& fallback) const& { return value_.has_value() ? *value_ : static_cast<T>(std::forward<U>(fallback)); }

private:
    std::optional<T> value_;
};

// An operation that gives no value: only its status.
template <>
class Result<void> : public result_base {
public:
    Result() = default;
    Result(failure_info failure) : result_base(std::move(failure)) {}  // NOLINT

    [[nodiscard]] bool ok() const { return failure_.status == kxboard::status::ok; }
    explicit operator bool() const { return ok(); }
};

// What a wait is for, as on_busy is told of it: the host path of the file
// and the record (from 1; 0 for a wait on the file's open or on more than
// one record), and the time waited so far in the operation.
struct busy_wait {
    const char* path;
    std::int32_t record;
    unsigned waited_ms;
};
// Called before each pause of a wait for another process; false cancels the
// wait, and the operation ends with status::cancelled.
using busy_handler = bool (*)(void* context, const busy_wait& wait);

struct board_options {
    bool read_only = false;       // opens what exists for reading; creates and writes nothing
    // true: the board's files are made where missing, SYSDAT1.DAT with the
    // host's default record 1, the others empty, as the host's start-up does
    bool create_missing = false;
    unsigned busy_timeout_ms = 60000;  // the longest one operation waits for other processes in all
    busy_handler on_busy = nullptr;
    void* busy_context = nullptr;
    const char* node_dir = nullptr;  // the node directory, for node files; none by default
};

// The outcome of a change that ran: whether it wrote.
enum class update_outcome { written, unchanged };

// A name index: MWORK\USERS.IDX holds the users' names, MWORK\ALIAS.IDX
// their aliases.
enum class name_index { names, aliases };

// What a put into a who's-on queue stored: all of the text, or as much as
// the queue had room for (the rest is for a later put).
struct queued {
    int stored;
    int dropped;
};

class Board {
public:
    // Opens the board whose system directory (the one with SYSDAT1.DAT) is
    // system_dir, a host path or a DOS path ("C:\BBS"): runs start-up on it
    // under options. not_found, with nothing created, when SYSDAT1.DAT or
    // MWORK\USERS.DAT is missing and create_missing is false; not_open when
    // another Board is open in the process.
    [[nodiscard]] static Result<Board> open(const char* system_dir, const board_options& options = {});

    Board(Board&& other) noexcept;
    Board& operator=(Board&& other) noexcept;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;
    ~Board();  // close()

    // Closes every file of the board; an operation afterwards is not_open.
    void close();
    [[nodiscard]] bool is_open() const { return open_; }
    [[nodiscard]] bool read_only() const { return options_.read_only; }
    // The board's name from SYSDAT1.DAT, and its conferences (MCONF.DAT's records).
    [[nodiscard]] std::string name() const;
    [[nodiscard]] int conferences() const;
    // The system directory as a host path.
    [[nodiscard]] const std::string& host_dir() const { return host_dir_; }

    // ------------------------------------------------------------ users
    // The records of USERS.DAT, user numbers 1 to user_count().
    [[nodiscard]] Result<std::int32_t> user_count();
    // User `number`'s record; not_found beyond the last.
    [[nodiscard]] Result<USERSDATA> user(std::int32_t number);
    // Users first to first + count - 1 (fewer at the end of the file) into
    // out, which holds count records: one read under a shared lock on
    // their bytes, or record by record while a node holds some of them.
    // How many were read.
    [[nodiscard]] Result<std::int32_t> read_users(std::int32_t first, std::int32_t count, USERSDATA* out);
    // The number USERS.IDX, or else ALIAS.IDX, holds for the name (a to z
    // in either case); not_found when neither does.
    [[nodiscard]] Result<std::int32_t> find_user(const char* name);
    // Reads user `number`'s record, lets change(record) edit it and writes
    // it back when change returns true, all under one lock on the record,
    // so that a node's change meanwhile is never lost; change can judge the
    // record as it is under the lock. Every user record written gets the
    // host's preparation (flag bits 10 to 79 and the reserved tail cleared).
    // An exception from change leaves, with the lock let go and nothing
    // written.
    template <typename Change>
    [[nodiscard]] Result<update_outcome> update_user(std::int32_t number, Change&& change) {
        using change_type = std::remove_reference_t<Change>;
        return update_user_with(number, [](USERSDATA& record, void* context) -> bool {
            return (*static_cast<change_type*>(context))(record);
        }, &change);
    }

    // ------------------------------------------------------------ changes
    // Runs rule over every user through the change engine
    // (<kxboard/board/change.h>): each record the rule selects changed under
    // its lock, journalled in KX_BOARD.UND and reported in KX_BOARD.LOG in
    // the system directory, so that undo() can revert it. With dry, each
    // such record goes to listing (when given) and nothing is written.
    // A run refused or stopped is a failure whose message is the engine's;
    // a run that ended is ok, with what it did. hooks, when given, are
    // told of the run's steps and asked whether to stop (a stop ends the
    // run between two records, cancelled); the handle says nothing itself.
    [[nodiscard]] Result<change_result> change(const change_rule& rule, bool dry = false,
                                               change_listing* listing = nullptr, change_hooks* hooks = nullptr);
    // Undoes run `run` of KX_BOARD.UND (0: the last not yet undone), as
    // kx_grd10 --undo does: each record restored where it is as the run
    // left it, a node's later change kept; a run of another board is
    // refused. With dry, nothing is written. hooks as for change().
    [[nodiscard]] Result<change_result> undo(long run = 0, bool dry = false, change_hooks* hooks = nullptr);
    // One record through the engine: a one-record run. edit(record) is
    // called on the record as read under its lock and returns whether to
    // write it; it is called again on a copy to judge it, so it must give
    // the same answer for the same bytes. Journalled and undoable as any run.
    template <typename Edit>
    [[nodiscard]] Result<update_outcome> change_user(std::int32_t number, Edit&& edit) {
        using edit_type = std::remove_reference_t<Edit>;
        return change_user_with(number, [](USERSDATA& record, void* context) -> bool {
            return (*static_cast<edit_type*>(context))(record);
        }, &edit);
    }

    // ------------------------------------------------------------ name index
    // Each change of an index takes the locks of the slots it reads and
    // writes, one at a time, as the nodes do, and gives up the slots it
    // holds before it waits for one another process holds. A name is 1 to
    // 60 characters (a longer or an empty one: not_found, with ENAMETOOLONG
    // or EINVAL); a to z count as their other case. A missing index is
    // not_found; a read-only board's, permission (EROFS).
    //
    // Adds the name for user `number`, who must be in USERS.DAT and at
    // most 65535 (what an entry holds; not_found otherwise): written, or
    // unchanged when the index holds the name for that user already. A
    // name the index holds for another user is refused: permission, with
    // EEXIST, and nothing written. An index without a free slot is
    // no_space (ENOSPC).
    [[nodiscard]] Result<update_outcome> index_add(const char* name, std::int32_t number,
                                                   name_index index = name_index::names);
    // Gives the entry of old_name the name new_name, its user number kept;
    // the number. The new entry is written before the old one goes, so a
    // failure between the two loses neither. not_found when the index does
    // not hold old_name; new_name held for another user is refused as
    // index_add refuses it.
    [[nodiscard]] Result<std::int32_t> index_rename(const char* old_name, const char* new_name,
                                                    name_index index = name_index::names);
    // Removes the name's entry (the one find_user reads) and moves back the
    // entries behind it that a search would no longer reach; the user
    // number it held. not_found when the index does not hold the name.
    [[nodiscard]] Result<std::int32_t> index_remove(const char* name, name_index index = name_index::names);

    // ------------------------------------------------------------ counters
    // One message from `from` (nullptr or "": none) to `to` in conference
    // 1 to conferences(): to's message count there and from's user counter
    // rise by 1, each under its record's lock. not_found for a name neither
    // index holds, or a conference the board does not have.
    [[nodiscard]] Result<void> count_message(const char* from, const char* to, int conference);
    // The user's message count in the conference; 0 for a counter never
    // raised, also when USERS.SPM is missing.
    [[nodiscard]] Result<std::int32_t> message_count(const char* name, int conference);

    // ------------------------------------------------------------ message headers
    // The record of the header of message `number` in the conference's
    // MWORK\Mnnnn.HDR, and the header into *header when given; not_found
    // when there is none.
    [[nodiscard]] Result<std::int32_t> find_message(int conference, std::int32_t number, MHDRDATA* header = nullptr);

    // ------------------------------------------------------------ who's on
    // The nodes with a queue in MWORK\WHOSON.DAT.
    [[nodiscard]] Result<std::int32_t> nodes();
    // Puts text into node `node`'s queue; a full queue is ok with dropped > 0.
    [[nodiscard]] Result<queued> page(int node, const char* text);
    // Takes every unread byte of the node's queue ("" when it is empty).
    // What was taken before a failure is never lost: with partial, the
    // failure is returned and the bytes taken before it are in *partial;
    // without, those bytes are returned as taken and the failure is met
    // again by the next call.
    [[nodiscard]] Result<std::string> take(int node, std::string* partial = nullptr);
    // Whether the node's queue holds unread bytes; nothing is written.
    [[nodiscard]] Result<bool> has_data(int node);

private:
    Board() = default;
    Result<update_outcome> update_user_with(std::int32_t number, bool (*change)(USERSDATA&, void*), void* context);
    Result<update_outcome> change_user_with(std::int32_t number, bool (*edit)(USERSDATA&, void*), void* context);

    bool open_ = false;
    board_options options_;
    std::string host_dir_;
};

}  // namespace kxboard
