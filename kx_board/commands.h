// kx_board's commands and what they share: whole files read under one
// shared lock, board text as it may be shown, in CSV and in JSON, and
// standard output through one buffer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kxboard/board/change.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/board/name_index.h>
#include <kxboard/board/user_select.h>
#include <kxboard/board/user_scan.h>
#include <kxboard/platform/dos.h>

using namespace kxboard;

// Exit statuses.
inline constexpr int kAllWell = 0;
inline constexpr int kProblems = 1;
inline constexpr int kUsageError = 2;
// The command could not read all it had to (a record that stayed locked,
// a file that could not be opened): what it printed is what it saw.
inline constexpr int kIncomplete = 3;

// The options after COMMAND SYSTEM_DIR.
struct options {
    bool json = false;
    bool csv = false;
    bool dry_run = false;
    bool quiet = false;  // nothing on standard output or error unless something fails or is found
    bool raw = false;    // CSV fields as they are; page text as bytes
    bool level_given = false;
    int level_low = 0, level_high = 0;
    std::int16_t node = 0;
    unsigned watch_seconds = 3;  // nodes --watch
    std::string text;
    // export: the users chosen (ranges of numbers, in order, apart) and
    // the file to write; every user and standard output when not given.
    using number_range = user_number_range;
    std::vector<number_range> users;
    std::string output;
    // set: the users taken (users above is copied into who.users) and
    // what is done to each.
    user_selection who;
    user_edit what;
    // undo: the run to undo; 0 the last one not yet undone.
    long run = 0;
    // restore: the export to read, and what it may do that it would not.
    std::string file;
    bool other_board = false;  // an export of another board
    bool force = false;        // over a user whose name changed since
};

int check_board(const options& given);
int rebuild_index(const options& given);
// What every command does first: a roll-forward that a stopped
// rebuild-index left is written into USERS.IDX, and a line says so.
void finish_stopped_rebuild();
int list_users(const options& given);
int page_node(const options& given);
int take_from_node(const options& given);
int board_nodes(const options& given);
int export_users(const options& given);
int set_users(const options& given);
int undo_set(const options& given);
int restore_users(const options& given);
// kx_board's side of a change run or an undo (set.cpp): a stop asked for,
// the engine's messages on standard output and the host's reasons on
// standard error; and the engine's status as kx_board ends with it.
class board_hooks : public change_hooks {
public:
    int stop_signal() override;
    void say(const std::string& text) override;
    void say_error(const std::string& text) override;
    bool prepare_undo(bool dry) override;
};
int engine_status(const change_result& result);
// A dry run's rows, as change_row() gives them: with the set's edit, its
// clamping said; without (a restore), the other bytes counted.
class listed_rows final : public change_listing {
public:
    explicit listed_rows(const user_edit* edit) : edit_(edit) {}
    void listed(std::int32_t n, const USERSDATA& before, const USERSDATA& after) override;

private:
    const user_edit* edit_;
};
// The engine's dry listing over the user base as start-up opened it (for
// reading only), nothing created or written.
change_result list_read_only(const change_rule& rule, change_listing& listing, change_hooks& hooks);

// A listing's row of what a change does to user n: "      12  Night Owl
// level 10 -> 30, flags 3 -> 3,4"; clamped, that the level was held at
// its end; other_bytes, how many other bytes change (and the name).
std::string change_row(std::int32_t n, const USERSDATA& before, const USERSDATA& after, bool clamped,
                       bool other_bytes);

// Failures the library reported through the handler, counted, and the
// last one's text, the host's path in it, unescaped (for JSON).
extern int g_failures;
extern std::string g_last_failure;

// Every record of an open file, read in one transfer under one region lock
// on all of them (a shared lock on a file open for reading only). False
// after a failure, which is reported.
template <typename T>
bool read_whole(DATAFILE<T>& file, std::vector<T>& records);

