// The lock diagnostic's services: the kind of lock a region lock takes, and
// a test of a region from a forked child with its own open of the file.

#include "platform/posix/internal.h"

#include <sys/wait.h>

namespace kxboard::dos::posix {

namespace {

// What the child tells the parent: one byte, then errno for 'E'.
struct Answer {
    char what;  // 'F' free, 'L' locked, 'E' failed
    int error;
};

// In the child: its own open, then an exclusive lock tried there, as a
// writing node takes it. An open that may write takes it; one that may only
// read asks whether it would be granted (a read-only descriptor cannot hold
// an exclusive lock, and a read lock would never meet a read lock held
// here).
// The open is made as every open of a board file is: beneath the held
// directory where there is one, following no link, never waiting (a FIFO
// put in the file's place is refused, not waited on), and of a regular
// file only. A refusal of the layer's own is sent as its (negative) reason.
int open_again(const char* os_path, int flags, bool* beneath) {
    int dir = -1;
    const char* rest = nullptr;
    flags |= O_NONBLOCK | O_NOCTTY;
    *beneath = held_dir_of(os_path, &dir, &rest);
    if (*beneath) return open_beneath(dir, rest, flags, 0);
    return sys_open(os_path, flags);
}

int refusal_of(mode_t mode) {
    if (S_ISFIFO(mode)) return static_cast<int>(kReasonFifo);
    if (S_ISSOCK(mode)) return static_cast<int>(kReasonSocket);
    if (S_ISCHR(mode)) return static_cast<int>(kReasonCharacterDevice);
    if (S_ISBLK(mode)) return static_cast<int>(kReasonBlockDevice);
    if (S_ISDIR(mode)) return EISDIR;
    return static_cast<int>(kReasonNotRegular);
}

Answer try_in_child(const char* os_path, std::uint32_t offset, std::uint32_t length) {
    bool may_write = true;
    bool beneath = false;
    int fd = open_again(os_path, O_RDWR, &beneath);
    if (fd < 0 && (errno == EACCES || errno == EROFS)) {
        may_write = false;
        fd = open_again(os_path, O_RDONLY, &beneath);
    }
    if (fd < 0) return {'E', errno == ELOOP && beneath ? static_cast<int>(kReasonSymbolicLink) : errno};
    struct stat st;
    int why = 0;
    if (sys_fstat(fd, &st) != 0) why = errno;
    else if (!S_ISREG(st.st_mode)) why = refusal_of(st.st_mode);
    if (why != 0) {
        sys_close(fd);
        return {'E', why};
    }
    struct flock fl = lock_request(F_WRLCK, static_cast<off_t>(offset), static_cast<off_t>(length));
    const int rc = sys_lock_call(fd, may_write ? F_OFD_SETLK : F_OFD_GETLK, &fl);
    const int error = errno;
    sys_close(fd);  // lets go of what the child got
    if (rc == 0) return !may_write && fl.l_type != F_UNLCK ? Answer{'L', 0} : Answer{'F', 0};
    if (error == EAGAIN || error == EACCES) return {'L', 0};
    return {'E', error};
}

}  // namespace

}  // namespace kxboard::dos::posix

namespace kxboard::dos {

using namespace kxboard::dos::posix;

const char* lock_kind(int handle) {
    struct flock fl = lock_request(F_WRLCK, 0, 1);
    if (sys_fcntl_lock(handle, F_OFD_GETLK, &fl) == 0) return "open-file-description locks (F_OFD_SETLK)";
    if (errno == EINVAL) {
        fl = lock_request(F_WRLCK, 0, 1);
        if (sys_fcntl_lock(handle, F_GETLK, &fl) == 0) return "classic POSIX record locks (F_SETLK)";
    }
    fail_errno(errno);
    return nullptr;
}

int locked_elsewhere(const char* path, std::uint32_t offset, std::uint32_t length) {
    char os_path[4096];
    if (!os::map_path(path, os_path, sizeof os_path)) return -1;
    if (length == 0) {
        fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        fail_errno(errno);
        return -1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        fail_errno(error);
        return -1;
    }
    if (child == 0) {
        ::close(channel[0]);
        const Answer answer = try_in_child(os_path, offset, length);
        write_all(channel[1], &answer, sizeof answer);
        ::_exit(0);
    }
    ::close(channel[1]);
    Answer answer{'E', EIO};
    std::size_t got = 0;
    while (got < sizeof answer) {
        const ssize_t n = ::read(channel[0], reinterpret_cast<char*>(&answer) + got, sizeof answer - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof answer) answer = {'E', EIO};
    if (answer.what == 'F') return 0;
    if (answer.what == 'L') return 1;
    if (answer.error < 0) {  // a refusal of the layer's own: a link, a FIFO
        note_os_error(answer.error);
        fail(ERR_ACCESS_DENIED);
        return -1;
    }
    fail_errno(answer.error);
    return -1;
}

}  // namespace kxboard::dos

// ================================================================ the lock protocol's checker

#if defined(KX_LOCK_CHECK)
#include <execinfo.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace kxboard::dos::os {

#if defined(KX_LOCK_CHECK)

void capture_call_site(CallSite* site) { site->depth = ::backtrace(site->frames, 12); }

bool handle_name(int handle, char* out, std::size_t out_size) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", handle);
    const ssize_t n = ::readlink(link, out, out_size - 1);
    if (n <= 0) return false;
    out[n] = '\0';
    return true;
}

namespace {

void print_site(const char* title, const CallSite* site) {
    write_error(title, std::strlen(title));
    // The first frames are the capture and the layer's own noting.
    for (int i = 2; i < site->depth; ++i) {
        char place[480], line[512];
        __sanitizer_symbolize_pc(site->frames[i], "%F %S", place, sizeof place);
        std::snprintf(line, sizeof line, "    #%d %s\n", i - 2, place);
        write_error(line, std::strlen(line));
    }
}

}  // namespace

void lock_check_abort(const char* text, const CallSite* call, const CallSite* held) {
    write_error(text, std::strlen(text));
    print_site("  the call:\n", call);
    print_site("  the lock held, taken at:\n", held);
    std::abort();
}

#else

void capture_call_site(CallSite*) {}
bool handle_name(int, char*, std::size_t) { return false; }
void lock_check_abort(const char* text, const CallSite*, const CallSite*) {
    write_error(text, std::strlen(text));
    std::abort();
}

#endif

}  // namespace kxboard::dos::os
