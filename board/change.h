// The change engine: the one way any program changes user records in bulk
// (kx_grd10's level change, kx_board's edits, the Python module's), with
// the guarantees kx_grd10 earned: the user base scanned in blocks under a
// shared lock and each block to change turned exclusive in one step, every
// record judged again on the bytes under its lock, a journal line on the
// disk before each write, a dated report in the log, and an exact undo
// that keeps what a node changed since.
//
// A change is a change_rule: a selection, judged on the record as its
// block was read and again under the record's exclusive lock, and an edit
// of the record buffer, after which the engine applies the host's write
// preparation (prepare_user_record), as every writer must. Where the run
// keeps its journal and its log is a change_place; what is the program's
// own (its screen, its stops, its messages) comes in through change_hooks.
//
// Nothing here ends the program or throws: each call returns what became
// of it, with the status kx_grd10 ends with and the message it prints.
//
// Threads: call the library from one thread at a time. Its state (the
// host file set, the open journal and log) is one for the whole process.
#pragma once

#include <cstdint>
#include <string>

#include <kxboard/records/users.h>

namespace kxboard {

namespace dos {
class Stream;
}  // namespace dos

// ---------------------------------------------------------------- the rule

// What a run changes. Both calls are made per record, inside the scan:
// they must be cheap, allocate nothing and not fail.
class change_rule {
public:
    virtual ~change_rule() = default;
    // Whether the record is one to change. Asked of the record as read
    // under its block's shared lock, and again under its exclusive lock:
    // a record a node changed in between is judged on what it is then.
    virtual bool selects(const USERSDATA& user) const = 0;
    // Changes the buffer of a selected record; the engine prepares the
    // record for writing after it.
    virtual void edit(USERSDATA& user) const = 0;
    // A short text of what the edit does, for the journal's run line and
    // an undo's heading: the engine writes "change TEXT" there (a level
    // change's line says "from 10 to 20", as every journal has had it).
    virtual std::string description() const = 0;
    // The same two calls with the record's number (from 1), which the
    // engine makes: a rule that judges or edits by the number as well (a
    // list of users, a restore from an export) overrides these.
    virtual bool selects_at(std::int32_t n, const USERSDATA& user) const {
        (void)n;
        return selects(user);
    }
    virtual void edit_at(std::int32_t n, USERSDATA& user) const {
        (void)n;
        edit(user);
    }
};

// kx_grd10's change: every user at level `from` gets level `to`.
class level_change final : public change_rule {
public:
    level_change(std::int16_t from, std::int16_t to) : from_(from), to_(to) {}
    bool selects(const USERSDATA& user) const override { return user.security_level == from_; }
    void edit(USERSDATA& user) const override { user.security_level = to_; }
    bool selects_at(std::int32_t, const USERSDATA& user) const override { return selects(user); }
    void edit_at(std::int32_t, USERSDATA& user) const override { edit(user); }
    std::string description() const override;
    std::int16_t from() const { return from_; }
    std::int16_t to() const { return to_; }

private:
    std::int16_t from_, to_;
};

// ---------------------------------------------------------------- the place

// Where a run keeps its journal and its log, and how its messages name them.
struct change_place {
    // The directory both files are in, as a DOS path ending in a backslash
    // ("C:\BBS\"), or "" for the current directory (kx_grd10's run
    // directory). A board's system directory is opened beneath the
    // board's held directory handles, never through a link.
    std::string directory;
    std::string journal_name = "KX_GRD10.UND";  // the undo journal
    std::string log_name = "KX_GRD10.LOG";      // the dated reports
    // Named in "KX_GRD10.UND is in use by another kx_grd10 in this
    // directory": the program whose runs share the journal.
    std::string program = "kx_grd10";