// One block of memory for the parts of read_in_parts(), used for one file
// after another: its pages are touched once, by the first part read into
// it, and never zero-filled.
class part_buffer {
public:
    explicit part_buffer(std::size_t bytes) : bytes_(new unsigned char[bytes]), size_(bytes) {}
    void* data() { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<unsigned char[]> bytes_;
    std::size_t size_;
};

// The records of an open file, read as read_whole() reads them, under one
// region lock on all of them, but as many records at a time as buffer
// holds: each part is handed to visit, in record order, with the number of
// its first record. A long file costs no more memory than the buffer.
// records gets how many the file held when it was locked. False after a
// failure, which is reported; the parts before it were handed on. visit
// runs under the lock, so it must not wait for another.
template <typename T>
bool read_in_parts(DATAFILE<T>& file, part_buffer& buffer, std::int32_t& records,
                   const std::function<void(std::int32_t first, const T* part, std::int32_t count)>& visit);

// The bytes of a fixed-length text field, up to its NUL.
std::string field_text(const char* field, std::size_t size);

// Board text (code page 437) as a screen may show it (toolkit/shown.h).
std::string shown(const std::string& text);
// Board text as a CSV field, quoted as RFC 4180 has it: every byte as its
// code page 437 character in UTF-8, control bytes as the code page's
// graphic characters for them (1Bh as U+2190), so that every name has one
// text and none holds a control. Unless raw, a field that a spreadsheet
// would take for a formula (a leading =, +, -, @, tab or CR) gets a
// leading '.
std::string csv_field(const std::string& text, bool raw = false);
// Board text as a JSON string: every byte as its code page 437 character,
// control bytes (and DEL) as \u00NN, a quote and a backslash escaped.
std::string json_string(const std::string& text);
// The same, appended to out.
void add_csv_field(std::string& out, const char* text, std::size_t size, bool raw);
void add_json_string(std::string& out, const char* text, std::size_t size);
// The same written at `at`, which must have room for 7 bytes a byte of
// text and 3 more; the end of what was written.
char* put_csv_field(char* at, const char* text, std::size_t size, bool raw);
char* put_json_string(char* at, const char* text, std::size_t size);
// Text of this program's own (ASCII, or a host path) as a JSON string.
std::string json_text(const std::string& text);

// A DOS path of the board as a message gives it: the host's path, as a
// sysop would paste it, escaped for the screen; the DOS path when the
// host's cannot be had.
std::string path_shown(const char* dos_path);
// The host's path itself, unescaped (for JSON, which escapes it).
std::string host_path(const char* dos_path);
// The board's DOS spelling of the path ("C:\\BBS\\MWORK\\USERS.DAT"), and the
// host's path with it in parentheses after.
std::string dos_name(const char* dos_path);
std::string path_and_dos_name(const char* dos_path);

// The parts of a file a command could not read, each on a line of
// standard error: "could not read record 3 of HOST_PATH (DOS_PATH):
// locked by another process"; unread_text() is that line's text after
// "could not read ".
void tell_unread(const char* dos_path, const scan_result& result);
std::string unread_text(const char* dos_path, const unread_records& part);
// The same with the host's path unescaped, for JSON.
std::string unread_text_as_is(const char* dos_path, const unread_records& part);

// A line on standard output (through the buffer), and one on standard
// error after the program's name (the buffer written out first).
void say(const std::string& line);
void complain(const std::string& line);
// Text on standard output through one buffer, written out when it is
// full, before a line on standard error, and by flush_out().
void out(const std::string& text);
void flush_out();
// The buffer itself, for a command that writes much: out_room(most) gives
// room for up to most bytes (at most kMostOutRoom) at the buffer's end,
// written in place; out_put(end) takes them, up to end, and writes the
// buffer out when it is full.
inline constexpr std::size_t kMostOutRoom = 64 * 1024;
char* out_room(std::size_t most);
void out_put(const char* end);
// Where the buffer is written out: the open stream given (a command's
// output file), or standard output again for nullptr. Whether a write out
// of the buffer has failed since the program began (the bytes it held are
// then lost, and so is all text after them; what the system said is
// out_failure()).
void out_to_file(dos::Stream* file);
bool out_failed();
std::string out_failure();
// Output that must follow text not known yet (a report whose head says
// what the rest found): out_spool_begin() sends what the buffer writes out
// to a scratch file of this process alone (dos::temporary_file()) in place
// of the output; out_spool_end() sends it to the output again, and
// out_spool_copy() then writes the spooled bytes out there, after whatever
// came between, and lets the scratch file go. Each is false once the
// scratch file could not be made, take its bytes or give them back, which
// out_spool_failure() says; what was spooled is then lost.
bool out_spool_begin();
bool out_spool_end();
bool out_spool_copy();
std::string out_spool_failure();
// Board text as shown() gives it, appended to out: printable ASCII as it is.
void add_shown(std::string& out, const char* text, std::size_t size);
// The same put at `at`, which has room for size bytes: false, and nothing
// put, when the text is not printable ASCII as it is.
bool put_plain_shown(char*& at, const char* text, std::size_t size);
