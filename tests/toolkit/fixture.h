// A board directory in /tmp for the record-file tests (MWORK and
// NODE1\NWORK made), the pause replaced by a counter, and datafile_error
// replaced by a recorder that returns.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/syscalls.h"
#include "tests/support/support.h"
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace toolkit_test {

// Messages given to datafile_error while the fixture's recorder is in place.
extern std::vector<std::string> reported;
// Pauses asked for since the fixture started.
extern int pauses;
// Called on every pause, after counting it (may be empty).
extern void (*on_pause)(int pause_number);

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Host path of a file under the board directory ("MWORK/USERS.DAT").
    std::string host(const std::string& name) const { return dir.file(name); }
    // The board directory as a DOS path with a final backslash.
    std::string dos_dir() const { return dir.dos() + "\\"; }
    // The DOS path of a file under the board, as the toolkit reports it.
    std::string reported_path(const std::string& dos_name) const;

    test_support::TempDir dir;
};

// A forked peer that opens path itself (so its locks are its own) and holds
// a write lock on [offset, offset + length) until told to let go. classic
// picks F_SETLK (per-process, as lockf takes) over F_OFD_SETLK.
class LockHolder : public test_support::PeerHold {
public:
    LockHolder(const std::string& path, long offset, long length, bool classic = false);
};

// Runs release at pause number pause_number (as counted in `pauses`), or at
// the next pause when it is 0; once, and on_pause is cleared then.
void release_at_pause(int pause_number, std::function<void()> release);
// Lets holder go at that pause: a transfer that waits for it then goes
// through.
template <typename Holder>
void release_at_pause(Holder& holder, int pause_number) {
    release_at_pause(pause_number, [&holder] { holder.release(); });
}
void release_at_next_pause(LockHolder& holder);
// A forked peer that holds the file at dos_path open deny-write, as a node
// copying it would, until told to close it.
class DenyWriteHolder : public test_support::PeerHold {
public:
    explicit DenyWriteHolder(const std::string& dos_path);
};

// True when a fresh process can take a write lock on the region now.
bool region_free(const std::string& path, long offset, long length);

using test_support::user_record;

// A datafile_error that records the message in `reported` and returns.
void record_error(const char* format, ...);

// One system call on a watched file: a region lock taken ('L') or let go
// ('U'), a read ('R') or a write ('W'), of [offset, offset + length).
struct FileCall {
    char kind;
    std::int64_t offset;
    std::int64_t length;
};
std::string to_string(const std::vector<FileCall>& calls);

// While it lives, the system-call table watches the file at os_path on
// every descriptor open on it, whenever opened: the calls above are kept in
// `calls`, and with fail_writes set every write to the file fails with EIO.
// One at a time.
class WatchedFile {
public:
    explicit WatchedFile(std::string os_path);
    ~WatchedFile();
    WatchedFile(const WatchedFile&) = delete;
    WatchedFile& operator=(const WatchedFile&) = delete;

    std::vector<FileCall> calls;
    bool fail_writes = false;

    bool is_watched(int fd) const;

private:
    std::string path_;
    dos::sys::Restore restore_;
};

// Whether every read and write of [offset, offset + length) in calls was
// made under a lock covering those bytes, each write-back under the same
// lock as the read before it (no unlock in between), and the lock let go
// at the end.
testing::AssertionResult read_and_written_under_one_lock(const std::vector<FileCall>& calls, std::int64_t offset,
                                                         std::int64_t length);

}  // namespace toolkit_test