    std::string journal_path() const { return directory + journal_name; }
    std::string log_path() const { return directory + log_name; }
};

// kx_grd10's place: KX_GRD10.UND and KX_GRD10.LOG in the current directory.
change_place tool_place();
// A library caller's place: KX_BOARD.UND and KX_BOARD.LOG in the board's
// system directory (SYSPATH), for kx_board and the Python module.
change_place board_place();

// ---------------------------------------------------------------- the hooks

// What the program that drives a run does around it. Every call has a
// default that does nothing, as a library caller wants.
class change_hooks {
public:
    virtual ~change_hooks() = default;
    // Once the report's heading is written: kx_grd10 shows its banner.
    virtual void started() {}
    // Before each record the scan or the undo visits: a spinner's turn.
    virtual void step() {}
    // A stop asked for (Ctrl-C, SIGTERM, a hang-up): its signal number, or
    // 0. Asked before each record; a run stops between two records.
    virtual int stop_signal() { return 0; }
    // A message for the user, line end included ("Can't write
    // KX_GRD10.UND!\n"): kx_grd10 prints it on standard output, a library
    // caller finds it in the result as well.
    virtual void say(const std::string& text) { (void)text; }
    // The host's reason for a failure, on standard error in kx_grd10.
    virtual void say_error(const std::string& text) { (void)text; }
    // A run's or an undo's end, once its log is closed and before its last
    // message: kx_grd10's note on a run whose two levels are one.
    virtual void ending() {}
    // The line of a run or an undo stopped by a signal ("Stopped by signal
    // 15: 29 of 50 user records visited\n"): said, after kx_grd10 gives
    // its screen back.
    virtual void stopped(const std::string& line) { say(line); }
    // An undo's check of the run's board (its system directory from the
    // run line, its levels) against the board in hand: by default the same
    // directory as SYSPATH, else refused with a message. kx_grd10 reads
    // its configuration here and takes the run's board and levels.
    virtual bool take_board(const std::string& system_path, long run_number, std::int16_t from, std::int16_t to);
    // Before an undo opens the user base (dry: before it reads it): what
    // the program does first (kx_grd10 takes the board owner's rights
    // there). False ends the undo with status 1, having said why.
    virtual bool prepare_undo(bool dry) {
        (void)dry;
        return true;
    }
    // A dry undo opened the user base as stream, for the program's notice
    // of a lock wait on it.
    virtual void user_base_opened(dos::Stream* stream, const std::string& path) {
        (void)stream;
        (void)path;
    }
};

// ---------------------------------------------------------------- results

// What became of a run, an undo or a dry listing.
struct change_result {
    // The status kx_grd10 ends with for it: 0 done, 1 refused or failed
    // before or during the run (message says why), 128 + signal stopped,
    // -1 (255) the log not written whole.
    std::int16_t exit_status = 0;
    std::string message;      // what was said through change_hooks::say, in order
    long run_number = 0;      // the journal's run (0: none was written)
    std::int32_t count = 0;   // records in the user base
    std::int32_t visited = 0; // records gone through
    std::int32_t changed = 0; // records written (restored, for an undo)
    std::int32_t left_alone = 0;  // an undo's records changed since, or gone
    int signal = 0;           // the stop's signal, when stopped
    // The run's log or journal could not be opened (message says which):
    // nothing was changed, nothing is left behind.
    bool files_refused = false;
};

// A dry run's listing: each record the rule selects, as it is and as the
// run would write it (edited and prepared). Nothing is written.
class change_listing {
public:
    virtual ~change_listing() = default;
    virtual void listed(std::int32_t n, const USERSDATA& before, const USERSDATA& after) = 0;
};

// ---------------------------------------------------------------- the calls

// The records a run goes through: first to last (0: the user base's last).
struct change_range {
    std::int32_t first = 1;
    std::int32_t last = 0;
};

// The run: with SYSPATH set and the board started up, the journal and log
// of place opened (unless open_change_files ran), a report cut short made
// whole, every record of range the rule selects changed, journalled and
// reported.
change_result run_change(const change_rule& rule, const change_place& place, change_hooks& hooks,
                         change_range range = {});

// Opens the place's log and journal for a run ahead of it (kx_grd10 does it
// before it takes the rights of the board's owner). exit_status 1, with the
// message, when either cannot be opened; nothing is then left behind. The
// place and hooks stay in use until the run: hooks must live until then.
change_result open_change_files(const change_place& place, change_hooks& hooks);

// Each record the rule selects, read under its block's shared lock as a
// run reads it, handed to listing; nothing is created or written.
change_result list_change(const change_rule& rule, change_listing& listing, change_hooks& hooks);

// Undoes run `run_number` of the place's journal (0: its last run not yet
// undone): each record restored, under its lock, where it is as the run
// left it; one a node changed since is left alone and named. With dry,
// lists what it would do and writes nothing. The run's board is judged by
// change_hooks::take_board first.
change_result undo_change(const change_place& place, bool dry, long run_number, change_hooks& hooks);

}  // namespace kxboard
