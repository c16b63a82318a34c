// DOS services for the board's file toolkit, provided over POSIX and Win32.
//
// Everything above this header speaks DOS: backslash paths, sharing modes,
// region locks on handles, text and binary streams, packed file stamps.
// platform/posix/ and platform/windows/ (one file a service) are the only
// code that knows the operating system; platform/common/ is what both share.
//
// No function here throws. Failures are reported as DOS reports them: a null
// stream, -1, 0 items, and the DOS error number of the last failed call in
// error_number().
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace kxboard::dos {

// ---------------------------------------------------------------- errors
// DOS error numbers used by the layer.
enum : int {
    ERR_NONE = 0,
    ERR_INVALID_FUNCTION = 1,
    ERR_FILE_NOT_FOUND = 2,      // also a missing directory in the path
    ERR_TOO_MANY_OPEN_FILES = 4,
    ERR_ACCESS_DENIED = 5,
    ERR_INVALID_HANDLE = 6,
    ERR_SHARING_VIOLATION = 32,
    ERR_LOCK_VIOLATION = 33,
    ERR_GENERAL_FAILURE = 31,
    ERR_FILE_EXISTS = 80,
    ERR_FILE_TOO_LARGE = 223,    // a length of 2 GiB or more, beyond 32-bit offsets
};

// The DOS error number of the most recent failed call of this layer.
int error_number();

// The operating system's own reason for that failure, as it words it
// ("Permission denied"), into out; false when it came with no system error (a lock held by
// another process, a name too long, a short read) or out is too small.
bool os_reason(char* out, std::size_t out_size);

// That failure's system error as the C library's errno value (ENOSPC for a
// full disk, EACCES for a refused open), for an application that sorts
// failures by it; 0 when it came with no system error.
int os_errno();

// Forgets the most recent failure: error_number() is 0 and os_reason()
// false until the next one.
void clear_error();

// ---------------------------------------------------------------- sharing
enum : int {
    SH_COMPAT = 0x00,   // default sharing, as fopen() gives
    SH_DENYWR = 0x20,   // others may read but not write while we hold the file
    SH_DENYNO = 0x40,   // full sharing
};

// Interrupt 2Fh, AX = 1000h: the file sharing installation check.
// Returns the AL value: 0xFF when region locks work here.
std::uint8_t share_installation_check();

// ---------------------------------------------------------------- paths
// Maps a DOS path to the system path it names (see docs/platform.md).
// Returns false and sets error_number() to 2 when a directory of the path
// is missing. A missing final component keeps its name as given.
bool os_path(const char* dos_path, char* out, std::size_t out_size);

// The DOS path that names a system path, the reverse of os_path(): on a
// system whose paths are not DOS paths, drive C: is its root. False
// when out is too small.
bool dos_path_of(const char* os_path, char* out, std::size_t out_size);

// The system path a DOS path names, for messages: as os_path(), but a
// missing directory is kept as spelled. False when out is too small.
bool os_name(const char* dos_path, char* out, std::size_t out_size);

// Holds the directory dos_dir names open, found once now (a link on the
// way to it taken as it leads, the last of the path too, unless the
// directory lies beneath one held already). From then on every open and
// lookup of a path beneath it is made through the held handle, never by
// the path again: each name found in the directory the handle holds
// (ignoring the case of a..z, without reading the directory where the name
// is a DOS name), no symbolic link followed on the way or as the last name
// (error 5, os_reason() saying so), and nothing but a regular file opened.
// 0 when held, or held already; -1 with the error set (2: missing). On
// Windows nothing is held and 0 is given: see docs/windows.md.
int hold_directory(const char* dos_dir);
// Lets go of every directory held: later opens are made by path again.
void release_directories();

// access() with mode 0: 0 when the path exists (a directory counts), else -1.
int access(const char* path, int mode);

// Removes the file at path when it is a plain file of length 0, for a
// program that created it and gives up, and only when no other process
// has it open at the moment of removal (shown by the system, not guessed:
// see docs/platform.md). REMOVED; REMOVE_NOT_DONE when it is not there or
// holds bytes (or is no plain file); REMOVE_LEFT when another process has
// it open, or the system cannot show that none has; REMOVED_WHILE_OPENED
// when another process opened it as it was removed; -1 when the removal
// failed (error_number() set).
enum : int { REMOVE_NOT_DONE = 0, REMOVED = 1, REMOVE_LEFT = 2, REMOVED_WHILE_OPENED = 3 };
int remove_if_empty(const char* path);

// ---------------------------------------------------------------- order on the disk
// DOS function 68h: the handle's written bytes on the disk before it
// returns (fdatasync; FlushFileBuffers). 0, or -1 with error_number() set.
// Every call is counted in commits().
int commit(int handle);
long commits();
// The directory entry of the file at path (its creation, a rename into the
// directory) on the disk: the directory committed. Counted in commits().
// 0, or -1 with error_number() set; Windows, whose file systems keep their
// own journal of names, does nothing.
int commit_directory_of(const char* path);

// Gives the file at from the name to, in one step, replacing a file of
// that name; both names in one directory. 0, or -1 with error_number() set.
int rename_file(const char* from, const char* to);

// Removes a file this program made for itself alone (a temporary copy no
// other program knows of). 0, or -1 with error_number() set (2 when it is
// not there).
int remove_own_file(const char* path);

// Holds off the stop requests (SIGINT, SIGTERM, SIGHUP; Ctrl-C and
// Ctrl-Break) until let_stops_in(): one that comes meanwhile takes effect
// then. For a write that must not be cut in two. Not nested.
void hold_stops();
void let_stops_in();

// ---------------------------------------------------------------- streams
class Stream;  // opaque; owned by whoever opened it, released by fclose()

enum : int { FROM_START = 0, FROM_CURRENT = 1, FROM_END = 2 };

// Modes: "r", "a+" (text) and "rb", "wb", "r+b", "w+b" (binary); any mode
// may carry "x" after it ("w+bx"): create the file, failing with error 80
// when it exists. "w" empties a file that holds bytes; one it creates or
// finds empty is not truncated. Binary streams are unbuffered: each
// transfer moves exactly its own bytes at the time of the call. Text
// streams translate CR LF and Ctrl-Z, and buffer what they write until
// flush or close.
Stream* fopen(const char* path, const char* mode);                 // SH_COMPAT
Stream* fsopen(const char* path, const char* mode, int share);
// As fopen(), but a symbolic link as the path's last component is refused
// (error 5; os_reason() says what it is), and so is a file that has more
// than one name (a hard link to it), for a file that a privileged program
// opens in a directory that others may write. On Windows as fopen().
Stream* fopen_no_link(const char* path, const char* mode);
// A scratch file of this process alone, open for reading and writing
// (binary, as "w+b"): made in the system's directory for temporary files
// with no name another process could open it by (POSIX: an unnamed file,
// or one whose name is removed as soon as it is made, readable by its
// owner alone; Windows: one deleted when it is closed, shared with no
// other open), and gone when it is closed or the program ends. nullptr
// with error_number() set.
Stream* temporary_file();
// From here on, every open of this program refuses anything there that is
// not a regular file (a FIFO, a socket, a device) with error 5, os_reason()
// saying what it is; a directory is refused as before. No open blocks in
// any case: a FIFO never holds an open up waiting for its other end.
void refuse_special_files();
// What is at path, seen as the opens above see it: 1 a regular file, 0
// nothing (error 2), -1 anything else, with error_number() 5 and
// os_reason() saying what it is, or the system's own reason where a
// symbolic link leads nowhere ("Too many levels of symbolic links", "No
// such file or directory"). With follow_link false a symbolic link itself
// is refused, and so is a file with more than one name, as fopen_no_link()
// refuses them. Beneath a held directory no link is followed either way.
int plain_file(const char* path, bool follow_link);

// 0 when buffered text was written and the file closed, else -1; also -1
// when any earlier write of the stream failed (see ferror).
// A stream already closed by fcloseall() is released here; that is harmless.
int fclose(Stream* stream);
// Closes every open stream except the standard ones; returns how many.
// The Stream objects stay valid until their owner's fclose().
int fcloseall();

std::size_t fread(void* buffer, std::size_t size, std::size_t count, Stream* stream);
std::size_t fwrite(const void* buffer, std::size_t size, std::size_t count, Stream* stream);
int fgetc(Stream* stream);                        // 0..255, or -1
int fputc(int c, Stream* stream);                 // the byte written, or -1
char* fgets(char* buffer, int n, Stream* stream); // nullptr at end of file
int fputs(const char* text, Stream* stream);      // >= 0, or -1
int fprintf(Stream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
int vfprintf(Stream* stream, const char* format, std::va_list args);
int fseek(Stream* stream, std::int32_t offset, int whence);  // 0, or -1
std::int32_t ftell(Stream* stream);                          // position, or -1
int fflush(Stream* stream);                                  // 0, or -1
int feof(Stream* stream);
// 1 once a write of the stream has failed, including buffered text that
// could not be written out; the flag stays until the close, which then
// gives -1.
int ferror(Stream* stream);
int fileno(Stream* stream);                                  // the DOS handle

// ---------------------------------------------------------------- handles
std::int32_t filelength(int handle);  // -1 on failure; ERR_FILE_TOO_LARGE from 2 GiB

// Asks the system to set aside room for the file to grow to length bytes,
// without changing its length or its bytes; a hint only. 0 when done (a
// length of 0 does nothing); -1 when not, with nothing changed: error 1
// where the system or its file system has no such call.
int reserve_space(int handle, std::uint32_t length);

// DOS function 5Ch: lock or unlock [offset, offset + length) of a handle.
// 0 on success; -1 (error 33) while another process holds an overlapping
// region. Never waits.
int lock(int handle, std::uint32_t offset, std::uint32_t length);
int unlock(int handle, std::uint32_t offset, std::uint32_t length);
// A shared lock of [offset, offset + length): held by any number of handles
// at once, refused (-1, error 33) while another holds an exclusive lock on
// any of its bytes, and keeping exclusive locks out while it is held.
// unlock() undoes it. Never waits.
int lock_shared(int handle, std::uint32_t offset, std::uint32_t length);
// Turns the shared lock this handle holds on exactly [offset, offset +
// length) into an exclusive one in one step, so that no other handle can
// lock or change a byte of it between the two. -1 with the shared lock
// kept: error 33 while another handle holds a shared lock on any of its
// bytes, error 1 where the system cannot convert a lock in place (Windows
// LockFileEx), so that the caller lets go and locks afresh. Never waits.
int lock_upgrade(int handle, std::uint32_t offset, std::uint32_t length);
// Which process holds a lock on [offset, offset + length) of the handle's
// file that would keep an exclusive lock out: its process id where the
// system says (a classic POSIX lock); -1 where a lock is held but the
// system names no process (an open-file-description lock); 0 when none is
// held now, or the question cannot be asked (Windows). Never waits.
long lock_holder(int handle, std::uint32_t offset, std::uint32_t length);
// Whether this process holds a region of the handle locked, as lock(),
// lock_shared() and lock_upgrade() took them and unlock() let go: a stream
// that does must not be closed, which would let go of them all.
bool holds_locks(int handle);
// The lock protocol's checker of the sanitizer build (docs/locking.md),
// on there from the start; off, it only records. A test of what the
// system does with a lock at a close turns it off first.
void set_lock_check(bool on);
// The handle's locks are no board file's: no node takes them (the level
// changer's hold on its own journal). The checker passes them over: they
// may be held across waits, and the handle closed holding them.
void lock_check_exempt(int handle);
// As lock_check_exempt, for the locks of one range of the handle's bytes
// only, which no node takes (the name index's waiting marks, far beyond its
// end): the checker lets them be held across waits. Until the close.
void lock_check_exempt_range(int handle, std::uint32_t offset, std::uint32_t length);

// DOS function 57h: the packed date and time of an open file.
int getftime(int handle, std::uint16_t* date, std::uint16_t* time);
int setftime(int handle, std::uint16_t date, std::uint16_t time);

// ---------------------------------------------------------------- time
struct Date {
    std::int16_t year;   // whole, e.g. 1996
    std::uint8_t day;    // 1..31
    std::uint8_t month;  // 1..12
};
void getdate(Date* date);  // today, local time
struct Time {
    std::uint8_t minute;     // 0..59
    std::uint8_t hour;       // 0..23
    std::uint8_t hundredth;  // 0..99
    std::uint8_t second;     // 0..59
};
void gettime(Time* time);  // now, local time

// Waits ms milliseconds, or less once a stop is asked for (see
// watch_break). Tests may replace the wait (nullptr restores it).
void delay(unsigned ms);
// Milliseconds on a clock that only runs forward (not the time of day),
// for bounding a wait by the time it really took.
std::uint64_t clock_ms();
using DelayHook = void (*)(unsigned ms);
void set_delay_hook(DelayHook hook);

// ---------------------------------------------------------------- break
// Ctrl-Break as a check, not an abort: from watch_break() on, an interrupt
// (Ctrl-C), a termination request (Ctrl-Break) or a hang-up (the console
// closed) only asks the program to stop. break_signal() gives the number of
// the first such request as a signal number (2, 15 or 1), 0 while none came.
// watch_break gives 0, or -1 when the system refused it.
int watch_break();
int break_signal();

// ---------------------------------------------------------------- heap
void* malloc(std::size_t size);  // nullptr when memory is short or size > 65535
void free(void* block);

// ---------------------------------------------------------------- console
// The text screen is the controlling terminal. With none, or with
// TERM=dumb, nothing is shown; with NO_COLOR set, no colour is sent. The
// terminal gets the screen's latest state at each refresh (at most every
// 40 ms, and before print(), in delay() and at exit), not every step.
void textcolor(int colour);    // 0..15, foreground only
void normvideo();              // the terminal's default colours
void gotoxy(int column, int row);  // counted from 1
void clrscr();                 // clears the screen; the cursor goes to 1, 1
void cputs(const char* text);
// True when the text screen reaches a terminal: there is one, and TERM is
// not dumb.
bool screen_present();
// True when standard output and the screen take UTF-8 text: the character
// set of the user's locale (on Windows, the console's code page) is UTF-8.
bool text_is_utf8();

// ---------------------------------------------------------------- program
void print(const char* text);        // to standard output, unchanged
// As print(), the n bytes at text, NULs and all: 0 when standard output
// took them all, -1 when a write failed (error_number() and os_reason()
// set: a full disk, a closed pipe).
int print_bytes(const char* text, std::size_t n);
void print_error(const char* text);  // to standard error, unchanged
[[noreturn]] void exit(int status);  // DOS keeps the low 8 bits
// Registers an exit handler; up to 32, run last registered first, before
// the teardown of global objects. 0 on success, -1 when the list is full.
int atexit(void (*handler)());
// The program's name as the system knows it, for messages ("kx_grd10").
const char* program_name();

// ---------------------------------------------------------------- text
int upper(int c);   // a..z only
int lower(int c);   // A..Z only
int stricmp(const char* a, const char* b);  // ignoring the case of a..z
// Leading white space, optional sign, decimal digits; wraps modulo 2^32.
std::int32_t atol(const char* text);
// Offset of the first LF, CR or Ctrl-Z among the n bytes at p, or n: as
// many bytes compared at once as the processor can.
std::size_t find_line_break(const unsigned char* p, std::size_t n);

// ---------------------------------------------------------------- file identity
// Added for the file copy: whether two names lead to one file.
// 1 when path names the file open on handle, however it is reached (another
// letter case, another path, a link); 0 when it names another file or
// nothing (a missing file or directory); -1 when that cannot be told, with
// error_number() set.
int same_file(int handle, const char* path);

// ---------------------------------------------------------------- identity
// A program run with the system's highest rights over a board whose
// directories belong to an ordinary account does its work with that
// account's rights, so that it does nothing the account could not do.
struct Account {
    long uid = -1;              // the account's user id
    long gid = -1;              // its primary group
    char name[64] = {};         // the account's name, or empty when it has none
    char directory[4096] = {};  // the system path of the directory it owns
};

// Whose rights a privileged program takes over the directories named (DOS
// paths, each held open as hold_directory() holds it; a missing one is
// passed over), judged from the held directories, never from their paths.
// 1 with *account set when this process has the highest rights and the
// directories belong to one account other than the system's own; 0 when
// nothing is to change (the process is not privileged, the directories
// are the system's own, or on Windows). A refusal, with *why naming the
// directory, its owner and its mode: -1 when they belong to several such
// accounts; -2 when that owner is a user id with no account (it has no
// groups of its own to take); -3 when another account or a group could
// change the board: a directory held, or one above it up to the root,
// that is neither root's nor the board account's, or that a group or
// every account may write (a sticky directory of root's above the board,
// as /tmp, excepted).
int owner_to_become(const char* const* dos_dirs, int count, Account* account, char* why, std::size_t why_size);

// Takes the account's user, its primary group and its own supplementary
// groups (none of this process's) for good, and checks that the highest
// rights cannot be had back; an account with no name is refused. 0 when done; -1 when
// not, with the failed step and the system's reason in why: the caller
// must then stop before opening anything.
int become(const Account& account, char* why, std::size_t why_size);

// ---------------------------------------------------------------- lock check
// For the lock diagnostic: what a region lock takes on this system, and
// whether a lock is seen from a second process that opens the file itself.

// The kind of system lock lock() takes on handle, as a sysop reads it; nullptr
// when the handle's file system answers no lock call (error_number() set).
const char* lock_kind(int handle);

// Whether [offset, offset + length) of the file at path is locked against
// another process with its own open of the file: 1 when an exclusive lock
// there is refused as held, 0 when it is granted (and let go at once; where
// that open may only read, whether it would be granted is asked), -1
// when that cannot be told (error_number() set). Changes nothing.
int locked_elsewhere(const char* path, std::uint32_t offset, std::uint32_t length);

// ---------------------------------------------------------------- holders
// For the sysop's view of who holds a board: the other processes that have
// files beneath a directory open, and whether they were seen holding
// region locks on them while watched. A node whose DOS locks never reach
// the host (an emulator that drops them) shows as a holder that took none.

// One file a holder has open.
struct HeldFile {
    char name[96] = {};   // its path beneath the directory, DOS style ("MWORK\USERS.DAT"), as the system spells it
    bool locked = false;  // the process was seen holding a lock on it
};

// One process that has files beneath the directory open.
struct Holder {
    long pid = 0;
    long uid = -1;          // its real user id
    char program[64] = {};  // the name the process gives its program: its own text, to be escaped when shown
    char user[64] = {};     // the account of uid; empty when it has none
    int file_count = 0;     // entries of files[] used
    HeldFile files[8];
    int more_files = 0;     // open files beyond those kept in files[]
};

// What a watch found. The caller gives room for holders; the rest is set
// by watch_holders().
struct HolderWatch {
    Holder* holders = nullptr;
    int room = 0;
    int count = 0;           // holders found, at most room, in the order first seen
    int more = 0;            // holders found beyond room
    int unseen = 0;          // other processes whose open files this one has no right to see
    int looks = 0;           // times the processes were looked at
    char unknown[240] = {};  // where the system does not tell: what can be known, as a sysop reads it
};

// Watches every process but this one for files beneath dos_dir held open:
// looks at once, then again after each pause of 100 ms (delay(), so a
// stop asked for ends it) until ms have passed; with until_all_locked, the
// watch ends as soon as every holder seen so far has been seen holding a
// lock, or none holds anything. A lock seen at any look counts. 0 when
// watched; -1 when nothing could be (error_number() set): the directory
// is missing, or the system does not show other processes' files, when
// watch->unknown says what can be known instead (on Windows).
int watch_holders(const char* dos_dir, unsigned ms, bool until_all_locked, HolderWatch* watch);

}  // namespace kxboard::dos
