// The change engine's undo journal (KX_GRD10.UND for kx_grd10, beside its
// log; KX_BOARD.UND in the board's system directory for kx_board): DOS text, only ever
// appended, each line starting a line of its own. A run that changes
// records writes, before its first change,
//   run 3 2026-12-24 06:40:12 from 10 to 20 in C:\BBS\ (the path as configured)
// and, for each record, under a lock on it and before it is written back
// (the lines of a block's records in one write, journal_block_out),
//   record 17 was 10 now 20 keep <hex> name John Smith
// where <hex> is the record's bytes 458..1023 before the change (the flag
// bits and the reserved tail the write preparation rewrites), trailing
// zero bytes left out ("-" when all are zero). A run whose report is
// whole in the log (its footer written, by the run or by the next start's
// recovery) appends
//   ended 3 2026-12-24 06:40:15
// and an undo that went through every record of run 3 appends
//   undone 3 2026-12-24 06:50:00
// The grammar is in docs/level-change.md. A run or an undo holds the
// journal (a lock on one byte far beyond its end) from its open to its
// close, so that one at a time appends to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <kxboard/board/change.h>
#include <kxboard/platform/dos.h>
#include <kxboard/records/users.h>

namespace kxboard {

// ---------------------------------------------------------------- the place

// The place and the hooks of the run or undo in hand: kx_grd10's place and
// hooks that do nothing until use_change_place() names others. The
// place's journal and log are named with them (their paths for the opens,
// their names in messages).
// The place is copied; the hooks must live while they are in use.
void use_change_place(const change_place& place, change_hooks& hooks);
const change_place& change_place_in_use();
change_hooks& change_hooks_in_use();
// The hooks set by use_change_place (nullptr: none), and set again so.
change_hooks* change_hooks_set();
void use_change_hooks(change_hooks* hooks);

// For a run, an undo or an open: the place and the hooks in use before
// it, in use again after it, so that no hooks of a caller's are left in
// use once the call returns.
class change_place_kept {
public:
    change_place_kept() : place_(change_place_in_use()), hooks_(change_hooks_set()) {}
    ~change_place_kept() {
        if (hooks_ != nullptr) use_change_place(place_, *hooks_);
        else {
            static change_hooks none;
            use_change_place(place_, none);
            use_change_hooks(nullptr);
        }
    }
    change_place_kept(const change_place_kept&) = delete;
    change_place_kept& operator=(const change_place_kept&) = delete;

private:
    change_place place_;
    change_hooks* hooks_;
};
// Hooks that hand every call on to inner, and keep what is said (say and
// stopped) in said: the message of a run's result.
class collecting_hooks final : public change_hooks {
public:
    collecting_hooks(change_hooks& inner, std::string& said);
    void started() override;
    void step() override;
    int stop_signal() override;
    void say(const std::string& text) override;
    void say_error(const std::string& text) override;
    void ending() override;
    void stopped(const std::string& line) override;
    bool take_board(const std::string& system_path, long run_number, std::int16_t from, std::int16_t to) override;
    bool prepare_undo(bool dry) override;
    void user_base_opened(dos::Stream* stream, const std::string& path) override;

private:
    change_hooks& inner_;
    std::string& said_;
};

// open_change_files() with said in use, into result.
void open_change_files(const change_place& place, change_hooks& said, change_result& result);
// The lines that tell a stop: the screen's ("Stopped by signal 15: 29 of
// 50 user records visited\n") and the log's ending ("Stopped by signal 15
// after 29 of 50 user records").
std::string stopped_line(int signal, std::int32_t visited, std::int32_t count);
std::string stop_ending(int signal, std::int32_t visited, std::int32_t count);

// A path for a message: in double quotes, bytes that do not print as \xHH.
std::string quoted_path(const std::string& path);
// Whether two system directories name one board: the same text, or the
// same host directory.
bool same_board(const std::string& a, const std::string& b);
// For a dry undo: whether the place's log, which the undo would append to,
// is missing or a regular file (never a link or a FIFO); says why not.
bool undo_log_usable();

// For a program that holds the user base open (the board handle): a run,
// a dry run or an undo neither opens it again nor closes it.
void keep_user_base_open(bool keep);
bool user_base_kept_open();

// The run line's words between its date and " in " of the run in hand:
// "from 10 to 20" for a level change, "change " and the rule's escaped
// description (escaped_description) for any other.
void use_run_description(const std::string& description);
// The description with a control character, the backslash and the space
// of a " in " as \xNN, so that a run line's first " in " is the one
// before its system directory.
std::string escaped_description(const std::string& text);
// "<program>: <host path of dos_path>: <reason>" and a line end, when the
// host knows the reason for its last failure; "" otherwise.
std::string host_reason_text(const char* dos_path);
// The bytes of a user record that a run may change besides the level.
inline constexpr std::size_t kKeptFrom = offsetof(USERSDATA, flags);
inline constexpr std::size_t kKeptSize = sizeof(USERSDATA) - kKeptFrom;
// The highest record number a user base can hold: its length is 32-bit.
inline constexpr std::int32_t kMaxRecordNumber = 0x7FFFFFFF / static_cast<std::int32_t>(sizeof(USERSDATA));
// The highest run number.
inline constexpr long kMaxRunNumber = 0x7FFFFFFF;
// The byte a run or an undo locks to hold the journal: beyond any length
// the journal reaches, so that no read or write of it meets the lock.
inline constexpr std::uint32_t kJournalHoldOffset = 0xFFFFFFF0u;

// The journal file opened with mode ("a+b" to append and read, "rb" to
// read), never through a symbolic link; every open of the journal goes
// through here.
dos::Stream* open_journal_file(const char* mode);

// ---------------------------------------------------------------- lines

// The whole line of record n about to change from user (as read) to
// new_level, CR LF included.
std::string journal_record_line(std::int32_t n, const USERSDATA& user, std::int16_t new_level);
// The same for a record about to change from before (as read) to after
// (edited and prepared).
std::string journal_record_line(std::int32_t n, const USERSDATA& before, const USERSDATA& after);
// The run's line and the undo's mark, CR LF included.
std::string journal_run_line(long number, const std::string& when, int from, int to, const char* system_path);
// With the words between the date and " in " as they are.
std::string journal_run_line(long number, const std::string& when, const std::string& description,
                             const char* system_path);
std::string journal_undone_line(long number, const std::string& when);
std::string journal_ended_line(long number, const std::string& when);

// A record line as read back. A line cut short (its end lost to a crash or
// a full disk) may lack the end of its kept bytes (kept_whole false) or of
// its name (name_whole false: name is the start of the name).
struct JournalRecord {
    long line = 0;  // its line number in the journal, from 1
    std::int32_t n = 0;
    std::int16_t was = 0, now = 0;
    unsigned char kept[kKeptSize] = {};
    std::size_t kept_known = 0;  // bytes of kept read from the line (the rest zero when kept_whole)
    bool kept_whole = true;
    std::string name;
    bool name_whole = true;
    bool cut = false;  // the line was cut short
    // An edit's "edit" token: the bits the run changed outside the level
    // and the kept bytes' flag bits 10 to 79 and reserved tail (edit_mask),
    // as they were before it (edit_before) and as it left them
    // (edit_after). No bit set: a level change's line.
    bool has_edit = false;
    unsigned char edit_mask[kKeptFrom + 2] = {};
    unsigned char edit_before[kKeptFrom + 2] = {};
    unsigned char edit_after[kKeptFrom + 2] = {};
};

// The bytes of a record an edit token may name: every byte before the
// kept bytes and the first two of them (flag bits 0 to 15; bits 10 to 15
// are the kept bytes', told apart by kEditableMask459).
inline constexpr std::size_t kEditable = kKeptFrom + 2;
// Of byte 459, the bits an edit token names: flag bits 8 and 9.
inline constexpr unsigned char kEditableMask459 = 0x03;
// The level's two bytes, which "was" and "now" hold.
inline constexpr std::size_t kLevelAt = offsetof(USERSDATA, security_level);

// Reads a record line, its line end removed: "" when it is one, else why it
// is not. With as_cut, a line that only begins like a record line is taken
// as far as it goes, when it holds at least the record's number; levels it
// lacks are from and to.
std::string read_record_line(const std::string& line, JournalRecord& record, bool as_cut = false,
                             std::int16_t from = 0, std::int16_t to = 0);

// ---------------------------------------------------------------- a run

// Opens the journal for appending (created when missing), holds it for the
// run and takes the next run number: one more than the journal's last
// run's, read from its end. "" when it did; otherwise the message that
// says why, with *in_use telling a journal another run holds, before any
// record is changed: the host's reason is then to be read at once
// (host_reason_text), and the journal closed (close_journal).
std::string open_change_journal(bool* in_use);

// The line of record n about to change from user (as read) to new_level,
// written out at once; the run's line goes first. A second call for the
// same record (a change tried again) writes nothing. False when the line
// could not be written whole: the record must then not be changed.
bool journal_change(std::int32_t n, const USERSDATA& user, std::int16_t new_level);
bool journal_change(std::int32_t n, const USERSDATA& before, const USERSDATA& after);

// The lines of a block's records about to change, gathered by
// journal_block_add (the run's line first) and written in one write by
// journal_block_out, before the first of them is changed; false when they
// could not be written whole: none of them may then be changed. A line
// whose record is then not written is harmless: an undo passes over a
// record that is still as before the run. journal_change writes nothing for
// a record of the last block whose bytes are still the ones its line holds.
// journal_block_add is false when the record needs no line of its own
// (planned as it is); journal_block_forget drops what was gathered.
bool journal_block_add(std::int32_t n, const USERSDATA& user, std::int16_t new_level);
bool journal_block_add(std::int32_t n, const USERSDATA& before, const USERSDATA& after);
bool journal_block_out();
void journal_block_forget();

// The plan: the lines of the next records the run expects to change, read
// ahead of the scan, gathered by journal_plan_add and written in one write
// and one commit by journal_plan_out, which forgets the plan before (or,
// adding, keeps it: a block of it planned again). A record the scan then
// finds as planned needs no line of its own: its block's write
// (journal_block_add) and journal_change leave it out, so that a run no
// node gets in the way of commits once a plan, not once a block. A record
// is as planned when its bytes are the ones read for the plan, or, for a
// level change, when its line would be the plan's line, word for word (a
// node changed only bytes the line does not hold). journal_plan_add is
// false for a record planned so already, which gets no second line.
// journal_plan_out is false when the write failed.
bool journal_plan_add(std::int32_t n, const USERSDATA& user, std::int16_t new_level);
bool journal_plan_add(std::int32_t n, const USERSDATA& before, const USERSDATA& after);
bool journal_plan_out(bool adding = false);

// Appends "ended N <date> <time>" for the run, when it wrote its run line:
// its report is then whole in the log. False when it could not be written.
bool journal_run_ended();
// The number of the run whose run line this run wrote; 0 when it wrote
// none (it changed nothing).
long journal_run_written();
// The same mark for an earlier run whose report the next start made whole.
bool journal_ended(long number);
// For a run, whose log's last report is whole: when the journal's last
// line is a record line, its run (the last) is marked ended, as a run
// whose report is whole; a journal written before runs were marked has
// none. False when the mark could not be written.
bool journal_end_last_run();
// The journal open for a run or an undo, held; nullptr when none is.
dos::Stream* held_journal();

// Closes the journal; false when any of it failed.
bool close_journal();

// "Can't write KX_GRD10.UND!" through the hooks' say, and through their
// say_error the host's reason for the first journal write or close that
// failed.
void tell_journal_unwritten();

// The next run number of the journal open as stream (one more than its
// last run line's) and whether it ends on a fresh line; false when it
// cannot be read, or holds the highest run number already.
bool read_journal_end(dos::Stream* stream, long& next_run, bool& ends_line);

// ---------------------------------------------------------------- the undo

struct JournalRun {
    long number = 0;  // 0: none
    long line = 0;
    std::int32_t offset = 0;  // of its run line
    std::string when;
    std::int16_t from = 0, to = 0;  // of a level change's line ("from A to B")
    // A general edit's line ("change TEXT"): general, and TEXT as written.
    bool general = false;
    std::string description;
    std::string system_path;
    std::int32_t records = 0;  // its record lines
};

enum class run_found { run, none, unreadable, unopenable };

// Opens the journal for the undo: to append and held ("a+b"), or with
// read_only to read only. Says why and returns nullptr when it cannot.
dos::Stream* open_journal_for_undo(bool read_only);

// Run `number` of the journal open as stream, its last run line of that
// number, when it is not undone and has lines of its own; as
// find_run_to_undo otherwise.
run_found find_named_run(dos::Stream* stream, long number, JournalRun& run, std::string& problem);

// The last run of the journal open as stream that has not been undone and
// has a line after its own (other than undone lines), checked line by line: the run line and every line up
// to the next run's is read whole (or is the run's cut last record line).
// unreadable with "Line N of KX_GRD10.UND cannot be read: ..." in problem.
run_found find_run_to_undo(dos::Stream* stream, JournalRun& run, std::string& problem);

// The journal's last run, when it has record lines and no ended or undone
// line of its own after it: a run that stopped before its end was marked
// (killed, the system gone down, or written before runs were marked).
run_found find_last_open_run(dos::Stream* stream, JournalRun& run, std::string& problem);

// Calls each(record) for the record lines of run, in order.
bool each_record_of(dos::Stream* stream, const JournalRun& run, const std::function<void(const JournalRecord&)>& each);

// Appends "undone N <date> <time>" to the journal the undo opened and
// closes it; false when either failed.
bool journal_undone(dos::Stream* stream, long number);

// The record as it was before the run changed it: the level, flag bits 10
// to 79 and the reserved tail from what is kept, the bits an edit changed
// from its token; every other bit as it is.
void restore_kept(USERSDATA& user, const JournalRecord& record);
// True when the bits the record line's edit changed are as the run left
// them (always, for a line without an edit).
bool holds_edit(const USERSDATA& user, const JournalRecord& record);
// True when the record's name is the journal's (starts with it, for a
// name cut short).
bool same_name(const USERSDATA& user, const JournalRecord& record);

// "YYYY-MM-DD HH:MM:SS", now.
std::string now_text();

}  // namespace kxboard
