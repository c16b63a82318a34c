// The system-call table, DOS error numbers, and the calls that restart
// after EINTR and continue short transfers: the hard cases of POSIX, each
// handled here once.

#include "platform/posix/internal.h"

namespace dos::sys {

#define KX_SYSCALL_REAL(entry, name, result, parameters, call) [] parameters -> result { return call; },
const Table real = {KX_SYSCALLS(KX_SYSCALL_REAL)};
#undef KX_SYSCALL_REAL
Table table = real;

}  // namespace dos::sys

namespace dos::posix {

// ================================================================ errors

int dos_error_of(int e) {
    note_os_error(e);
    switch (e) {
    case ENOENT:
    case ENOTDIR:
        return dos::ERR_FILE_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return dos::ERR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
        return dos::ERR_ACCESS_DENIED;
    case EBADF:
        return dos::ERR_INVALID_HANDLE;
    case EEXIST:
        return dos::ERR_FILE_EXISTS;
    default:
        return dos::ERR_GENERAL_FAILURE;
    }
}

void fail_errno(int e) { fail(dos_error_of(e)); }

// ================================================================ system calls
// Every POSIX call below goes through dos::sys::table, so that tests can
// break one. EINTR is retried and short transfers continue here only. close() is not retried (Linux frees the fd even
// on EINTR, so a retry could close a reused handle); F_SETLK/F_OFD_SETLK never wait, so retrying cannot block.

int sys_open(const char* path, int flags) { return restarting(dos::sys::table.open, path, flags | O_CLOEXEC, 0666); }

// 0, or the errno of a failed close (EINTR counts as closed).
int sys_close(int fd) {
    if (dos::sys::table.close(fd) == 0 || errno == EINTR) return 0;
    return errno;
}

int sys_fcntl_lock(int fd, int cmd, struct flock* fl) { return restarting(dos::sys::table.fcntl_lock, fd, cmd, fl); }
int sys_ftruncate(int fd, off_t size) { return restarting(dos::sys::table.ftruncate, fd, size); }
int sys_fstat(int fd, struct stat* st) { return restarting(dos::sys::table.fstat, fd, st); }
int sys_lstat(const char* path, struct stat* st) { return restarting(dos::sys::table.lstat, path, st); }
int sys_stat(const char* path, struct stat* st) { return restarting(dos::sys::table.stat, path, st); }
int sys_access(const char* path, int mode) { return restarting(dos::sys::table.access, path, mode); }
off_t sys_lseek(int fd, off_t offset, int whence) { return restarting(dos::sys::table.lseek, fd, offset, whence); }
int sys_fcntl_getfl(int fd) { return restarting(dos::sys::table.fcntl_getfl, fd); }
int sys_futimens(int fd, const struct timespec* times) { return restarting(dos::sys::table.futimens, fd, times); }
DIR* sys_opendir(const char* path) { return restarting(dos::sys::table.opendir, path); }
struct dirent* sys_readdir(DIR* dir) { return restarting(dos::sys::table.readdir, dir); }

bool write_all(int fd, const void* buffer, std::size_t n) {
    int err = 0;
    return os::write_at(fd, buffer, n, -1, &err) == n;
}

}  // namespace dos::posix

namespace dos::os {

bool error_text(long os_error, char* out, std::size_t out_size) {
    if (out_size == 0) return false;
    // The GNU strerror_r gives its text, in out or a static string.
    const char* text = ::strerror_r(static_cast<int>(os_error), out, out_size);
    if (text == nullptr) return false;
    if (text != out) {
        if (std::strlen(text) >= out_size) return false;
        std::strcpy(out, text);
    }
    return true;
}

// The transfers under the common streams (common/os.h): short transfers
// continue and EINTR is retried here; a failure is reported as its DOS error.
std::size_t read_at(File file, void* buffer, std::size_t n, std::int64_t offset, int* err) {
    const int fd = static_cast<int>(file);
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    *err = 0;
    while (done < n) {
        ssize_t got = dos::sys::table.pread(fd, p + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got > 0) {
            done += static_cast<std::size_t>(got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            *err = posix::dos_error_of(errno);
            break;
        }
    }
    return done;
}

// A negative offset writes at the descriptor's own position: append streams
// have O_APPEND, which puts each write at the end.
std::size_t write_at(File file, const void* buffer, std::size_t n, std::int64_t offset, int* err) {
    const int fd = static_cast<int>(file);
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    *err = 0;
    while (done < n) {
        ssize_t put = offset < 0
            ? dos::sys::table.write(fd, p + done, n - done)
            : dos::sys::table.pwrite(fd, p + done, n - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (put > 0) {
            done += static_cast<std::size_t>(put);
        } else if (put == 0) {
            *err = posix::dos_error_of(EIO);
            break;
        } else if (errno != EINTR) {
            *err = posix::dos_error_of(errno);
            break;
        }
    }
    return done;
}

}  // namespace dos::os

namespace dos {

const char* program_name() { return program_invocation_short_name; }

}  // namespace dos
