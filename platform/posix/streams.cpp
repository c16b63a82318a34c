// The file primitives under the common streams: transfers at an offset,
// the position, the size and the close of a descriptor.

#include "platform/posix/internal.h"

namespace kxboard::dos::posix {

namespace {

int descriptor(os::File file) { return static_cast<int>(file); }

}  // namespace

}  // namespace kxboard::dos::posix

namespace kxboard::dos::os {

using namespace kxboard::dos::posix;

int close(File file, int) {
    const int err = sys_close(descriptor(file));
    return err != 0 ? dos_error_of(err) : 0;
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
            *err = dos_error_of(errno);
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
            *err = dos_error_of(EIO);
            break;
        } else if (errno != EINTR) {
            *err = dos_error_of(errno);
            break;
        }
    }
    return done;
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

}  // namespace kxboard::dos::os
