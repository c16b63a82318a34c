/*
 * Turns board records into memory and board text into output for the commands. Records are read
 * under one region lock over the whole file, either into a vector at once or part by part through
 * a reused buffer. Text then passes from a fixed-length field to a string, through the screen
 * conversion, and into CSV or JSON quotes. Output goes out as complete lines, while failures are
 * reported through the library's handler and counted in a shared total.
 */
#include <algorithm>
#include <cstring>

#include "kx_board/commands.h"
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/held.h>
#include <kxboard/toolkit/shown.h>

using namespace kxboard;

int g_failures = 0;

// Clearing first means a closed file, an empty one or a refused lock never leaves an earlier
// file's records behind. A closed file gives false with no report from here; an empty one gives
// true without locking.
template <typename T>
bool read_whole(DATAFILE<T>& file, std::vector<T>& records) {
    records.clear();
    if (file.is_open != 1) return false;
    const std::int32_t count = file.records();
    if (count == 0) return true;
    records.resize(static_cast<std::size_t>(count));
    if (!lock_records(file.stream, sizeof(T), 1, count)) {
        report_failure(kUnableToRead, file.path);
        return false;
    }
    const bool read = held_read(file.stream, records.data(), sizeof(T), 1, count);
    // The lock is given back whether or not the read succeeded, and before the failure is
    // reported.
    unlock_records(file.stream, sizeof(T), 1, count);
    if (!read) report_failure(kUnableToRead, file.path);
    return read;
}
// The template's body is in this source file only, so each record type used elsewhere needs its
// own instantiation here, or the program won't link.
template bool read_whole(DATAFILE<USERSDATA>&, std::vector<USERSDATA>&);
template bool read_whole(DATAFILE<USERSINDEX>&, std::vector<USERSINDEX>&);
template bool read_whole(DATAFILE<WHOSONDATA>&, std::vector<WHOSONDATA>&);

template <typename T>
bool read_in_parts(DATAFILE<T>& file, part_buffer& buffer, std::int32_t& records,
                   const std::function<void(std::int32_t first, const T* part, std::int32_t count)>& visit) {
    static_assert(alignof(T) == 1, "records are read into a byte buffer");
    records = 0;
    if (file.is_open != 1) return false;
    const std::int32_t count = file.records();
    records = count;
    if (count == 0) return true;
    // Whole records only; the buffer must hold at least one, since a part of 0 would not move
    // first on.
    const std::int32_t part = static_cast<std::int32_t>(buffer.size() / sizeof(T));
    T* const records_read = static_cast<T*>(buffer.data());
    if (!lock_records(file.stream, sizeof(T), 1, count)) {
        report_failure(kUnableToRead, file.path);
        return false;
    }
    bool read = true;
    // Record numbers start at 1. With 250 records and a part of 100, first is 1, 101 and 201, and
    // n is 100, 100 and 50. A failed read ends the loop without a visit.
    for (std::int32_t first = 1; read && first <= count; first += part) {
        const std::int32_t n = std::min(part, count - first + 1);
        read = held_read(file.stream, records_read, sizeof(T), first, n);
        if (read) visit(first, records_read, n);
    }
    unlock_records(file.stream, sizeof(T), 1, count);
    if (!read) report_failure(kUnableToRead, file.path);
    return read;
}
template bool read_in_parts(DATAFILE<USERSDATA>&, part_buffer&, std::int32_t&,
                            const std::function<void(std::int32_t, const USERSDATA*, std::int32_t)>&);
template bool read_in_parts(DATAFILE<USERSINDEX>&, part_buffer&, std::int32_t&,
                            const std::function<void(std::int32_t, const USERSINDEX*, std::int32_t)>&);

// A field filled to its last byte has no NUL and is taken whole; the search never goes past size.
std::string field_text(const char* field, std::size_t size) {
    const void* end = std::memchr(field, '\0', size);
    return std::string(field, end != nullptr ? static_cast<const char*>(end) - field : size);
}

std::string shown(const std::string& text) { return screen_text(text); }

// A quote inside the field is doubled, so a"b becomes "a""b".
std::string csv_field(const std::string& text) {
    std::string out = "\"";
    for (const char c : screen_text(text.data(), text.size(), true)) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Quotes and backslashes each get a backslash in front, so a\b becomes "a\\b".
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : screen_text(text.data(), text.size(), true)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

void say(const std::string& line) { dos::print((line + "\n").c_str()); }

void complain(const std::string& line) {
    dos::print_error((std::string(dos::program_name()) + ": " + line + "\n").c_str());
}
