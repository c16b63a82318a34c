// The removal of an empty file a program created and gives up on. The name
// may have been opened by any other process since the create, and a write
// of that process to an unlinked file is lost without a word; so the file
// goes only when the kernel shows, at the moment of the unlink, that no
// other process has it open: a write lease (F_SETLEASE), which Linux grants
// only while the file has no other open file description and breaks the
// moment another open starts, and a lock of the whole file held
// exclusively. Anything less leaves the file where it is.

#include "platform/posix/internal.h"

#include <csignal>
#include <string>

namespace kxboard::dos {

using namespace kxboard::dos::posix;

namespace {

// A descriptor closed when the scope ends.
class descriptor {
public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() {
        if (fd_ >= 0) sys_close(fd_);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// SIGIO, which the kernel sends the lease's holder when another open breaks
// the lease, held off while the lease is ours: its default action ends the
// program. One sent meanwhile is taken when the scope ends, unless one was
// already waiting before (the program's own).
class sigio_held {
public:
    sigio_held() {
        sigemptyset(&sigio_);
        sigaddset(&sigio_, SIGIO);
        sigset_t pending;
        sigemptyset(&pending);
        held_ = sys_sigprocmask(SIG_BLOCK, &sigio_, &before_) == 0;
        waiting_before_ = held_ && sys_sigpending(&pending) == 0 && sigismember(&pending, SIGIO) == 1;
    }
    ~sigio_held() {
        if (!held_) return;
        if (!waiting_before_) {
            const struct timespec now = {0, 0};
            sys_sigtimedwait(&sigio_, nullptr, &now);  // -1 (EAGAIN) when none came
        }
        sys_sigprocmask(SIG_SETMASK, &before_, nullptr);
    }
    sigio_held(const sigio_held&) = delete;
    sigio_held& operator=(const sigio_held&) = delete;
    bool held() const { return held_; }

private:
    sigset_t sigio_;
    sigset_t before_;
    bool held_ = false;
    bool waiting_before_ = false;
};

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool plain_and_empty(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size == 0; }

// -1 with the DOS error of errno set.
int failure() {
    fail_errno(errno);
    return -1;
}

// The removal once the file at os_path is open as `file`: the lease, the
// lock, the unlink, in that order.
int remove_unheld(const char* os_path, int file) {
    const sigio_held sigio;
    if (!sigio.held()) return REMOVE_LEFT;
    // Refused (EAGAIN) while another description of the file is open;
    // refused in other ways where leases cannot be had (a file system
    // without them, leases turned off, a file of another owner): the file
    // cannot be shown free, so it stays.
    if (sys_fcntl_lease(file, F_SETLEASE, F_WRLCK) != 0) return REMOVE_LEFT;
    struct flock whole = lock_request(F_WRLCK, 0, 0);
    struct stat held, named;
    int result = REMOVE_LEFT;
    // Under the lease the length can change no more; the name must still
    // be the file's.
    if (sys_lock_call(file, F_OFD_SETLK, &whole) == 0 && sys_fstat(file, &held) == 0 &&
        sys_lstat(os_path, &named) == 0 && same_inode(held, named)) {
        if (!plain_and_empty(held)) result = REMOVE_NOT_DONE;
        else if (sys_unlink(os_path) == 0) result = REMOVED;
        else result = errno == ENOENT ? REMOVE_NOT_DONE : failure();
    }
    // An open that began while the lease was ours broke it, and now goes on
    // to the file as it is: if that was before the unlink, the opener holds
    // the removed file.
    if (result == REMOVED && sys_fcntl_lease(file, F_GETLEASE, 0) != F_WRLCK) result = REMOVED_WHILE_OPENED;
    sys_fcntl_lease(file, F_SETLEASE, F_UNLCK);
    return result;
}

}  // namespace

int remove_if_empty(const char* path) {
    char os_path[PATH_MAX];
    if (!os::map_path(path, os_path, sizeof os_path)) return last_error() == ERR_FILE_NOT_FOUND ? REMOVE_NOT_DONE : -1;
    // Not following a link, never waiting: a file another process holds a
    // lease on is in use, and a FIFO opens at once and is then no plain
    // file.
    const descriptor file(sys_open(os_path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EISDIR || errno == ENXIO)
            return REMOVE_NOT_DONE;
        if (errno == EWOULDBLOCK || errno == ETXTBSY) return REMOVE_LEFT;
        return failure();
    }
    struct stat st;
    if (sys_fstat(file.get(), &st) != 0) return failure();
    if (!plain_and_empty(st)) return REMOVE_NOT_DONE;
    return remove_unheld(os_path, file.get());
}

}  // namespace kxboard::dos
