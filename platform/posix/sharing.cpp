// DOS sharing modes and region locks over open-file-description locks, and
// the open under a sharing mode.

#include "platform/posix/internal.h"

#include <string>

namespace kxboard::dos::posix {

namespace {

// ================================================================ sharing
// A deny-write stream holds a shared OFD lock on the byte at 2^32, which no
// data byte and no region lock (offsets are 32-bit, clamped below) reaches.

constexpr off_t kMarkerOffset = off_t{1} << 32;

struct flock marker_lock(short type) { return lock_request(type, kMarkerOffset, 1); }

// True when another open file description holds the marker.
bool someone_denies_write(int fd) {
    struct flock fl = marker_lock(F_WRLCK);
    const int rc = sys_lock_call(fd, F_OFD_GETLK, &fl);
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

// ================================================================ opening

int open_flags(const OpenMode& m, bool force_read) {
    int flags = (m.read || force_read) ? (m.write ? O_RDWR : O_RDONLY) : O_WRONLY;
    if (m.append) flags |= O_APPEND;
    if (m.create) flags |= O_CREAT;
    if (m.exclusive) flags |= O_EXCL;
    if (m.no_follow) flags |= O_NOFOLLOW;
    // A FIFO would hold the open up until its other end is opened.
    flags |= O_NONBLOCK | O_NOCTTY;
    return flags;  // never O_TRUNC: the sharing check comes first
}

// The reason of the layer's own for a file that is not a regular one.
long kind_reason(mode_t mode) {
    if (S_ISFIFO(mode)) return kReasonFifo;
    if (S_ISSOCK(mode)) return kReasonSocket;
    if (S_ISCHR(mode)) return kReasonCharacterDevice;
    if (S_ISBLK(mode)) return kReasonBlockDevice;
    if (S_ISLNK(mode)) return kReasonSymbolicLink;
    return kReasonNotRegular;
}

// Opens os_path: beneath the held directory it lies in, if any (no link
// followed there, *beneath set), else by the path.
int open_path(const char* os_path, int flags, bool* beneath) {
    int dir = -1;
    const char* rest = nullptr;
    *beneath = held_dir_of(os_path, &dir, &rest);
    if (*beneath) return open_beneath(dir, rest, flags, 0666);
    return sys_open(os_path, flags);
}

// A failed open: a symbolic link refused by O_NOFOLLOW or beneath a held
// directory (ELOOP) is named as such; every other failure by its errno.
void fail_open(const char* os_path, const OpenMode& m, int e, bool beneath) {
    struct stat st;
    if (e == ELOOP && (beneath || (m.no_follow && sys_lstat(os_path, &st) == 0 && S_ISLNK(st.st_mode)))) {
        note_os_error(kReasonSymbolicLink);
        fail(dos::ERR_ACCESS_DENIED);
        return;
    }
    fail_errno(e);
}

// Opens the descriptor and applies the sharing rules. -1 with the error set.
int open_shared(const char* os_path, const OpenMode& m, int share) {
    const bool deny_write = share == dos::SH_DENYWR;
    int fd = -1;
    bool has_read = m.read;
    bool beneath = false;
    if (deny_write && !m.read) {
        // The marker is a read lock, which needs read access.
        fd = open_path(os_path, open_flags(m, true), &beneath);
        if (fd >= 0) has_read = true;
        else if (errno != EACCES && errno != EPERM) {
            fail_open(os_path, m, errno, beneath);
            return -1;
        }
    }
    if (fd < 0) fd = open_path(os_path, open_flags(m, false), &beneath);
    if (fd < 0) {
        fail_open(os_path, m, errno, beneath);
        return -1;
    }
    struct stat st;
    int refusal = 0;
    long reason = 0;
    if (sys_fstat(fd, &st) != 0) refusal = dos_error_of(errno);
    else if (S_ISDIR(st.st_mode)) refusal = dos::ERR_ACCESS_DENIED;
    else if ((m.plain_only || beneath) && !S_ISREG(st.st_mode)) {
        // A board's file beneath its held directories is a regular file.
        refusal = dos::ERR_ACCESS_DENIED;
        reason = kind_reason(st.st_mode);
    } else if (m.single_name && st.st_nlink > 1) {
        refusal = dos::ERR_ACCESS_DENIED;
        reason = kReasonHardLink;
    }
    // Marker first, then the check: of two deny-write writers racing, neither wins.
    if (refusal == 0 && deny_write && has_read) refusal = take_marker(fd);
    if (refusal == 0 && m.write && someone_denies_write(fd)) refusal = dos::ERR_SHARING_VIOLATION;
    // Only the plain "w" modes truncate, and only a file that holds bytes: a
    // file this call has just created exclusively is empty already, and a
    // peer may have written to it since; and a truncate of a file (new or
    // found empty) makes some file systems (ext4) write the whole new
    // contents out at the close.
    if (refusal == 0 && m.truncate && !m.exclusive && st.st_size != 0 && sys_ftruncate(fd, 0) != 0)
        refusal = dos_error_of(errno);
    if (refusal != 0) {
        sys_close(fd);
        if (reason != 0) note_os_error(reason);
        fail(refusal);
        return -1;
    }
    return fd;
}

// ================================================================ locks

// Region [offset, offset + length) clamped below 2^32, the sharing marker.
struct flock region(short type, std::uint32_t offset, std::uint32_t length) {
    const std::uint64_t room = (std::uint64_t{1} << 32) - offset;
    return lock_request(type, static_cast<off_t>(offset), static_cast<off_t>(length < room ? length : room));
}

// Sets a region's lock type (F_UNLCK clears it) in one try: it never waits,
// as the DOS lock call fails at once on a region another holds.
int set_region_lock(int handle, short type, std::uint32_t offset, std::uint32_t length) {
    if (length == 0) {  // POSIX would take it as "to the end of the file"
        fail(dos::ERR_INVALID_FUNCTION);
        return -1;
    }
    struct flock fl = region(type, offset, length);
    // Where the mount takes only classic locks, one dies with any close of the file in this process,
    // which is harmless here: no lock of this system is held beyond one call.
    if (sys_lock_call(handle, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno == EAGAIN || errno == EACCES) fail(dos::ERR_LOCK_VIOLATION);
    else fail_errno(errno);
    return -1;
}

// A lock call's result, noted in the record of what this process holds.
int noted(int rc, int handle, std::uint32_t offset, std::uint32_t length, const char* call) {
    if (rc == 0) note_lock(handle, offset, length, call);
    else if (dos::error_number() == dos::ERR_LOCK_VIOLATION) note_refused(handle, offset, length, call);
    return rc;
}

// Exclusive on a handle open for writing, shared on a read-only one.
short lock_type_of(int handle) {
    if (const Stream* s = stream_of_handle(handle)) return s->writable ? F_WRLCK : F_RDLCK;
    int flags = sys_fcntl_getfl(handle);
    if (flags != -1 && (flags & O_ACCMODE) == O_RDONLY) return F_RDLCK;
    return F_WRLCK;  // a bad handle fails in the lock call itself
}

}  // namespace

}  // namespace kxboard::dos::posix

namespace kxboard::dos::os {

using namespace kxboard::dos::posix;

bool open(const char* os_path, const OpenMode& m, int share, int* handle, File* file) {
    const int fd = open_shared(os_path, m, share);
    if (fd < 0) return false;
    *handle = fd;
    *file = fd;
    return true;
}

// In TMPDIR when it names a directory by an absolute path, else /tmp: an
// unnamed file where the file system makes one, else a name made with
// O_EXCL (another's file of that name is never opened) and removed at once.
bool open_temporary(int* handle, File* file) {
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env != nullptr && env[0] == '/' ? env : "/tmp";
    int fd = -1;
#ifdef O_TMPFILE
    fd = sys_open(AT_FDCWD, dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600, 0);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        fail_errno(errno);
        return false;
    }
#endif
    static unsigned made = 0;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        struct timespec now = {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::string name = dir + "/kxboard-scratch-" + std::to_string(getpid()) + "-" + std::to_string(++made) +
                                 "-" + std::to_string(now.tv_nsec);
        fd = sys_open(AT_FDCWD, name.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_RDWR | O_CLOEXEC, 0600, 0);
        if (fd < 0 && errno != EEXIST) break;
        if (fd >= 0 && sys_unlink(name.c_str()) != 0) {
            const int e = errno;
            sys_close(fd);
            fail_errno(e);
            return false;
        }
    }
    if (fd < 0) {
        fail_errno(errno);
        return false;
    }
    *handle = fd;
    *file = fd;
    return true;
}

}  // namespace kxboard::dos::os

namespace kxboard::dos {

using namespace kxboard::dos::posix;

// ================================================================ sharing

std::uint8_t share_installation_check() { return 0xFF; }

// ================================================================ what is there

int plain_file(const char* path, bool follow_link) {
    char os_path[os::kPathBuffer];
    if (!os::map_path(path, os_path, os::kPathRoom)) return last_error() == ERR_FILE_NOT_FOUND ? 0 : -1;
    struct stat st;
    int dir = -1;
    const char* rest = nullptr;
    const bool beneath = held_dir_of(os_path, &dir, &rest);
    int looked = -1;
    if (beneath) {
        const char* last = nullptr;
        const int parent = parent_beneath(dir, rest, &last);
        if (parent >= 0) {
            looked = sys_fstatat(parent, last, &st, AT_SYMLINK_NOFOLLOW);
            const int e = errno;
            sys_close(parent);
            errno = e;
        }
    } else {
        looked = sys_lstat(os_path, &st);
    }
    if (looked != 0) {
        const int e = errno;
        if (e == ELOOP && beneath) {  // a link on the way, which the opens refuse
            note_os_error(kReasonSymbolicLink);
            fail(ERR_ACCESS_DENIED);
            return -1;
        }
        fail_errno(e);
        return e == ENOENT ? 0 : -1;
    }
    if (S_ISLNK(st.st_mode)) {
        if (!follow_link || beneath) {  // beneath a held directory no link is followed
            note_os_error(kReasonSymbolicLink);
            fail(ERR_ACCESS_DENIED);
            return -1;
        }
        // A link that leads nowhere, or round in a loop, is no file to open
        // and none that an open would create: the system's reason says so.
        if (sys_stat(os_path, &st) != 0) {
            fail_errno(errno);
            return -1;
        }
    }
    if (S_ISREG(st.st_mode) && !follow_link && st.st_nlink > 1) {  // as fopen_no_link() refuses it
        note_os_error(kReasonHardLink);
        fail(ERR_ACCESS_DENIED);
        return -1;
    }
    if (S_ISREG(st.st_mode)) return 1;
    if (S_ISDIR(st.st_mode)) {
        note_os_error(EISDIR);
    } else {
        note_os_error(kind_reason(st.st_mode));
    }
    fail(ERR_ACCESS_DENIED);
    return -1;
}

// ================================================================ locks

int lock(int handle, std::uint32_t offset, std::uint32_t length) {
    return noted(set_region_lock(handle, lock_type_of(handle), offset, length), handle, offset, length, "lock");
}

int unlock(int handle, std::uint32_t offset, std::uint32_t length) {
    // Let go as far as this process is concerned even when the call
    // failed: nothing it does later relies on the region.
    note_unlock(handle, offset, length);
    return set_region_lock(handle, F_UNLCK, offset, length);
}

int lock_shared(int handle, std::uint32_t offset, std::uint32_t length) {
    return noted(set_region_lock(handle, F_RDLCK, offset, length), handle, offset, length, "lock_shared");
}

// A lock call over a range this open file description holds already
// replaces the held lock's type atomically, or fails and leaves it as it
// was: the conversion never passes through an unlocked moment.
int lock_upgrade(int handle, std::uint32_t offset, std::uint32_t length) {
    return noted(set_region_lock(handle, F_WRLCK, offset, length), handle, offset, length, "lock_upgrade");
}

long lock_holder(int handle, std::uint32_t offset, std::uint32_t length) {
    if (length == 0) return 0;
    struct flock fl = region(F_WRLCK, offset, length);
    if (sys_lock_call(handle, F_OFD_GETLK, &fl) != 0) return 0;
    if (fl.l_type == F_UNLCK) return 0;
    return fl.l_pid > 0 ? static_cast<long>(fl.l_pid) : -1;
}

}  // namespace kxboard::dos
