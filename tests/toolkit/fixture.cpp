/*
 * Gives the record-file tests a board directory and takes over the points where the toolkit
 * reports a failure, waits or calls the system. SetUp puts a recorder and a pause counter in
 * place, so a failing or waiting call runs on without stopping the test. A pause is also the
 * moment to act: on_pause can make a peer process drop its lock there. WatchedFile hooks the
 * system-call table and lists the calls in order, and read_and_written_under_one_lock walks that
 * list. The state is global, so one test runs at a time in a process.
 */
#include "tests/toolkit/fixture.h"
#include "tests/toolkit/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

using namespace kxboard;

namespace toolkit_test {

// These names are joined to board_dir() when open_standard() runs, so the globals can be built
// before any test has a directory.
UsersFile users("MWORK\\USERS.DAT");
BoardFile<USERSSUPMESSAGES> usersspm("MWORK\\USERS.SPM");
BoardFile<USERSSUPFILES> usersspf("MWORK\\USERS.SPF");

static std::string g_board_dir;
const std::string& board_dir() { return g_board_dir; }

std::vector<std::string> reported;
int pauses = 0;
void (*on_pause)(int) = nullptr;

void record_error(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    reported.push_back(test_support::message_text(format, args));
    va_end(args);
}

// What release_at_pause is to run, and at which pause.
static std::function<void()> g_release;
static int g_release_at = 0;  // 0: the next pause

// The count goes up first, so on_pause sees 1 at the first pause after SetUp.
static void count_pause(unsigned) {
    ++pauses;
    if (on_pause) on_pause(pauses);
}

// g_board_dir has to be set before a test calls open_standard(), which reads it through
// board_dir().
void BoardTest::SetUp() {
    reported.clear();
    pauses = 0;
    on_pause = nullptr;
    datafile_error = record_error;
    dos::set_delay_hook(count_pause);
    share_installed = 1;
    g_board_dir = dos_dir();
    test_support::make_dir(host("MWORK"));
    test_support::make_dir(host("NODE1/NWORK"));
}

// The files are closed first, while the recorder still stands in for fatal_error and dir still
// exists. g_release is dropped because it may refer to a holder that was local to the test.
void BoardTest::TearDown() {
    users.close(), usersspm.close(), usersspf.close();
    datafile_error = fatal_error;
    set_error_handler(nullptr);
    dos::set_delay_hook(nullptr);
    on_pause = nullptr;
    g_release = nullptr;
}

std::string BoardTest::reported_path(const std::string& dos_name) const {
    return test_support::upper(dos_dir() + dos_name);
}

// Neither command waits: a region locked by someone else gives -1 at once. F_UNLCK as type lets
// the region go.
static int take_lock(int fd, long offset, long length, bool classic, short type) {
    struct flock region = test_support::lock_region(type, offset, length);
    return ::fcntl(fd, classic ? F_SETLK : F_OFD_SETLK, &region);
}

// The outer function opens and locks, and returns the function that undoes both, or an empty one
// when either step failed. The inner one copies the descriptor and the region, as it runs after
// the outer one has returned.
LockHolder::LockHolder(const std::string& path, long offset, long length, bool classic)
    : PeerHold([=]() -> std::function<void()> {
          int fd = ::open(path.c_str(), O_RDWR);
          if (fd < 0 || take_lock(fd, offset, length, classic, F_WRLCK) != 0) return {};
          return [=] {
              take_lock(fd, offset, length, classic, F_UNLCK);
              ::close(fd);
          };
      }) {}

// on_pause is a plain function pointer, so its lambda can capture nothing and the action waits in
// statics. A second call before the pause replaces the first.
void release_at_pause(int pause_number, std::function<void()> release) {
    g_release = std::move(release);
    g_release_at = pause_number;
    on_pause = [](int n) {
        if (g_release_at != 0 && n != g_release_at) return;
        // Moved out and cleared before it runs, so that a release which arms another one does not
        // have it wiped afterwards.
        const std::function<void()> release = std::move(g_release);
        g_release = nullptr;
        on_pause = nullptr;
        release();
    };
}

void release_at_next_pause(LockHolder& holder) { release_at_pause(holder, 0); }

DenyWriteHolder::DenyWriteHolder(const std::string& dos_path)
    : PeerHold([=]() -> std::function<void()> {
          dos::Stream* stream = dos::fsopen(dos_path.c_str(), "rb", dos::SH_DENYWR);
          if (stream == nullptr) return {};
          return [stream] { dos::fclose(stream); };
      }) {}

// Asked from a peer, since closing any descriptor of the file here would drop the classic locks
// this process has on it. The peer's own lock ends with it. A file that cannot be opened (2)
// counts as not free, like a locked region (1).
bool region_free(const std::string& path, long offset, long length) {
    test_support::Peer probe([=](test_support::Peer&) {
        int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return 2;
        return take_lock(fd, offset, length, false, F_WRLCK) == 0 ? 0 : 1;
    });
    return probe.join() == 0;
}

// A lock and a read of the first 1024 bytes give "L 0+1024; R 0+1024; ".
std::string to_string(const std::vector<FileCall>& calls) {
    std::string text;
    for (const FileCall& c : calls)
        text += std::string(1, c.kind) + " " + std::to_string(c.offset) + "+" + std::to_string(c.length) + "; ";
    return text;
}

static WatchedFile* g_watched = nullptr;

// Compares device and inode, so the descriptor matches however its path was spelled. The name is
// looked up at each call, so a file created after the watch began is found too; while there is
// none, nothing matches. The real calls keep the hooks out of this check.
bool WatchedFile::is_watched(int fd) const {
    struct stat open_file, named_file;
    return dos::sys::real.fstat(fd, &open_file) == 0 && dos::sys::real.stat(path_.c_str(), &named_file) == 0 &&
           open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino;
}

static bool watched(int fd) { return g_watched != nullptr && g_watched->is_watched(fd); }

// Call it only after watched() was true, as g_watched is used unchecked.
static void note(char kind, std::int64_t offset, std::int64_t length) {
    g_watched->calls.push_back({kind, offset, length});
}

// Noted before the call with the length asked for, so a short or failed read is listed as well.
static ssize_t watched_pread(int fd, void* buffer, size_t n, off_t offset) {
    if (watched(fd)) note('R', offset, static_cast<std::int64_t>(n));
    return dos::sys::real.pread(fd, buffer, n, offset);
}

static ssize_t watched_pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    if (!watched(fd)) return dos::sys::real.pwrite(fd, buffer, n, offset);
    note('W', offset, static_cast<std::int64_t>(n));
    // The refused write stays in the list, but no byte reaches the file.
    if (g_watched->fail_writes) {
        errno = EIO;
        return -1;
    }
    return dos::sys::real.pwrite(fd, buffer, n, offset);
}

