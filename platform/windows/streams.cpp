// Streams over Win32 file handles: the registry, binary transfers at the
// stream's own position, DOS text mode, and the DOS error numbers.

#include "platform/windows/internal.h"

#include <io.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>

namespace dos::win {

// ================================================================ errors

namespace {
int g_error = ERR_NONE;
}  // namespace

// Win32 numbers below 90 are the DOS numbers of the same conditions; the
// layer reports only those its callers know.
int dos_error_of(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_DIRECTORY:
        return ERR_FILE_NOT_FOUND;
    case ERROR_TOO_MANY_OPEN_FILES:
        return ERR_TOO_MANY_OPEN_FILES;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        return ERR_ACCESS_DENIED;
    case ERROR_INVALID_HANDLE:
        return ERR_INVALID_HANDLE;
    case ERROR_SHARING_VIOLATION:
        return ERR_SHARING_VIOLATION;
    case ERROR_LOCK_VIOLATION:
        return ERR_LOCK_VIOLATION;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return ERR_FILE_EXISTS;
    default:
        return ERR_GENERAL_FAILURE;
    }
}

void fail(int dos_error) { g_error = dos_error; }
void fail_win32(DWORD error) { g_error = dos_error_of(error); }

// ================================================================ transfers

namespace {

OVERLAPPED at_offset(std::uint64_t offset) {
    OVERLAPPED o;
    std::memset(&o, 0, sizeof o);
    o.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

constexpr DWORD kChunk = 1u << 30;  // one ReadFile/WriteFile moves at most this

// Reads up to n bytes at offset. Returns the count moved; *err is 0 when it
// stopped at end of file, else the Win32 error that stopped it.
std::size_t read_at(HANDLE h, void* buffer, std::size_t n, std::int64_t offset, DWORD* err) {
    auto* p = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    *err = 0;
    while (done < n) {
        const DWORD want = n - done < kChunk ? static_cast<DWORD>(n - done) : kChunk;
        OVERLAPPED o = at_offset(static_cast<std::uint64_t>(offset) + done);
        DWORD got = 0;
        if (!ReadFile(h, p + done, want, &got, &o)) {
            const DWORD e = GetLastError();
            if (e != ERROR_HANDLE_EOF) *err = e;
            break;
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace

std::size_t write_at(HANDLE h, const void* buffer, std::size_t n, std::int64_t offset, DWORD* err) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    std::size_t done = 0;
    *err = 0;
    while (done < n) {
        const DWORD want = n - done < kChunk ? static_cast<DWORD>(n - done) : kChunk;
        // All ones as the offset: at the end of the file as it is at this write.
        OVERLAPPED o = offset < 0 ? at_offset(~std::uint64_t{0}) : at_offset(static_cast<std::uint64_t>(offset) + done);
        DWORD put = 0;
        if (!WriteFile(h, p + done, want, &put, &o)) {
            *err = GetLastError();
            break;
        }
        if (put == 0) {
            *err = ERROR_WRITE_FAULT;
            break;
        }
        done += put;
    }
    return done;
}

// ================================================================ registry

namespace {

constexpr std::size_t kTextBuffer = 4096;

Stream* g_first = nullptr;  // every Stream not yet released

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

bool usable(Stream* s) {
    if (s == nullptr || !s->open) {
        fail(ERR_INVALID_HANDLE);
        return false;
    }
    return true;
}

// After a write of put bytes: the next byte's offset. An append write
// leaves the file pointer after what it wrote.
void advance_after_write(Stream* s, std::size_t put) {
    if (s->append) {
        LARGE_INTEGER zero, at;
        zero.QuadPart = 0;
        if (SetFilePointerEx(s->os, zero, &at, FILE_CURRENT)) s->pos = at.QuadPart;
    } else {
        s->pos += static_cast<std::int64_t>(put);
    }
}

// A failed write is kept with the stream, as a C stream keeps its error
// flag: later writes that succeed do not clear it, and the close reports it.
void write_failed(Stream* s, DWORD err) {
    s->error = true;
    fail_win32(err);
}

std::int64_t logical_pos(const Stream* s) { return s->pos - static_cast<std::int64_t>(s->rlen - s->rpos); }

void drop_read_buffer(Stream* s) {
    s->pos = logical_pos(s);
    s->rlen = s->rpos = 0;
}

// Flushes and closes the handle; the object stays allocated. -1 when any
// write of the stream failed, now or earlier.
int close_stream(Stream* s) {
    int rc = 0;
    if (s->text && !flush_text(s)) rc = -1;
    if (s->error) rc = -1;
    if (::_close(s->handle) != 0) {  // closes the Win32 handle under it
        fail(ERR_INVALID_HANDLE);
        rc = -1;
    }
    s->open = false;
    s->handle = -1;
    s->os = INVALID_HANDLE_VALUE;
    std::free(s->rbuf);
    std::free(s->wbuf);
    s->rbuf = s->wbuf = nullptr;
    s->rlen = s->rpos = s->wlen = 0;
    return rc;
}

// Next character of a text stream with CR dropped; -1 at end of file or at a
// Ctrl-Z, which is left unread so the stream stays at its end.
int text_getc(Stream* s) {
    for (;;) {
        if (s->rpos == s->rlen) {
            DWORD err = 0;
            std::size_t got = read_at(s->os, s->rbuf, kTextBuffer, s->pos, &err);
            s->rlen = got;
            s->rpos = 0;
            s->pos += static_cast<std::int64_t>(got);
            if (got == 0) {
                if (err != 0) fail_win32(err);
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

std::size_t put_bytes(Stream* s, const unsigned char* p, std::size_t n) {
    if (!s->text) {
        DWORD err = 0;
        std::size_t put = write_at(s->os, p, n, s->append ? -1 : s->pos, &err);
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
        DWORD err = 0;
        std::size_t got = read_at(s->os, p, n, s->pos, &err);
        s->pos += static_cast<std::int64_t>(got);
        if (got < n) {
            if (err != 0) fail_win32(err);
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

bool file_size(HANDLE h, std::int64_t* size) {
    LARGE_INTEGER li;
    if (!GetFileSizeEx(h, &li)) {
        fail_win32(GetLastError());
        return false;
    }
    *size = li.QuadPart;
    return true;
}

}  // namespace

Stream* stream_of_handle(int handle) {
    if (handle < 0) return nullptr;
    for (Stream* s = g_first; s != nullptr; s = s->next)
        if (s->open && s->handle == handle) return s;
    return nullptr;
}

HANDLE os_handle(int handle) {
    if (const Stream* s = stream_of_handle(handle)) return s->os;
    const intptr_t os = handle < 0 ? -1 : ::_get_osfhandle(handle);
    if (os == -1 || os == -2) {
        fail(ERR_INVALID_HANDLE);
        return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(os);
}

// Text that cannot be written is dropped, and the stream's error flag keeps
// the loss for ferror() and fclose().
bool flush_text(Stream* s) {
    if (s->wlen == 0) return true;
    DWORD err = 0;
    std::size_t put = write_at(s->os, s->wbuf, s->wlen, s->append ? -1 : s->pos, &err);
    s->wlen = 0;
    advance_after_write(s, put);
    if (err != 0) {
        write_failed(s, err);
        return false;
    }
    return true;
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

namespace {

// Constructed before every other static object and so destroyed after all
// of them: whatever the global record files left open is flushed and closed.
// It lives with the registry, so every program with streams has it.
struct Teardown {
    Teardown() {}
    ~Teardown() {
        mark_exiting();
        close_all();
        console_flush();
    }
};
__attribute__((init_priority(101))) Teardown g_teardown;

}  // namespace

}  // namespace dos::win

namespace dos {

using win::fail;

int error_number() { return win::g_error; }

Stream* fopen(const char* path, const char* mode) { return fsopen(path, mode, SH_COMPAT); }

Stream* fsopen(const char* path, const char* mode, int share) {
    win::OpenMode m;
    if (!win::parse_mode(mode, &m)) {
        fail(ERR_INVALID_FUNCTION);
        return nullptr;
    }
    char host[win::kPathMax];
    if (!win::map_path(path, host, sizeof host)) return nullptr;

    Stream* s = new (std::nothrow) Stream;
    if (s == nullptr) {
        fail(ERR_GENERAL_FAILURE);
        return nullptr;
    }
    if (m.text) {
        s->rbuf = static_cast<unsigned char*>(std::malloc(win::kTextBuffer));
        s->wbuf = static_cast<unsigned char*>(std::malloc(win::kTextBuffer));
        if (s->rbuf == nullptr || s->wbuf == nullptr) {
            std::free(s->rbuf);
            std::free(s->wbuf);
            delete s;
            fail(ERR_GENERAL_FAILURE);
            return nullptr;
        }
    }
    HANDLE os = win::open_shared(host, m, share);
    int handle = -1;
    if (os != INVALID_HANDLE_VALUE) {
        // The DOS handle is a C runtime descriptor, which owns the Win32 handle.
        handle = ::_open_osfhandle(reinterpret_cast<intptr_t>(os), _O_BINARY | (m.write ? 0 : _O_RDONLY));
        if (handle < 0) {
            CloseHandle(os);
            fail(ERR_TOO_MANY_OPEN_FILES);
        }
    }
    if (handle < 0) {
        std::free(s->rbuf);
        std::free(s->wbuf);
        delete s;
        return nullptr;
    }
    s->handle = handle;
    s->os = os;
    s->open = true;
    s->text = m.text;
    s->readable = m.read;
    s->writable = m.write;
    s->append = m.append;
    win::registry_add(s);
    return s;
}

int fclose(Stream* stream) {
    if (stream == nullptr) {
        fail(ERR_INVALID_HANDLE);
        return -1;
    }
    int rc = stream->open ? win::close_stream(stream) : 0;  // closed by fcloseall(): just released
    win::registry_remove(stream);
    delete stream;
    return rc;
}

int fcloseall() { return win::close_all(); }

std::size_t fread(void* buffer, std::size_t size, std::size_t count, Stream* stream) {
    if (size == 0 || count == 0) return 0;
    if (!win::can_read(stream)) return 0;
    if (count > SIZE_MAX / size) {
        fail(ERR_INVALID_FUNCTION);
        return 0;
    }
    return win::get_bytes(stream, static_cast<unsigned char*>(buffer), size * count) / size;
}

std::size_t fwrite(const void* buffer, std::size_t size, std::size_t count, Stream* stream) {
    if (size == 0 || count == 0) return 0;
    if (!win::can_write(stream)) return 0;
    if (count > SIZE_MAX / size) {
        fail(ERR_INVALID_FUNCTION);
        return 0;
    }
    return win::put_bytes(stream, static_cast<const unsigned char*>(buffer), size * count) / size;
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
    if (!win::can_read(stream)) return nullptr;
    const std::size_t limit = static_cast<std::size_t>(n) - 1;
    std::size_t len = 0;
    if (stream->text) {
        while (len < limit) {
            int c = win::text_getc(stream);
            if (c < 0) break;
            buffer[len++] = static_cast<char>(c);
            if (c == '\n') break;
        }
    } else if (limit > 0) {
        // Reads the most a line could take, then keeps only the line.
        DWORD err = 0;
        std::size_t got = win::read_at(stream->os, buffer, limit, stream->pos, &err);
        const void* lf = std::memchr(buffer, '\n', got);
        len = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - buffer) + 1 : got;
        stream->pos += static_cast<std::int64_t>(len);
        if (got < limit && lf == nullptr) {
            if (err != 0) win::fail_win32(err);
            else stream->at_eof = true;
        }
    }
    buffer[len] = '\0';
    return (len == 0 && limit > 0) ? nullptr : buffer;
}

int fputs(const char* text, Stream* stream) {
    const std::size_t n = std::strlen(text);
    if (n == 0) return win::usable(stream) ? 0 : -1;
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
    if (n == 0) rc = win::usable(stream) ? 0 : -1;
    else if (fwrite(text, 1, static_cast<std::size_t>(n), stream) != static_cast<std::size_t>(n)) rc = -1;
    std::free(big);
    return rc;
}

int fseek(Stream* stream, std::int32_t offset, int whence) {
    if (!win::usable(stream)) return -1;
    if (stream->text && !win::flush_text(stream)) return -1;
    std::int64_t base = 0;
    switch (whence) {
    case FROM_START:
        break;
    case FROM_CURRENT:
        base = win::logical_pos(stream);
        break;
    case FROM_END:
        if (!win::file_size(stream->os, &base)) return -1;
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
    stream->at_eof = false;
    return 0;
}

std::int32_t ftell(Stream* stream) {
    if (!win::usable(stream)) return -1;
    if (stream->text && !win::flush_text(stream)) return -1;
    const std::int64_t at = win::logical_pos(stream);
    if (at > INT32_MAX) {
        fail(ERR_GENERAL_FAILURE);
        return -1;
    }
    return static_cast<std::int32_t>(at);
}

int fflush(Stream* stream) {
    if (stream == nullptr) {
        int rc = 0;
        for (Stream* s = win::g_first; s != nullptr; s = s->next)
            if (s->open && s->text && !win::flush_text(s)) rc = -1;
        return rc;
    }
    if (!win::usable(stream)) return -1;
    return (stream->text && !win::flush_text(stream)) ? -1 : 0;
}

int feof(Stream* stream) { return (stream != nullptr && stream->open && stream->at_eof) ? 1 : 0; }

int ferror(Stream* stream) { return (stream != nullptr && stream->open && stream->error) ? 1 : 0; }

int fileno(Stream* stream) { return win::usable(stream) ? stream->handle : -1; }

std::int32_t filelength(int handle) {
    HANDLE os = win::os_handle(handle);
    std::int64_t size = 0;
    if (os == INVALID_HANDLE_VALUE || !win::file_size(os, &size)) return -1;
    if (size > INT32_MAX) {
        fail(ERR_GENERAL_FAILURE);
        return -1;
    }
    return static_cast<std::int32_t>(size);
}

}  // namespace dos
