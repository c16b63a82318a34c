// DOS services over POSIX (Linux). The only file of the project that knows
// POSIX; docs/platform.md describes the choices made here.

#include "platform/dos.h"
#include "platform/syscalls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <type_traits>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) >= 8, "region locks and the sharing marker need 64-bit offsets");

namespace dos {

// An open file as the callers see it. Binary streams keep only a position;
// text streams also hold a read buffer and a write buffer.
class Stream {
public:
    Stream* prev = nullptr;  // registry links
    Stream* next = nullptr;
    int fd = -1;
    bool open = false;
    bool text = false;
    bool readable = false;
    bool writable = false;
    bool append = false;     // every write goes to the end of the file
    bool at_eof = false;
    bool error = false;      // a write of buffered text failed; kept until the close reports it
    std::int64_t pos = 0;    // file offset of the next byte to transfer (text: after the read buffer)
    unsigned char* rbuf = nullptr;  // text only
    std::size_t rlen = 0;
    std::size_t rpos = 0;
    unsigned char* wbuf = nullptr;  // text only
    std::size_t wlen = 0;
};

}  // namespace dos

namespace dos::sys {

// fcntl is variadic; the table's entries take the argument their commands need.
const Table real = {
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); },
    ::close,
    ::pread,
    ::pwrite,
    ::write,
    ::lseek,
    ::ftruncate,
    [](int fd, struct stat* st) { return ::fstat(fd, st); },
    [](const char* path, struct stat* st) { return ::lstat(path, st); },
    [](const char* path, struct stat* st) { return ::stat(path, st); },
    ::access,
    [](int fd, int command, struct flock* lock) { return ::fcntl(fd, command, lock); },
    [](int fd) { return ::fcntl(fd, F_GETFL); },
    ::futimens,
    ::opendir,
    ::readdir,
    ::closedir,
};
Table table = real;

}  // namespace dos::sys

namespace {

using dos::Stream;

// ================================================================ errors

int g_error = dos::ERR_NONE;

int dos_error_of(int e) {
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

void fail(int dos_error) { g_error = dos_error; }
void fail_errno(int e) { g_error = dos_error_of(e); }

// ================================================================ system calls
// Every POSIX call below goes through dos::sys::table, so that tests can
// break one. EINTR is retried and short transfers continue here only. close() is not retried (Linux frees the fd even
// on EINTR, so a retry could close a reused handle); F_SETLK/F_OFD_SETLK never wait, so retrying cannot block.

// Calls a system call again for as long as a signal interrupts it. errno
// is cleared first, so that a null result that is no failure (readdir at
// the end of a directory) is not taken for an interrupted one.
template <typename Result>
bool failed(Result rc) {
    if constexpr (std::is_pointer_v<Result>) return rc == nullptr;
    else return rc == -1;
}

template <typename Call, typename... Args>
auto restarting(Call call, Args... args) {
    for (;;) {
        errno = 0;
        auto rc = call(args...);
        if (!failed(rc) || errno != EINTR) return rc;
    }
}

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

// Reads up to n bytes at offset. Returns the count moved; *err is 0 when it
// stopped at end of file, else the errno that stopped it.
std::size_t read_at(int fd, void* buffer, std::size_t n, std::int64_t offset, int* err) {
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
            *err = errno;
            break;
        }
    }
    return done;
}

// Writes n bytes at offset, or at the descriptor's own position when offset
// is negative (append streams: O_APPEND puts each write at the end). Returns
// the count moved; *err is the errno when fewer than n were moved.
std::size_t write_at(int fd, const void* buffer, std::size_t n, std::int64_t offset, int* err) {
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
            *err = EIO;
            break;
        } else if (errno != EINTR) {
            *err = errno;
            break;
        }
    }
    return done;
}

bool write_all(int fd, const void* buffer, std::size_t n) {
    int err = 0;
    return write_at(fd, buffer, n, -1, &err) == n;
}

