// The file primitives under the common streams: opening under the sharing
// rules, transfers at an offset, the size and the close of a descriptor.

#include "platform/posix/internal.h"

namespace dos::posix {

namespace {

int open_flags(const OpenMode& m, bool force_read) {
    int flags = (m.read || force_read) ? (m.write ? O_RDWR : O_RDONLY) : O_WRONLY;
    if (m.append) flags |= O_APPEND;
    if (m.create) flags |= O_CREAT;
    if (m.exclusive) flags |= O_EXCL;
    return flags;  // never O_TRUNC: the sharing check comes first
}

// Opens the descriptor and applies the sharing rules. -1 with the error set.
int open_shared(const char* os_path, const OpenMode& m, int share) {
    const bool deny_write = share == dos::SH_DENYWR;
    int fd = -1;
    bool has_read = m.read;
    if (deny_write && !m.read) {
        // The marker is a read lock, which needs read access.
        fd = sys_open(os_path, open_flags(m, true));
        if (fd >= 0) has_read = true;
        else if (errno != EACCES && errno != EPERM) {
            fail_errno(errno);
            return -1;
        }
    }
    if (fd < 0) fd = sys_open(os_path, open_flags(m, false));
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

int descriptor(os::File file) { return static_cast<int>(file); }

}  // namespace

}  // namespace dos::posix

namespace dos::os {

using namespace dos::posix;

static_assert(PATH_MAX <= kPathBuffer, "the common code's path buffer holds every system path");
const std::size_t kPathRoom = PATH_MAX;

bool open(const char* os_path, const OpenMode& m, int share, int* handle, File* file) {
    const int fd = open_shared(os_path, m, share);
    if (fd < 0) return false;
    *handle = fd;
    *file = fd;
    return true;
}

int close(File file, int) {
    const int err = sys_close(descriptor(file));
    return err != 0 ? dos_error_of(err) : 0;
}

bool position(File file, std::int64_t* at) {
    const off_t end = sys_lseek(descriptor(file), 0, SEEK_CUR);
    if (end < 0) return false;
    *at = end;
    return true;
}

bool file_size(File file, std::int64_t* size) {
    struct stat st;
    if (sys_fstat(descriptor(file), &st) != 0) {
        fail_errno(errno);
        return false;
    }
    *size = st.st_size;
    return true;
}

bool file_of_handle(int handle, File* file) {
    *file = handle;  // the DOS handle is the descriptor
    return true;
}

}  // namespace dos::os
