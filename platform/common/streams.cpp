// Text and binary streams over the system's file primitives: the registry of
// open streams, DOS text mode, unbuffered exact binary transfers, sticky
// write errors.

#include "platform/common/os.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kxboard::dos::common {

// ================================================================ registry

namespace {

constexpr std::size_t kTextBuffer = 4096;
constexpr int kHandleTable = 1024;

Stream* g_first = nullptr;               // every Stream not yet released
Stream* g_by_handle[kHandleTable] = {};  // open streams by handle

void registry_add(Stream* s) {
    s->prev = nullptr;
    s->next = g_first;
    if (g_first != nullptr) g_first->prev = s;
    g_first = s;
    if (s->handle >= 0 && s->handle < kHandleTable) g_by_handle[s->handle] = s;
}

void registry_remove(Stream* s) {
    if (s->prev != nullptr) s->prev->next = s->next;
    else if (g_first == s) g_first = s->next;
    if (s->next != nullptr) s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

}  // namespace

Stream* stream_of_handle(int handle) {
    if (handle < 0) return nullptr;
    if (handle < kHandleTable) return g_by_handle[handle];
    for (Stream* s = g_first; s != nullptr; s = s->next)
        if (s->open && s->handle == handle) return s;
    return nullptr;
}

namespace {

bool usable(Stream* s) {
    if (s == nullptr || !s->open) {
        fail(ERR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// After a write of put bytes: the next byte's offset. An append write
// leaves the file's own position after what it wrote, asked of the system
// only when a read, a seek from here or ftell needs it: a log or a journal
// that is only appended to costs one call a write.
void advance_after_write(Stream* s, std::size_t put) {
    if (s->append) s->pos_unknown = true;
    else s->pos += static_cast<std::int64_t>(put);
}

void settle_pos(Stream* s) {
    if (!s->pos_unknown) return;
    std::int64_t end = 0;
    if (os::position(s->file, &end)) s->pos = end;
    s->pos_unknown = false;
}

// A failed write is kept with the stream, as a C stream keeps its error
// flag: later writes that succeed do not clear it, and the close reports it.
void write_failed(Stream* s, int dos_error) {
    fail(dos_error);
    if (!s->error) {
        s->write_error = dos_error;
        s->write_os_error = common::last_os_error();
    }
    s->error = true;
}

// Offset in the file of the next byte the caller would read.
std::int64_t logical_pos(const Stream* s) { return s->pos - static_cast<std::int64_t>(s->rlen - s->rpos); }

void drop_read_buffer(Stream* s) {
    s->pos = logical_pos(s);
    s->rlen = s->rpos = 0;
}

}  // namespace

// Writes out buffered text. Text that cannot be written is dropped, and the
// stream's error flag keeps the loss for ferror() and fclose().
bool flush_text(Stream* s) {
    if (s->wlen == 0) return true;
    int err = 0;
    std::size_t put = os::write_at(s->file, s->wbuf, s->wlen, s->append ? -1 : s->pos, &err);
    s->wlen = 0;
    advance_after_write(s, put);
    if (err != 0) {
        write_failed(s, err);
        return false;
    }
    return true;
}

namespace {

// Flushes and closes the file; the object stays allocated. -1 when any
// write of the stream failed, now or earlier.
int close_stream(Stream* s) {
    int rc = 0;
    if (s->text && !flush_text(s)) rc = -1;
    if (s->error) {
        // The close reports the stream's first lost write, with its reason.
        fail_again(s->write_error, s->write_os_error);
        rc = -1;
    }
    if (s->handle >= 0 && s->handle < kHandleTable && g_by_handle[s->handle] == s) g_by_handle[s->handle] = nullptr;
    note_close(s->handle);
    if (int err = os::close(s->file, s->handle); err != 0) {
        fail(err);
        rc = -1;
    }
    s->open = false;
    s->handle = -1;
    s->file = os::kNoFile;
    std::free(s->rbuf);
    std::free(s->wbuf);
    s->rbuf = s->wbuf = nullptr;
    s->rlen = s->rpos = s->wlen = 0;
    return rc;
}

}  // namespace

int close_all() {
    int closed = 0;
    for (Stream* s = g_first; s != nullptr; s = s->next) {
        if (!s->open) continue;
        close_stream(s);
        ++closed;
    }
    return closed;
}

namespace {

// Next character of a text stream with CR dropped; -1 at end of file or at a
// Ctrl-Z, which is left unread so the stream stays at its end.
int text_getc(Stream* s) {
    for (;;) {
        if (s->rpos == s->rlen) {
            int err = 0;
            std::size_t got = os::read_at(s->file, s->rbuf, kTextBuffer, s->pos, &err);
            s->rlen = got;
            s->rpos = 0;
            s->pos += static_cast<std::int64_t>(got);
            if (got == 0) {
                if (err != 0) fail(err);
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
        fail(ERR_ACCESS_DENIED);
        return false;
    }
    if (s->text && s->wlen > 0 && !flush_text(s)) return false;
    settle_pos(s);
    return true;
}

bool can_write(Stream* s) {
    if (!usable(s)) return false;
    if (!s->writable) {
        fail(ERR_ACCESS_DENIED);
        return false;
    }
    if (s->text) drop_read_buffer(s);
    return true;
}

// Copies text to out with each LF turned into CR LF; the length written.
std::size_t to_dos_text(const unsigned char* p, std::size_t n, unsigned char* out) {
    std::size_t length = 0;
    for (const unsigned char* end = p + n; p < end;) {
        const auto* lf = static_cast<const unsigned char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const std::size_t run = static_cast<std::size_t>((lf != nullptr ? lf : end) - p);
        std::memcpy(out + length, p, run);
        length += run;
        p += run;
        if (lf != nullptr) {
            out[length++] = '\r';
            out[length++] = '\n';
            ++p;
        }
    }
    return length;
}

// A text that does not fit the buffer goes out whole in one write of its
// own, after what is buffered, its line ends turned. Into taken: n, or 0
// when it was lost. False, nothing done, when it fits or there is no room
// for it: the caller buffers it piecewise.
bool put_long_text(Stream* s, const unsigned char* p, std::size_t n, std::size_t* taken) {
    const std::size_t lines = static_cast<std::size_t>(std::count(p, p + n, '\n'));
    if (n + lines <= kTextBuffer - s->wlen) return false;
    auto* dos_text = static_cast<unsigned char*>(std::malloc(n + lines));
    if (dos_text == nullptr) return false;
    const std::size_t length = to_dos_text(p, n, dos_text);
    *taken = 0;
    if (flush_text(s)) {
        int err = 0;
        const std::size_t put = os::write_at(s->file, dos_text, length, s->append ? -1 : s->pos, &err);
        advance_after_write(s, put);
        if (err != 0) write_failed(s, err);
        else *taken = n;
    }
    std::free(dos_text);
    return true;
}

// Moves n bytes to the stream; returns how many were taken.
std::size_t put_bytes(Stream* s, const unsigned char* p, std::size_t n) {
    if (!s->text) {
        int err = 0;
        std::size_t put = os::write_at(s->file, p, n, s->append ? -1 : s->pos, &err);
        advance_after_write(s, put);
        if (err != 0) write_failed(s, err);
        return put;
    }
    std::size_t taken = 0;
    if (n > kTextBuffer / 2 && put_long_text(s, p, n, &taken)) return taken;
    // Whole when it fits even with every byte a line end.
    if (2 * n <= kTextBuffer - s->wlen) {
        s->wlen += to_dos_text(p, n, s->wbuf + s->wlen);
        return n;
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
        std::size_t got = os::read_at(s->file, p, n, s->pos, &err);
        s->pos += static_cast<std::int64_t>(got);
        if (got < n) {
            if (err != 0) fail(err);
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

}  // namespace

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

}  // namespace kxboard::dos::common

namespace kxboard::dos {

using namespace kxboard::dos::common;

// ================================================================ streams

Stream* fopen(const char* path, const char* mode) { return fsopen(path, mode, SH_COMPAT); }

namespace {

bool g_plain_files_only = false;

Stream* open_stream(const char* path, const char* mode, int share, bool no_follow) {
    OpenMode m;
    if (!parse_mode(mode, &m)) {
        fail(ERR_INVALID_FUNCTION);
        return nullptr;
    }
    m.no_follow = no_follow;
    m.single_name = no_follow;
    m.plain_only = g_plain_files_only;
    char os_path[os::kPathBuffer];
    if (!os::map_path(path, os_path, os::kPathRoom)) return nullptr;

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
    if (!os::open(os_path, m, share, &s->handle, &s->file)) {
        std::free(s->rbuf);
        std::free(s->wbuf);
        delete s;
        return nullptr;
    }
    s->open = true;
    s->text = m.text;
    s->readable = m.read;
    s->writable = m.write;
    s->append = m.append;
    registry_add(s);
    return s;
}

}  // namespace

Stream* fsopen(const char* path, const char* mode, int share) { return open_stream(path, mode, share, false); }

Stream* fopen_no_link(const char* path, const char* mode) { return open_stream(path, mode, SH_COMPAT, true); }

Stream* temporary_file() {
    Stream* s = new (std::nothrow) Stream;
    if (s == nullptr) {
        fail(ERR_GENERAL_FAILURE);
        return nullptr;
    }
    if (!os::open_temporary(&s->handle, &s->file)) {
        delete s;
        return nullptr;
    }
    s->open = true;
    s->readable = s->writable = true;
    registry_add(s);
    return s;
}

void refuse_special_files() { g_plain_files_only = true; }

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
        std::size_t got = os::read_at(stream->file, buffer, limit, stream->pos, &err);
        const void* lf = std::memchr(buffer, '\n', got);
        len = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - buffer) + 1 : got;
        stream->pos += static_cast<std::int64_t>(len);
        if (got < limit && lf == nullptr) {
            if (err != 0) fail(err);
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
        settle_pos(stream);
        base = logical_pos(stream);
        break;
    case FROM_END:
        if (!os::file_size(stream->file, &base)) return -1;
        break;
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
    stream->pos_unknown = false;
    stream->at_eof = false;
    return 0;
}

std::int32_t ftell(Stream* stream) {
    if (!usable(stream)) return -1;
    if (stream->text && !flush_text(stream)) return -1;
    settle_pos(stream);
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

int fileno(Stream* stream) { return usable(stream) ? stream->handle : -1; }

// ================================================================ handles

std::int32_t filelength(int handle) {
    os::File file = os::kNoFile;
    std::int64_t size = 0;
    if (!os::file_of_handle(handle, &file) || !os::file_size(file, &size)) return -1;
    if (size > INT32_MAX) {
        fail(ERR_FILE_TOO_LARGE);
        return -1;
    }
    return static_cast<std::int32_t>(size);
}

}  // namespace kxboard::dos