void sys_sleep(unsigned ms) {
    struct timespec left;
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// ================================================================ paths

bool is_separator(char c) { return c == '\\' || c == '/'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
unsigned char fold(unsigned char c) { return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c; }

bool same_ignoring_case(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Looks in directory dir for an entry equal to name[0..n) ignoring the case
// of a..z, as a FAT volume would match it. On a hit the entry's spelling is
// copied over name (same length). Of several candidates the lowest in byte
// order wins, so the answer does not depend on directory order.
bool find_ignoring_case(const char* dir, char* name, std::size_t n) {
    DIR* d = sys_opendir(dir);
    if (d == nullptr) return false;
    char best[NAME_MAX + 1];
    bool found = false;
    while (const dirent* e = sys_readdir(d)) {
        if (std::strlen(e->d_name) != n || !same_ignoring_case(e->d_name, name, n)) continue;
        if (!found || std::memcmp(e->d_name, best, n) < 0) {
            std::memcpy(best, e->d_name, n);
            found = true;
        }
    }
    dos::sys::table.closedir(d);
    if (found) std::memcpy(name, best, n);
    return found;
}

// A path too long for the output counts as one that names nothing.
bool map_path(const char* dos_path, char* out, std::size_t out_size) {
    if (dos_path == nullptr || out == nullptr || out_size < 2) {
        fail(dos::ERR_FILE_NOT_FOUND);
        return false;
    }
    // An empty path names no file (it would otherwise be the current directory).
    if (dos_path[0] == '\0') {
        fail(dos::ERR_FILE_NOT_FOUND);
        return false;
    }
    const char* p = dos_path;
    if (is_ascii_alpha(p[0]) && p[1] == ':') p += 2;
    std::size_t len = 0;
    if (is_separator(*p)) out[len++] = '/';
    out[len] = '\0';

    while (*p != '\0') {
        while (is_separator(*p)) ++p;
        if (*p == '\0') break;
        const char* start = p;
        while (*p != '\0' && !is_separator(*p)) ++p;
        const std::size_t n = static_cast<std::size_t>(p - start);
        const char* rest = p;
        while (is_separator(*rest)) ++rest;
        const bool last = *rest == '\0';

        const std::size_t dir_len = len;
        const bool need_slash = len > 0 && out[len - 1] != '/';
        if (len + (need_slash ? 1 : 0) + n + 1 > out_size) {
            fail(dos::ERR_FILE_NOT_FOUND);
            return false;
        }
        if (need_slash) out[len++] = '/';
        char* name = out + len;
        std::memcpy(name, start, n);
        len += n;
        out[len] = '\0';

        const bool dots = (n == 1 && start[0] == '.') || (n == 2 && start[0] == '.' && start[1] == '.');
        if (dots) continue;
        struct stat st;
        if (sys_lstat(out, &st) == 0) continue;  // exact name
        if (errno == ENOTDIR) {
            fail(dos::ERR_FILE_NOT_FOUND);
            return false;
        }
        if (errno != ENOENT) continue;  // e.g. no search permission: the open reports it

        char dir[PATH_MAX];
        if (dir_len == 0) {
            std::strcpy(dir, ".");
        } else {
            std::memcpy(dir, out, dir_len);
            dir[dir_len] = '\0';
        }
        if (!find_ignoring_case(dir, name, n) && !last) {
            fail(dos::ERR_FILE_NOT_FOUND);
            return false;
        }
    }
    if (len == 0) std::strcpy(out, ".");
    return true;
}

// ================================================================ sharing
// A deny-write stream holds a shared OFD lock on the byte at 2^32, which no
// data byte and no region lock (offsets are 32-bit, clamped below) reaches.

constexpr off_t kMarkerOffset = off_t{1} << 32;

struct flock marker_lock(short type) {
    struct flock fl;
    std::memset(&fl, 0, sizeof fl);
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = kMarkerOffset;
    fl.l_len = 1;
    return fl;
}

// True when another open file description holds the marker.
bool someone_denies_write(int fd) {
    struct flock fl = marker_lock(F_WRLCK);
    int rc = sys_fcntl_lock(fd, F_OFD_GETLK, &fl);
    if (rc == -1 && errno == EINVAL) {
        fl = marker_lock(F_WRLCK);
        rc = sys_fcntl_lock(fd, F_GETLK, &fl);
    }
    // A file system that cannot test locks cannot hold the marker either.
    return rc == 0 && fl.l_type != F_UNLCK;
}

// 0, or the DOS error that refuses the open.
int take_marker(int fd) {
    struct flock fl = marker_lock(F_RDLCK);
    if (sys_fcntl_lock(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EAGAIN || errno == EACCES) return dos::ERR_SHARING_VIOLATION;
    if (errno == EINVAL) return 0;  // no OFD locks here: the stream works without the marker
    return dos_error_of(errno);
}

// ================================================================ streams

constexpr std::size_t kTextBuffer = 4096;
constexpr int kHandleTable = 1024;

Stream* g_first = nullptr;              // registry of every Stream not yet released
Stream* g_by_handle[kHandleTable] = {};  // open streams by descriptor

void registry_add(Stream* s) {
    s->prev = nullptr;
    s->next = g_first;
    if (g_first != nullptr) g_first->prev = s;
    g_first = s;
}

void registry_remove(Stream* s) {
    if (s->prev != nullptr) s->prev->next = s->next;
    else if (g_first == s) g_first = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

Stream* stream_of_handle(int fd) {
    if (fd < 0) return nullptr;
    if (fd < kHandleTable) return g_by_handle[fd];
    for (Stream* s = g_first; s != nullptr; s = s->next)
        if (s->open && s->fd == fd) return s;
    return nullptr;
}

bool usable(Stream* s) {
    if (s == nullptr || !s->open) {
        fail(dos::ERR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// After a write of put bytes: the next byte's offset.
void advance_after_write(Stream* s, std::size_t put) {
    if (s->append) {
        off_t end = sys_lseek(s->fd, 0, SEEK_CUR);
        if (end >= 0) s->pos = end;
    } else {
        s->pos += static_cast<std::int64_t>(put);
    }
}

// A failed write is kept with the stream, as a C stream keeps its error
// flag: later writes that succeed do not clear it, and the close reports it.
void write_failed(Stream* s, int err) {
    s->error = true;
    fail_errno(err);
}

// Writes out buffered text. Text that cannot be written is dropped, and the
// stream's error flag keeps the loss for ferror() and fclose().
bool flush_text(Stream* s) {
    if (s->wlen == 0) return true;
    int err = 0;
    std::size_t put = write_at(s->fd, s->wbuf, s->wlen, s->append ? -1 : s->pos, &err);
    s->wlen = 0;
    advance_after_write(s, put);
    if (err != 0) {
        write_failed(s, err);
        return false;
    }
    return true;
}

// Offset in the file of the next byte the caller would read.
std::int64_t logical_pos(const Stream* s) {
    return s->pos - static_cast<std::int64_t>(s->rlen - s->rpos);
}

void drop_read_buffer(Stream* s) {
    s->pos = logical_pos(s);
    s->rlen = s->rpos = 0;
}

// Flushes and closes the descriptor; the object stays allocated. -1 when
// any write of the stream failed, now or earlier.
int close_stream(Stream* s) {
    int rc = 0;
    if (s->text && !flush_text(s)) rc = -1;
    if (s->error) rc = -1;
    if (s->fd >= 0 && s->fd < kHandleTable && g_by_handle[s->fd] == s) g_by_handle[s->fd] = nullptr;
    int err = sys_close(s->fd);
    if (err != 0) {
        fail_errno(err);
        rc = -1;
    }
    s->open = false;
    s->fd = -1;
    std::free(s->rbuf);
    std::free(s->wbuf);
    s->rbuf = s->wbuf = nullptr;
    s->rlen = s->rpos = s->wlen = 0;
    return rc;
}

int close_all() {
    int closed = 0;
    for (Stream* s = g_first; s != nullptr; s = s->next) {
        if (!s->open) continue;
        close_stream(s);
        ++closed;
    }
    return closed;
}

// Next character of a text stream with CR dropped; -1 at end of file or at a
// Ctrl-Z, which is left unread so the stream stays at its end.
int text_getc(Stream* s) {
    for (;;) {
        if (s->rpos == s->rlen) {
            int err = 0;
            std::size_t got = read_at(s->fd, s->rbuf, kTextBuffer, s->pos, &err);
            s->rlen = got;
            s->rpos = 0;
            s->pos += static_cast<std::int64_t>(got);
            if (got == 0) {
                if (err != 0) fail_errno(err);
                else s->at_eof = true;
                return -1;
            }
        }
        unsigned char c = s->rbuf[s->rpos];
        if (c == 26) {
            s->at_eof = true;
            return -1;
        }
        ++s->rpos;
        if (c != '\r') return c;
    }
}

bool can_read(Stream* s) {
    if (!usable(s)) return false;
    if (!s->readable) {
        fail(dos::ERR_ACCESS_DENIED);
        return false;
    }
    if (s->text && s->wlen > 0 && !flush_text(s)) return false;
    return true;
}

bool can_write(Stream* s) {
    if (!usable(s)) return false;
    if (!s->writable) {
        fail(dos::ERR_ACCESS_DENIED);
        return false;
    }
    if (s->text) drop_read_buffer(s);
    return true;
}

// Moves n bytes to the stream; returns how many were taken.
std::size_t put_bytes(Stream* s, const unsigned char* p, std::size_t n) {
    if (!s->text) {
        int err = 0;
        std::size_t put = write_at(s->fd, p, n, s->append ? -1 : s->pos, &err);
        advance_after_write(s, put);
        if (err != 0) write_failed(s, err);
        return put;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (s->wlen + 2 > kTextBuffer && !flush_text(s)) return i;
        if (p[i] == '\n') s->wbuf[s->wlen++] = '\r';
        s->wbuf[s->wlen++] = p[i];
    }
    return n;
}

std::size_t get_bytes(Stream* s, unsigned char* p, std::size_t n) {
    if (!s->text) {
        int err = 0;
        std::size_t got = read_at(s->fd, p, n, s->pos, &err);
        s->pos += static_cast<std::int64_t>(got);
        if (got < n) {
            if (err != 0) fail_errno(err);
            else s->at_eof = true;
        }
        return got;
    }
    std::size_t i = 0;
    while (i < n) {
        int c = text_getc(s);
        if (c < 0) break;
        p[i++] = static_cast<unsigned char>(c);
    }
    return i;
}

struct OpenMode {
    bool read = false;
    bool write = false;
    bool append = false;
    bool truncate = false;
    bool create = false;
    bool exclusive = false;
    bool text = true;
};

bool parse_mode(const char* mode, OpenMode* m) {
    if (mode == nullptr) return false;
    switch (mode[0]) {
    case 'r': m->read = true; break;
    case 'w': m->write = m->truncate = m->create = true; break;
    case 'a': m->write = m->append = m->create = true; break;
    default: return false;
    }
    for (const char* c = mode + 1; *c != '\0'; ++c) {
        switch (*c) {
        case '+': m->read = m->write = true; break;
        case 'b': m->text = false; break;
        case 't': m->text = true; break;
        case 'x': m->create = m->exclusive = true; break;
        default: return false;
        }
    }
    return true;
}

int open_flags(const OpenMode& m, bool force_read) {
    int flags = (m.read || force_read) ? (m.write ? O_RDWR : O_RDONLY) : O_WRONLY;
    if (m.append) flags |= O_APPEND;
    if (m.create) flags |= O_CREAT;
    if (m.exclusive) flags |= O_EXCL;
    return flags;  // never O_TRUNC: the sharing check comes first
}

// Opens the descriptor and applies the sharing rules. -1 with the error set.
int open_shared(const char* host, const OpenMode& m, int share) {
    const bool deny_write = share == dos::SH_DENYWR;
    int fd = -1;
    bool has_read = m.read;
    if (deny_write && !m.read) {
        // The marker is a read lock, which needs read access.
        fd = sys_open(host, open_flags(m, true));
        if (fd >= 0) has_read = true;
        else if (errno != EACCES && errno != EPERM) {
            fail_errno(errno);
            return -1;
        }
    }
    if (fd < 0) fd = sys_open(host, open_flags(m, false));
    if (fd < 0) {
        fail_errno(errno);
        return -1;
    }
    struct stat st;
    int refusal = 0;
    if (sys_fstat(fd, &st) != 0) refusal = dos_error_of(errno);
    else if (S_ISDIR(st.st_mode)) refusal = dos::ERR_ACCESS_DENIED;
    // Marker first, then the check: of two deny-write writers racing, neither wins.
    if (refusal == 0 && deny_write && has_read) refusal = take_marker(fd);
    if (refusal == 0 && m.write && someone_denies_write(fd)) refusal = dos::ERR_SHARING_VIOLATION;
    // A file this call has just created exclusively is empty already, and a
    // peer may have written to it since: only the plain "w" modes truncate.
    if (refusal == 0 && m.truncate && !m.exclusive && sys_ftruncate(fd, 0) != 0) refusal = dos_error_of(errno);
    if (refusal != 0) {
        sys_close(fd);
        fail(refusal);
        return -1;
    }
    return fd;
}

// ================================================================ locks

// Region [offset, offset + length) clamped below 2^32, the sharing marker.
void region(struct flock* fl, short type, std::uint32_t offset, std::uint32_t length) {
    std::memset(fl, 0, sizeof *fl);
    const std::uint64_t room = (std::uint64_t{1} << 32) - offset;
    fl->l_type = type;
    fl->l_whence = SEEK_SET;
    fl->l_start = static_cast<off_t>(offset);
    fl->l_len = static_cast<off_t>(length < room ? length : room);
}

int region_lock(int handle, short type, std::uint32_t offset, std::uint32_t length) {
    if (length == 0) {  // POSIX would take it as "to the end of the file"
        fail(dos::ERR_INVALID_FUNCTION);
        return -1;
    }
    struct flock fl;
    region(&fl, type, offset, length);
    int rc = sys_fcntl_lock(handle, F_OFD_SETLK, &fl);
    if (rc == -1 && errno == EINVAL) {
        // Some mounts (CIFS) refuse OFD locks. A classic lock dies with any close of the file in this
        // process, which is harmless here: no lock of this system is held beyond one call.
        region(&fl, type, offset, length);
        rc = sys_fcntl_lock(handle, F_SETLK, &fl);
    }
    if (rc == 0) return 0;
    if (errno == EAGAIN || errno == EACCES) fail(dos::ERR_LOCK_VIOLATION);
    else fail_errno(errno);
    return -1;
}

// Exclusive on a handle open for writing, shared on a read-only one.
short lock_type_of(int handle) {
    if (const Stream* s = stream_of_handle(handle)) return s->writable ? F_WRLCK : F_RDLCK;
    int flags = sys_fcntl_getfl(handle);
    if (flags != -1 && (flags & O_ACCMODE) == O_RDONLY) return F_RDLCK;
    return F_WRLCK;  // a bad handle fails in the lock call itself
}

// ================================================================ file time

void pack_time(std::time_t t, std::uint16_t* date, std::uint16_t* time) {
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    ::tzset();
    if (::localtime_r(&t, &tm) == nullptr || tm.tm_year < 80) {
        *date = (1 << 5) | 1;  // 1980-01-01 00:00:00, the first stamp DOS knows
        *time = 0;
        return;
    }
    if (tm.tm_year > 207) {
        *date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        *time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    *date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    *time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

// ================================================================ time and pause

dos::DelayHook g_delay_hook = nullptr;

// ================================================================ console
// The console keeps a picture of the screen as the program drew it. A
// refresh sends the terminal only the cells that changed since the last
// one, then the cursor and the colour as they stand: the latest state, not
// every step on the way. It runs at most every 40 ms in cputs(), and in
// delay(), before print(), at exit() and at the end of the program, so the
// bytes sent grow with the time a program draws, not with how often it
// redraws a cell. TERM=dumb turns the console off; NO_COLOR (set, not
// empty) leaves out every colour sequence.

constexpr std::size_t kConsoleBuffer = 4096;
constexpr long kConsoleIntervalNs = 40L * 1000 * 1000;
constexpr int kScreenColumns = 132;  // the largest DOS text screen
constexpr int kScreenRows = 60;
constexpr int kDefaultColour = -1;   // the terminal's own colours
// Past this column a terminal may wrap, so the cursor is taken as unknown.
constexpr int kSafeColumns = 80;

// A character cell; ch 0 is a cell the program has not drawn (wanted) or
// whose content on the terminal is not known (shown).
struct Cell {
    char ch;
    signed char colour;
};

struct Console {
    bool tried = false;
    int fd = -1;
    bool colour_on = true;
    std::size_t len = 0;
    struct timespec last = {0, 0};
    int column = 0, row = 0;            // the program's cursor; 0: no gotoxy yet
    int colour = kDefaultColour;        // the program's colour
    int term_column = 0, term_row = 0;  // the terminal's cursor; 0: not known
    int term_colour = kDefaultColour;
    bool dirty[kScreenRows] = {};
    Cell wanted[kScreenRows][kScreenColumns] = {};
    Cell shown[kScreenRows][kScreenColumns] = {};
    char buf[kConsoleBuffer] = {};
};
constinit Console g_console;

bool console_ready() {
    if (!g_console.tried) {
        g_console.tried = true;
        const char* term = std::getenv("TERM");
        if (term != nullptr && std::strcmp(term, "dumb") == 0) return false;
        const char* no_colour = std::getenv("NO_COLOR");
        g_console.colour_on = no_colour == nullptr || no_colour[0] == '\0';
        g_console.fd = sys_open("/dev/tty", O_WRONLY | O_NOCTTY);
    }
    return g_console.fd >= 0;
}

void console_write_out() {
    if (g_console.len > 0 && g_console.fd >= 0) write_all(g_console.fd, g_console.buf, g_console.len);
    g_console.len = 0;
}

void console_put(const char* p, std::size_t n) {
    while (n > 0) {
        if (g_console.len == kConsoleBuffer) console_write_out();
        std::size_t room = kConsoleBuffer - g_console.len;
        std::size_t take = n < room ? n : room;
        std::memcpy(g_console.buf + g_console.len, p, take);
        g_console.len += take;
        p += take;
        n -= take;
    }
}

void send_cursor(int column, int row) {
    if (g_console.term_column == column && g_console.term_row == row) return;
    char seq[32];
    int n = std::snprintf(seq, sizeof seq, "\x1b[%d;%dH", row, column);
    console_put(seq, static_cast<std::size_t>(n));
    g_console.term_column = column;
    g_console.term_row = row;
}

void send_colour(int colour) {
    if (!g_console.colour_on || g_console.term_colour == colour) return;
    // The DOS palette runs blue, green, cyan, red...; ECMA-48 runs red,
    // green, yellow, blue...: the same three bits, red and blue swapped.
    static constexpr int kEcmaOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};
    char seq[16];
    int n = colour == kDefaultColour
                ? std::snprintf(seq, sizeof seq, "\x1b[0m")
                : std::snprintf(seq, sizeof seq, "\x1b[%dm", kEcmaOf[colour & 7] + (colour < 8 ? 30 : 90));
    console_put(seq, static_cast<std::size_t>(n));
    g_console.term_colour = colour;
}

// One character where the terminal's cursor is.
void send_char(char ch, int colour) {
    send_colour(colour);
    console_put(&ch, 1);
    if (g_console.term_column > 0 && g_console.term_column < kSafeColumns) ++g_console.term_column;
    else g_console.term_column = 0;
}

bool same_cell(Cell a, Cell b) { return a.ch == b.ch && (a.ch == ' ' || a.colour == b.colour); }

// The picture's changes, then the program's cursor and colour.
void console_render() {
    for (int r = 0; r < kScreenRows; ++r) {
        if (!g_console.dirty[r]) continue;
        g_console.dirty[r] = false;
        for (int c = 0; c < kScreenColumns; ++c) {
            const Cell wanted = g_console.wanted[r][c];
            Cell& shown = g_console.shown[r][c];
            if (wanted.ch == 0 || same_cell(wanted, shown)) continue;
            send_cursor(c + 1, r + 1);
            send_char(wanted.ch, wanted.colour);
            shown = wanted;
        }
    }
    if (g_console.column > 0) send_cursor(g_console.column, g_console.row);
    send_colour(g_console.colour);
}

// The refresh: renders the picture and writes out what it gave.
void console_flush() {
    if (g_console.fd < 0) return;
    console_render();
    console_write_out();
    ::clock_gettime(CLOCK_MONOTONIC, &g_console.last);
}

void console_flush_if_due() {
    struct timespec now;
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return;
    long long elapsed = (static_cast<long long>(now.tv_sec) - g_console.last.tv_sec) * 1000000000LL +
                        (now.tv_nsec - g_console.last.tv_nsec);
    if (elapsed >= kConsoleIntervalNs) console_flush();
}

// One character of cputs(): into the picture at the cursor; outside the
// picture, or before any gotoxy(), straight to the terminal after what the
// picture holds.
void console_char(char ch) {
    Console& con = g_console;
    const bool placed = con.column > 0;
    if (placed && ch == '\r') {
        con.column = 1;
    } else if (placed && ch == '\n') {
        ++con.row;
    } else if (placed && con.column <= kScreenColumns && con.row <= kScreenRows) {
        con.wanted[con.row - 1][con.column - 1] = {ch, static_cast<signed char>(con.colour)};
        con.dirty[con.row - 1] = true;
        ++con.column;
    } else {
        console_render();
        send_char(ch, con.colour);
        if (placed) ++con.column;
    }
}

// ================================================================ program
// Constructed before every other static object and so destroyed after all
// of them: whatever the global record files left open is flushed and closed.

constexpr int kMaxExitHandlers = 32;
void (*g_exit_handler[kMaxExitHandlers])() = {};
int g_exit_handlers = 0;
bool g_exiting = false;

// Registered with the C library at the first atexit(), after the global
// objects are built: our handlers run, last registered first, before their
// teardown. From here on the program is exiting.
void run_exit_handlers() {
    g_exiting = true;
    while (g_exit_handlers > 0) g_exit_handler[--g_exit_handlers]();
}

struct Teardown {
    Teardown() {}
    ~Teardown() {
        g_exiting = true;
        close_all();
        console_flush();
    }
};
__attribute__((init_priority(101))) Teardown g_teardown;

}  // namespace

namespace dos {

// ================================================================ errors

int error_number() { return g_error; }

// ================================================================ sharing

std::uint8_t share_installation_check() { return 0xFF; }

// ================================================================ paths

bool host_path(const char* dos_path, char* out, std::size_t out_size) {
    return map_path(dos_path, out, out_size);
}

int access(const char* path, int mode) {
    char host[PATH_MAX];
    if (!map_path(path, host, sizeof host)) return -1;
    int amode = F_OK;
    if (mode & 2) amode |= W_OK;
    if (mode & 4) amode |= R_OK;
    if (sys_access(host, amode) == 0) return 0;
    fail_errno(errno);
    return -1;
}

// ================================================================ streams

Stream* fopen(const char* path, const char* mode) { return fsopen(path, mode, SH_COMPAT); }

Stream* fsopen(const char* path, const char* mode, int share) {
    OpenMode m;
    if (!parse_mode(mode, &m)) {
        fail(ERR_INVALID_FUNCTION);
        return nullptr;
    }
    char host[PATH_MAX];
    if (!map_path(path, host, sizeof host)) return nullptr;

    Stream* s = new (std::nothrow) Stream;
    if (s == nullptr) {
        fail(ERR_GENERAL_FAILURE);
        return nullptr;
    }
    if (m.text) {
        s->rbuf = static_cast<unsigned char*>(std::malloc(kTextBuffer));
        s->wbuf = static_cast<unsigned char*>(std::malloc(kTextBuffer));
        if (s->rbuf == nullptr || s->wbuf == nullptr) {
            std::free(s->rbuf);
            std::free(s->wbuf);
            delete s;
            fail(ERR_GENERAL_FAILURE);
            return nullptr;
        }
    }
    int fd = open_shared(host, m, share);
    if (fd < 0) {
        std::free(s->rbuf);
        std::free(s->wbuf);
        delete s;
        return nullptr;
    }
    s->fd = fd;
    s->open = true;
    s->text = m.text;
    s->readable = m.read;
    s->writable = m.write;
    s->append = m.append;
    registry_add(s);
    if (fd < kHandleTable) g_by_handle[fd] = s;
    return s;
}

int fclose(Stream* stream) {
    if (stream == nullptr) {
        fail(ERR_INVALID_HANDLE);
        return -1;
    }
    int rc = stream->open ? close_stream(stream) : 0;  // closed by fcloseall(): just released
    registry_remove(stream);
    delete stream;
    return rc;
}

int fcloseall() { return close_all(); }

std::size_t fread(void* buffer, std::size_t size, std::size_t count, Stream* stream) {
    if (size == 0 || count == 0) return 0;
    if (!can_read(stream)) return 0;
    if (count > SIZE_MAX / size) {
        fail(ERR_INVALID_FUNCTION);
        return 0;
    }
    return get_bytes(stream, static_cast<unsigned char*>(buffer), size * count) / size;
}

std::size_t fwrite(const void* buffer, std::size_t size, std::size_t count, Stream* stream) {
    if (size == 0 || count == 0) return 0;
    if (!can_write(stream)) return 0;
    if (count > SIZE_MAX / size) {
        fail(ERR_INVALID_FUNCTION);
        return 0;
    }
    return put_bytes(stream, static_cast<const unsigned char*>(buffer), size * count) / size;
}

int fgetc(Stream* stream) {
    unsigned char c;
    return fread(&c, 1, 1, stream) == 1 ? c : -1;
}

int fputc(int c, Stream* stream) {
    unsigned char b = static_cast<unsigned char>(c);
    return fwrite(&b, 1, 1, stream) == 1 ? b : -1;
}

char* fgets(char* buffer, int n, Stream* stream) {
    if (buffer == nullptr || n <= 0) {
        fail(ERR_INVALID_FUNCTION);
        return nullptr;
    }
    if (!can_read(stream)) return nullptr;
    const std::size_t limit = static_cast<std::size_t>(n) - 1;
    std::size_t len = 0;
    if (stream->text) {
        while (len < limit) {
            int c = text_getc(stream);
            if (c < 0) break;
            buffer[len++] = static_cast<char>(c);
            if (c == '\n') break;
        }
    } else if (limit > 0) {
        // Reads the most a line could take, then keeps only the line.
        int err = 0;
        std::size_t got = read_at(stream->fd, buffer, limit, stream->pos, &err);
        const void* lf = std::memchr(buffer, '\n', got);
        len = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - buffer) + 1 : got;
        stream->pos += static_cast<std::int64_t>(len);
        if (got < limit && lf == nullptr) {
            if (err != 0) fail_errno(err);
            else stream->at_eof = true;
        }
    }
    buffer[len] = '\0';
    return (len == 0 && limit > 0) ? nullptr : buffer;
}

int fputs(const char* text, Stream* stream) {
    const std::size_t n = std::strlen(text);
    if (n == 0) return usable(stream) ? 0 : -1;
    if (fwrite(text, 1, n, stream) != n) return -1;
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int fprintf(Stream* stream, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    int rc = vfprintf(stream, format, args);
    va_end(args);
    return rc;
}

int vfprintf(Stream* stream, const char* format, std::va_list args) {
    char small[512];
    std::va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    char* text = small;
    char* big = nullptr;
    if (static_cast<std::size_t>(n) >= sizeof small) {
        big = static_cast<char*>(std::malloc(static_cast<std::size_t>(n) + 1));
        if (big == nullptr) {
            fail(ERR_GENERAL_FAILURE);
            return -1;
        }
        std::vsnprintf(big, static_cast<std::size_t>(n) + 1, format, args);
        text = big;
    }
    int rc = n;
    if (n == 0) rc = usable(stream) ? 0 : -1;
    else if (fwrite(text, 1, static_cast<std::size_t>(n), stream) != static_cast<std::size_t>(n)) rc = -1;
    std::free(big);
    return rc;
}

int fseek(Stream* stream, std::int32_t offset, int whence) {
    if (!usable(stream)) return -1;
    if (stream->text && !flush_text(stream)) return -1;
    std::int64_t base = 0;
    switch (whence) {
    case FROM_START:
        break;
    case FROM_CURRENT:
        base = logical_pos(stream);
        break;
    case FROM_END: {
        struct stat st;
        if (sys_fstat(stream->fd, &st) != 0) {
            fail_errno(errno);
            return -1;
        }
        base = st.st_size;
        break;
    }
    default:
        fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    const std::int64_t target = base + offset;
    if (target < 0 || target > INT32_MAX) {
        fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    stream->rlen = stream->rpos = 0;
    stream->pos = target;
    stream->at_eof = false;
    return 0;
}

std::int32_t ftell(Stream* stream) {
    if (!usable(stream)) return -1;
    if (stream->text && !flush_text(stream)) return -1;
    const std::int64_t at = logical_pos(stream);
    if (at > INT32_MAX) {
        fail(ERR_GENERAL_FAILURE);
        return -1;
    }
    return static_cast<std::int32_t>(at);
}

int fflush(Stream* stream) {
    if (stream == nullptr) {
        int rc = 0;
        for (Stream* s = g_first; s != nullptr; s = s->next)
            if (s->open && s->text && !flush_text(s)) rc = -1;
        return rc;
    }
    if (!usable(stream)) return -1;
    return (stream->text && !flush_text(stream)) ? -1 : 0;
}

int feof(Stream* stream) { return (stream != nullptr && stream->open && stream->at_eof) ? 1 : 0; }

int ferror(Stream* stream) { return (stream != nullptr && stream->open && stream->error) ? 1 : 0; }

int fileno(Stream* stream) { return usable(stream) ? stream->fd : -1; }

// ================================================================ handles

std::int32_t filelength(int handle) {
    struct stat st;
    if (sys_fstat(handle, &st) != 0) {
        fail_errno(errno);
        return -1;
    }
    if (st.st_size > INT32_MAX) {
        fail(ERR_GENERAL_FAILURE);
        return -1;
    }
    return static_cast<std::int32_t>(st.st_size);
}

// ================================================================ locks

int lock(int handle, std::uint32_t offset, std::uint32_t length) {
    return region_lock(handle, lock_type_of(handle), offset, length);
}

int unlock(int handle, std::uint32_t offset, std::uint32_t length) {
    return region_lock(handle, F_UNLCK, offset, length);
}

// ================================================================ file time

int getftime(int handle, std::uint16_t* date, std::uint16_t* time) {
    struct stat st;
    if (sys_fstat(handle, &st) != 0) {
        fail_errno(errno);
        return -1;
    }
    pack_time(st.st_mtime, date, time);
    return 0;
}

int setftime(int handle, std::uint16_t date, std::uint16_t time) {
    // Buffered text written at close would move the stamp again.
    if (Stream* s = stream_of_handle(handle); s != nullptr && s->text && !flush_text(s)) return -1;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = (date >> 9) + 80;
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time & 31) * 2;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
        fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = t;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (sys_futimens(handle, times) != 0) {
        fail_errno(errno);
        return -1;
    }
    return 0;
}

// ================================================================ time and pause

void getdate(Date* date) {
    const std::time_t now = std::time(nullptr);
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    ::tzset();
    ::localtime_r(&now, &tm);
    date->year = static_cast<std::int16_t>(tm.tm_year + 1900);
    date->month = static_cast<std::uint8_t>(tm.tm_mon + 1);
    date->day = static_cast<std::uint8_t>(tm.tm_mday);
}

void delay(unsigned ms) {
    console_flush();
    if (g_delay_hook != nullptr) {
        g_delay_hook(ms);
        return;
    }
    sys_sleep(ms);
}

void set_delay_hook(DelayHook hook) { g_delay_hook = hook; }

// ================================================================ heap

void* malloc(std::size_t size) {
    if (size > 65535) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

void free(void* block) { std::free(block); }

// ================================================================ console

void textcolor(int colour) {
    if (console_ready()) g_console.colour = colour & 15;
}

void normvideo() {
    if (console_ready()) g_console.colour = kDefaultColour;
}

void gotoxy(int column, int row) {
    if (!console_ready() || column < 1 || row < 1) return;
    g_console.column = column;
    g_console.row = row;
}

void clrscr() {
    if (!console_ready()) return;
    console_put("\x1b[2J\x1b[H", 7);
    for (int r = 0; r < kScreenRows; ++r) {
        g_console.dirty[r] = false;
        for (int c = 0; c < kScreenColumns; ++c)
            g_console.wanted[r][c] = g_console.shown[r][c] = {' ', static_cast<signed char>(kDefaultColour)};
    }
    g_console.column = g_console.row = 1;
    g_console.term_column = g_console.term_row = 1;
}

void cputs(const char* text) {
    if (!console_ready()) return;
    for (; *text != '\0'; ++text) console_char(*text);
    console_flush_if_due();
}

// ================================================================ program

void print(const char* text) {
    console_flush();  // keeps the screen in order when standard output is the terminal too
    write_all(1, text, std::strlen(text));
}

void exit(int status) {
    console_flush();
    if (g_exiting) {
        // Called again from an exit handler or the teardown, where a second
        // exit() is undefined: the handlers not yet run still run, once
        // each; what is open is flushed and closed instead of the global
        // teardown; the process ends here with the new status.
        while (g_exit_handlers > 0) g_exit_handler[--g_exit_handlers]();
        close_all();
        console_flush();
        std::_Exit(status & 0xFF);
    }
    g_exiting = true;
    std::exit(status & 0xFF);
}

int atexit(void (*handler)()) {
    if (handler == nullptr || g_exit_handlers >= kMaxExitHandlers) {
        fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    static bool registered = false;
    if (!registered) {
        if (std::atexit(run_exit_handlers) != 0) {
            fail(ERR_GENERAL_FAILURE);
            return -1;
        }
        registered = true;
    }
    g_exit_handler[g_exit_handlers++] = handler;
    return 0;
}

// ================================================================ text

int upper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// a..z compare as A..Z; everything else by its unsigned byte value.
int stricmp(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const int ca = fold(static_cast<unsigned char>(*a));
        const int cb = fold(static_cast<unsigned char>(*b));
        if (ca != cb || ca == 0) return ca - cb;
    }
}

std::int32_t atol(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    std::uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    if (negative) value = 0u - value;
    return static_cast<std::int32_t>(value);
}

// ================================================================ file identity
// Added for the file copy. Two names lead to one file when stat() of the
// path, which follows links, finds the device and inode of the handle.

int same_file(int handle, const char* path) {
    struct stat open_file;
    if (sys_fstat(handle, &open_file) != 0) {
        fail_errno(errno);
        return -1;
    }
    char host[PATH_MAX];
    if (!map_path(path, host, sizeof host)) return g_error == ERR_FILE_NOT_FOUND ? 0 : -1;
    struct stat named;
    if (sys_stat(host, &named) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        fail_errno(errno);
        return -1;
    }
    return (named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino) ? 1 : 0;
}

}  // namespace dos