static ssize_t watched_write(int fd, const void* buffer, size_t n) {
    if (!watched(fd)) return dos::sys::real.write(fd, buffer, n);
    // write() takes no offset, so the current position is asked for; a seek by 0 does not move it.
    note('W', dos::sys::real.lseek(fd, 0, SEEK_CUR), static_cast<std::int64_t>(n));
    if (g_watched->fail_writes) {
        errno = EIO;
        return -1;
    }
    return dos::sys::real.write(fd, buffer, n);
}

static int watched_fcntl_lock(int fd, int command, struct flock* lock) {
    // A query such as F_GETLK changes no lock and is passed on without a note.
    const bool sets = command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK || command == F_OFD_SETLKW;
    const int rc = dos::sys::real.fcntl_lock(fd, command, lock);
    // Only a lock that was taken, or let go, counts.
    if (sets && rc == 0 && watched(fd)) note(lock->l_type == F_UNLCK ? 'U' : 'L', lock->l_start, lock->l_len);
    return rc;
}

WatchedFile::WatchedFile(std::string os_path) : path_(std::move(os_path)) {
    EXPECT_EQ(g_watched, nullptr) << "one watched file at a time";
    g_watched = this;
    dos::sys::table.pread = watched_pread;
    dos::sys::table.pwrite = watched_pwrite;
    dos::sys::table.write = watched_write;
    dos::sys::table.fcntl_lock = watched_fcntl_lock;
}

// The body runs before restore_ is destroyed; a hook called in between finds no watcher and passes
// the call on.
WatchedFile::~WatchedFile() { g_watched = nullptr; }

// Locks are numbered so that a second lock can be told from the first: L R W U passes with read
// and write both in hold 1, while L R U L W U fails, the read being in hold 1 and the write in
// hold 2.
testing::AssertionResult read_and_written_under_one_lock(const std::vector<FileCall>& calls, std::int64_t offset,
                                                         std::int64_t length) {
    const std::int64_t end = offset + length;
    auto overlaps = [&](const FileCall& c) { return c.offset < end && offset < c.offset + c.length; };
    int hold = 0;               // number of the lock that covers the bytes, 0 while none does
    int locks = 0;
    int read_in = -1;           // the hold of the last read of the bytes
    bool read = false, written = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const FileCall& c = calls[i];
        if (!overlaps(c)) continue;
        const std::string where = "call " + std::to_string(i + 1) + " of " + to_string(calls);
        switch (c.kind) {
        case 'L':
            // A lock over part of the bytes does not count as a hold.
            if (c.offset <= offset && end <= c.offset + c.length) hold = ++locks;
            break;
        case 'U':
            // Letting go of even part of the bytes ends the hold.
            hold = 0;
            break;
        case 'R':
            if (hold == 0) return testing::AssertionFailure() << "read without the lock: " << where;
            read_in = hold;
            read = true;
            break;
        case 'W':
            if (hold == 0) return testing::AssertionFailure() << "write without the lock: " << where;
            if (read_in != -1 && read_in != hold)
                return testing::AssertionFailure() << "the lock was let go between the read and the write: " << where;
            written = true;
            break;
        }
    }
    // Without this, a list with no calls on these bytes would pass.
    if (!read || !written) return testing::AssertionFailure() << "no read and write-back: " << to_string(calls);
    if (hold != 0) return testing::AssertionFailure() << "the lock is still held: " << to_string(calls);
    return testing::AssertionSuccess();
}

}  // namespace toolkit_test
