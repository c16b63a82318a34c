// The seam between the system-independent DOS services (platform/common/)
// and a backend (platform/posix/, platform/windows/). The common code holds
// the stream object and its text mode, the registry, the error number, the
// screen's picture, the pause, print, exit and its handlers, the teardown,
// the heap and the text helpers; a backend gives it the few primitives
// below over its own system calls. Only platform code includes this header,
// and it names no system header.
#pragma once

#include <kxboard/platform/dos.h>

#include <cstddef>
#include <cstdint>

namespace kxboard::dos::os {

// The system's open file under a stream: a descriptor, or a Win32 handle.
using File = std::intptr_t;
constexpr File kNoFile = -1;

}  // namespace kxboard::dos::os

namespace kxboard::dos {

// An open file as the callers see it. Binary streams keep only a position;
// text streams also hold a read buffer and a write buffer.
class Stream {
public:
    Stream* prev = nullptr;  // registry links
    Stream* next = nullptr;
    int handle = -1;         // the DOS handle, as fileno() gives it
    os::File file = os::kNoFile;
    bool open = false;
    bool text = false;
    bool readable = false;
    bool writable = false;
    bool append = false;     // every write goes to the end of the file
    bool at_eof = false;
    bool error = false;      // a write failed; kept until the close reports it
    int write_error = 0;     // the first failed write's DOS error and system error
    long write_os_error = 0;
    std::int64_t pos = 0;    // file offset of the next byte to transfer (text: after the read buffer)
    bool pos_unknown = false;  // after an append write, until asked: the system's own position
    unsigned char* rbuf = nullptr;  // text only
    std::size_t rlen = 0;
    std::size_t rpos = 0;
    unsigned char* wbuf = nullptr;  // text only
    std::size_t wlen = 0;
};

}  // namespace kxboard::dos

// ---------------------------------------------------------------- given by the common code
namespace kxboard::dos::common {

// errors (program.cpp)
void fail(int dos_error);  // sets error_number(), with the system error noted last
int last_error();
// The system error of the failure being raised: the next fail() keeps it for
// os_reason(); a fail() with none noted has no system reason.
void note_os_error(long os_error);
long last_os_error();  // 0: none
// Raises a failure again with the system error it had.
void fail_again(int dos_error, long os_error);

// text (program.cpp)
unsigned char fold(unsigned char c);  // a..z to A..Z

// program (program.cpp)
void mark_exiting();  // from here on an exit() is an exit within the exit
bool exiting();       // since the exit handlers or the teardown began

// locks held (lock_ledger.cpp): each backend's lock calls note what they
// took, were refused and let go of; a stream's close and a pause are
// checked against it. call names the lock call ("lock", "lock_shared").
void note_lock(int handle, std::uint32_t offset, std::uint32_t length, const char* call);
void note_refused(int handle, std::uint32_t offset, std::uint32_t length, const char* call);
void note_unlock(int handle, std::uint32_t offset, std::uint32_t length);
void note_close(int handle);  // before the handle is closed
void note_pause();            // before a pause

// streams (streams.cpp)
struct OpenMode {
    bool read = false;
    bool write = false;
    bool append = false;
    bool truncate = false;
    bool create = false;
    bool exclusive = false;
    bool text = true;
    bool no_follow = false;   // a symbolic link as the last component is refused
    bool plain_only = false;  // anything but a regular file (or a directory) is refused
    bool single_name = false; // a file with more than one name (a hard link to it) is refused
};

// Reasons for a refusal that no system error number names, kept in place
// of one (note_os_error) and worded by os_reason().
enum : long {
    kReasonSymbolicLink = -1,
    kReasonFifo = -2,
    kReasonSocket = -3,
    kReasonCharacterDevice = -4,
    kReasonBlockDevice = -5,
    kReasonNotRegular = -6,
    kReasonHardLink = -7,
};
bool parse_mode(const char* mode, OpenMode* m);
Stream* stream_of_handle(int handle);
bool flush_text(Stream* s);  // false when buffered text could not be written
int close_all();             // flushes and closes every open stream; how many

// console (console.cpp)
void console_flush();  // writes out what the screen still holds

}  // namespace kxboard::dos::common

// ---------------------------------------------------------------- given by each backend
namespace kxboard::dos::os {

// Room for a system path, its terminating zero included.
extern const std::size_t kPathRoom;
constexpr std::size_t kPathBuffer = 4096;  // at least kPathRoom on every system

// The system path of a DOS path; false with the error set.
bool map_path(const char* dos_path, char* out, std::size_t out_size);

// Opens os_path with the mode's access under the DOS sharing mode, and
// truncates for the "w" modes once sharing allows the open, unless the
// file is empty already. False with the error set; else the DOS handle and
// the system's file.
bool open(const char* os_path, const common::OpenMode& m, int share, int* handle, File* file);

// Opens a scratch file of this process alone, for reading and writing, as
// dos::temporary_file() says. False with the error set.
bool open_temporary(int* handle, File* file);

// Closes the file; 0, or the DOS error of a failed close.
int close(File file, int handle);

// Reads up to n bytes at offset. Returns the count moved; *err is 0 when it
// stopped at end of file, else the DOS error that stopped it.
std::size_t read_at(File file, void* buffer, std::size_t n, std::int64_t offset, int* err);

// Writes n bytes at offset, or at the end of the file when offset is
// negative (append streams). Returns the count moved; *err is the DOS error
// when fewer than n were moved.
std::size_t write_at(File file, const void* buffer, std::size_t n, std::int64_t offset, int* err);

// The file's own position, where an append write has left it.
bool position(File file, std::int64_t* at);

// The size of the file; false with the error set.
bool file_size(File file, std::int64_t* size);

// The system's file under a DOS handle, open by a stream or not; false with
// the error set.
bool file_of_handle(int handle, File* file);

// For the lock protocol's checker (built with KX_LOCK_CHECK; elsewhere
// these do nothing): where a call was made, and the stop of the program
// with the message and both calls' places.
struct CallSite {
    void* frames[12] = {};
    int depth = 0;
};
void capture_call_site(CallSite* site);
bool handle_name(int handle, char* out, std::size_t out_size);  // the file open on it
[[noreturn]] void lock_check_abort(const char* text, const CallSite* call, const CallSite* held);

// The pause of delay(); it ends once a stop is asked for (break.cpp).
void sleep(unsigned ms);

// The text screen under the common console's picture (console.cpp).
// Opens it, once; false when there is none. *colour: whether colours may
// be sent.
bool screen_open(bool* colour);
void screen_cursor(int column, int row);  // counted from 1
void screen_colour(int colour);           // 0..15, or -1: the screen's own colours
void screen_text(const char* text, std::size_t n);  // at the cursor, which moves on
void screen_clear();                      // blank in the screen's own colours; cursor at 1, 1
void screen_flush();                      // carries out what the calls above gathered

// The system's text for one of its error numbers, without a line end; false
// when out is too small or the system has none.
bool error_text(long os_error, char* out, std::size_t out_size);
// The C library's errno value of one of the system's error numbers; 0 for
// none, and for a refusal of the layer's own (a negative number).
int errno_of(long os_error);

// Writes n bytes to standard output (standard error), as far as it takes
// them; for standard output, false with the error set when it did not
// take them all.
bool write_output(const char* text, std::size_t n);
void write_error(const char* text, std::size_t n);

}  // namespace kxboard::dos::os
