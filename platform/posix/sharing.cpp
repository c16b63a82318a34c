// DOS sharing modes and region locks over open-file-description locks.

#include "platform/posix/internal.h"

namespace dos::posix {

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

}  // namespace dos::posix

namespace dos {

using namespace dos::posix;

// ================================================================ sharing

std::uint8_t share_installation_check() { return 0xFF; }

// ================================================================ locks

int lock(int handle, std::uint32_t offset, std::uint32_t length) {
    return region_lock(handle, lock_type_of(handle), offset, length);
}

int unlock(int handle, std::uint32_t offset, std::uint32_t length) {
    return region_lock(handle, F_UNLCK, offset, length);
}

}  // namespace dos
