#include <kxboard/toolkit/locked_io.h>

#include <climits>
#include <cstdarg>

#include <kxboard/toolkit/share.h>

namespace kxboard {

std::int32_t file_length(dos::Stream* stream) {
    const std::int32_t position = dos::ftell(stream);
    if (position < 0 || dos::fseek(stream, 0, dos::FROM_END) != 0) return -1;
    const std::int32_t length = dos::ftell(stream);
    if (dos::fseek(stream, position, dos::FROM_START) != 0) return -1;
    return length;
}

namespace {

// The frame of every operation: the whole file as it is now, locked for one
// transfer. file_length's seek back also drops whatever a text stream had
// read ahead before, so nothing older than this lock is delivered.
template <typename Result, typename Transfer>
Result whole_file_locked(dos::Stream* stream, Result failure, Transfer transfer) {
    const std::int32_t length = file_length(stream);
    if (length < 0) return failure;
    const auto region = static_cast<std::uint32_t>(length);
    if (!region_lock(stream, 0, region)) return failure;
    const Result result = transfer();
    region_unlock(stream, 0, region);
    return result;
}

// A write's bytes go to the file before the unlock: a text stream would
// otherwise keep them until its buffer fills or it is closed.
template <typename Result>
Result written(dos::Stream* stream, Result result) {
    return dos::fflush(stream) == 0 ? result : Result{-1};
}

// After a read that delivered something, a text stream may hold bytes read
// ahead under this lock; they are dropped, so that no later read takes them
// from the buffer once the lock is gone. (At end of file nothing is held,
// and the end-of-file flag is left for feof.)
void drop_read_ahead(dos::Stream* stream) { dos::fseek(stream, 0, dos::FROM_CURRENT); }

std::int16_t saturated(int count) { return static_cast<std::int16_t>(count > INT16_MAX ? INT16_MAX : count); }

}  // namespace

std::int16_t locked_getc(dos::Stream* stream) {
    return whole_file_locked<std::int16_t>(stream, -1, [&] {
        const int c = dos::fgetc(stream);
        if (c >= 0) drop_read_ahead(stream);
        return static_cast<std::int16_t>(c);
    });
}

std::int16_t locked_putc(std::int16_t c, dos::Stream* stream) {
    return whole_file_locked<std::int16_t>(stream, -1, [&] {
        return written(stream, static_cast<std::int16_t>(dos::fputc(c & 0xFF, stream)));
    });
}

char* locked_gets(char* buf, int n, dos::Stream* stream) {
    return whole_file_locked<char*>(stream, nullptr, [&] {
        char* line = dos::fgets(buf, n, stream);
        if (line != nullptr) drop_read_ahead(stream);
        return line;
    });
}

std::int16_t locked_puts(const char* text, dos::Stream* stream) {
    return whole_file_locked<std::int16_t>(stream, -1, [&] {
        const int rc = dos::fputs(text, stream);
        return written(stream, rc < 0 ? std::int16_t{-1} : saturated(rc));
    });
}

std::int16_t locked_printf(dos::Stream* stream, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::int16_t result = whole_file_locked<std::int16_t>(stream, -1, [&] {
        const int rc = dos::vfprintf(stream, format, args);
        return written(stream, rc < 0 ? std::int16_t{-1} : saturated(rc));
    });
    va_end(args);
    return result;
}

char* locked_read_string(char* buf, std::uint16_t max, dos::Stream* stream) {
    buf[0] = '\0';
    return whole_file_locked<char*>(stream, buf, [&] {
        std::size_t k = 0;
        while (k < max) {
            const int c = dos::fgetc(stream);
            if (c < 0) return buf + k;  // the file ends the string
            buf[k] = static_cast<char>(c);
            if (c == 0) break;
            buf[++k] = '\0';
        }
        drop_read_ahead(stream);
        return buf + k;
    });
}

}  // namespace kxboard
