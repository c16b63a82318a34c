/*
 * Turns user, index and node records, file paths and board text into what the commands print, and
 * carries that output to its destination. Reads hold a region lock over all the records they want.
 * CSV and JSON text is made through one table of byte texts, with a shortcut for names that need
 * no change. Output gathers in a shared buffer which flush_out() sends to standard output, a
 * command's file or, while spooling, a scratch file. The buffer and its destination are plain
 * globals with no locking of their own, so the output functions are for one thread.
 */
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <memory>

#include "kx_board/commands.h"
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/held.h>
#include <kxboard/toolkit/shown.h>

using namespace kxboard;

int g_failures = 0;
std::string g_last_failure;

// An empty file counts as read, without a lock. After a failed lock or read, records still has
// count elements, so a caller must go by the result and not by the size.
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
    // The lock is let go before a failed read is reported, so the failure handler does not run
    // while other processes are held off.
    unlock_records(file.stream, sizeof(T), 1, count);
    if (!read) report_failure(kUnableToRead, file.path);
    return read;
}
// The template's body is in this file and not in the header, so a further record type needs its
// own line here or the program will not link.
template bool read_whole(DATAFILE<USERSDATA>&, std::vector<USERSDATA>&);
template bool read_whole(DATAFILE<USERSINDEX>&, std::vector<USERSINDEX>&);
template bool read_whole(DATAFILE<WHOSONDATA>&, std::vector<WHOSONDATA>&);

template <typename T>
bool read_in_parts(DATAFILE<T>& file, part_buffer& buffer, std::int32_t& records,
                   const std::function<void(std::int32_t first, const T* part, std::int32_t count)>& visit) {
    // The buffer is an array of unsigned char viewed as T, and parts are read into it with no
    // thought for alignment. That holds only for record types without padding needs.
    static_assert(alignof(T) == 1, "records are read into a byte buffer");
    records = 0;
    if (file.is_open != 1) return false;
    const std::int32_t count = file.records();
    records = count;
    if (count == 0) return true;
    // The buffer must hold at least one T: with a part of 0, first would never advance and the
    // loop below would not end.
    const std::int32_t part = static_cast<std::int32_t>(buffer.size() / sizeof(T));
    T* const records_read = static_cast<T*>(buffer.data());
    if (!lock_records(file.stream, sizeof(T), 1, count)) {
        report_failure(kUnableToRead, file.path);
        return false;
    }
    bool read = true;
    // With 250 records and room for 100, first is 1, 101 and 201, and n is 100, 100 and 50. The
    // one lock taken above spans all the rounds, so no other process can change a later part
    // between them.
    for (std::int32_t first = 1; read && first <= count; first += part) {
        const std::int32_t n = std::min(part, count - first + 1);
        read = held_read(file.stream, records_read, sizeof(T), first, n);
        // Each part overwrites the one before it in the buffer, so visit must copy what it wants
        // to keep.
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

// A field filled to its last byte has no NUL; then all size bytes are taken and nothing past the
// field is read.
std::string field_text(const char* field, std::size_t size) {
    const void* end = std::memchr(field, '\0', size);
    return std::string(field, end != nullptr ? static_cast<const char*>(end) - field : size);
}

std::string shown(const std::string& text) { return screen_text(text); }

namespace {

// What each byte of a name becomes in a CSV field and in a JSON string,
// worked out once.
struct byte_texts {
    // Not NUL-terminated: size alone says where the text ends.
    struct text {
        char bytes[7];  // a byte's text, at most six bytes: \u001B
        std::uint8_t size;
    };
    text csv[256], json[256];
    // s must fit in the seven bytes of t.bytes; nothing here checks it.
    static void put(text& t, const std::string& s) {
        std::memcpy(t.bytes, s.data(), s.size());
        t.size = static_cast<std::uint8_t>(s.size());
    }
    byte_texts() {
        for (int c = 0; c < 256; ++c) {
            const char byte = static_cast<char>(c);
            std::string in_csv = cp437_to_utf8(&byte, 1, true);
            // A quote inside a quoted CSV field is written twice. The other bytes need no escape
            // there, as the field is always put in quotes.
            if (in_csv == "\"") in_csv = "\"\"";
            put(csv[c], in_csv);
            std::string in_json;
            if (c == '"' || c == '\\') {
                in_json = std::string("\\") + byte;
            } else if (c < 0x20 || c == 0x7F) {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04X", static_cast<unsigned>(c));
                in_json = code;
            } else {
                in_json = cp437_to_utf8(&byte, 1, false);
            }
            put(json[c], in_json);
        }
    }
};
// Filled while the program starts, so static initialisers in other files must not count on it
// being ready.
const byte_texts kByteTexts;

// Whether any of the eight bytes of x is not printable ASCII, or is a
// quote or a backslash: each test tells whether some byte meets it (the
// borrow of a subtraction starts only at a byte that does).
constexpr bool word_not_plain(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high = 0x80 * ones;
    // In a zero byte the subtraction borrows and sets the high bit, which ~v lets through. XOR
    // with a repeated byte makes exactly the bytes equal to it zero, so the same test finds 7Fh, a
    // quote (22h) and a backslash (5Ch).
    const auto has_zero = [](std::uint64_t v) { return ((v - ones) & ~v & high) != 0; };
    // The second test finds bytes below 20h: 1Fh - 20h gives FFh, high bit set, while 20h - 20h
    // gives 0 and 41h - 20h gives 21h.
    return (x & high) != 0 || ((x - 0x20 * ones) & ~x & high) != 0 || has_zero(x ^ (0x7F * ones)) ||
           has_zero(x ^ (0x22 * ones)) || has_zero(x ^ (0x5C * ones));
}
// The first word holds the plain bytes next to each limit (20h, 21h, 5Bh, 7Eh) and must pass; each
// of the others has a single bad byte and must be caught.
static_assert(!word_not_plain(0x2120415A617A7E5Bull) && word_not_plain(0x4141414141411F41ull) &&
              word_not_plain(0x4141417F41414141ull) && word_not_plain(0x2241414141414141ull) &&
              word_not_plain(0x414141414141415Cull) && word_not_plain(0x41414141C1414141ull) &&
              word_not_plain(0x0041414141414141ull));

// Whether every byte is printable ASCII other than a quote and a
// backslash: a text that is itself in CSV and in JSON, as most names are.
// Eight bytes at a time, the last eight ending at the end (over some
// tested already); a text shorter than that a byte at a time.
bool plain(const char* text, std::size_t size) {
    // memcpy, because text + i may be at any address. Byte order does not matter, as the tests ask
    // only whether some byte is bad.
    const auto word_at = [text](std::size_t i) {
        std::uint64_t word;
        std::memcpy(&word, text + i, sizeof word);
        return word;
    };
    if (size >= 8) {
        // For 20 bytes the loop tests the words at 0 and 8, and the last word starts at 12. For
        // exactly 8 the loop does not run and the word at 0 is the last.
        for (std::size_t i = 0; i + 8 < size; i += 8)
            if (word_not_plain(word_at(i))) return false;
        return !word_not_plain(word_at(size - 8));
    }
    unsigned bad = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        bad |= static_cast<unsigned>(c < 0x20 || c >= 0x7F || c == '"' || c == '\\');
    }
    return bad == 0;
}

// The shortcut gives the same result as the table, since a plain byte's entry in either table is
// that byte itself. A change to the tables that alters a plain byte must change plain() too.
void add_each(std::string& out, const char* text, std::size_t size, const byte_texts::text (&table)[256]) {
    if (plain(text, size)) {
        out.append(text, size);
        return;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const byte_texts::text& t = table[static_cast<unsigned char>(text[i])];
        out.append(t.bytes, t.size);
    }
}

// Each byte's text copied whole (seven bytes, so that the copy is one
// move), the place advanced by its size: there must be room for seven
// bytes a byte.
char* put_each(char* at, const char* text, std::size_t size, const byte_texts::text (&table)[256]) {
    if (plain(text, size)) {
        std::memcpy(at, text, size);
        return at + size;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const byte_texts::text& t = table[static_cast<unsigned char>(text[i])];
        // The bytes past t.size are overwritten by the next byte's text or the closing quote. This
        // is why the last byte of text also needs the full seven bytes of room.
        std::memcpy(at, t.bytes, sizeof t.bytes);
        at += t.size;
    }
    return at;
}

// Whether a spreadsheet would take a field that begins with c for a formula.
bool opens_formula(char c) {
    switch (c) {
    case '=': case '+': case '-': case '@': case '\t': case '\r': return true;
    default: return false;
    }
}

}  // namespace

// The 3 bytes beyond seven a byte are the two quotes and the apostrophe. No NUL is written; the
// returned pointer marks the end.
char* put_csv_field(char* at, const char* text, std::size_t size, bool raw) {
    *at++ = '"';
    // The size is tested first, as an empty text has no first byte to read. The text -5 comes out
    // as "'-5", or as "-5" when raw.
    if (!raw && size != 0 && opens_formula(text[0])) *at++ = '\'';
    at = put_each(at, text, size, kByteTexts.csv);
    *at++ = '"';
    return at;
}

char* put_json_string(char* at, const char* text, std::size_t size) {
    *at++ = '"';
    at = put_each(at, text, size, kByteTexts.json);
    *at++ = '"';
    return at;
}

void add_csv_field(std::string& out, const char* text, std::size_t size, bool raw) {
    out += '"';
    if (!raw && size != 0 && opens_formula(text[0])) out += '\'';
    add_each(out, text, size, kByteTexts.csv);
    out += '"';
}

void add_json_string(std::string& out, const char* text, std::size_t size) {
    out += '"';
    add_each(out, text, size, kByteTexts.json);
    out += '"';
}

std::string csv_field(const std::string& text, bool raw) {
    std::string out;
    add_csv_field(out, text.data(), text.size(), raw);
    return out;
}

namespace {

// Bytes from 80h up pass unchanged because the text is UTF-8 already. The table for board text
// would take each of them for a code page 437 character and garble a host path.
std::string json_of(const std::string& utf8) {
    std::string out = "\"";
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04X", byte);
            out += code;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string out;
    add_json_string(out, text.data(), text.size());
    return out;
}

std::string json_text(const std::string& text) { return json_of(text); }

// dos_path must not be null, as its first byte is read. An empty path, or one that os_name()
// cannot turn into a host path, comes back as it was given.
std::string host_path(const char* dos_path) {
    char host[4096];
    if (dos_path[0] != '\0' && dos::os_name(dos_path, host, sizeof host)) return host;
    return dos_path;
}

std::string path_shown(const char* dos_path) { return shown(host_path(dos_path)); }

namespace {

// The output buffer: kOutBlock bytes and the room a last put may take
// beyond them.
constexpr std::size_t kOutBlock = 1024 * 1024;
std::unique_ptr<char[]> g_out;
// Stays below kOutBlock between calls, since out_put() writes the buffer out on reaching it. So
// kMostOutRoom more bytes always fit.
std::size_t g_out_used = 0;
dos::Stream* g_out_file = nullptr;  // nullptr: standard output
// Never cleared, not even when out_to_file() changes the stream.
bool g_out_failed = false;
std::string g_out_failure;
// While spooling, where the buffer is written out instead, and whether a
// write there has failed (what is spooled after that is dropped).
dos::Stream* g_spool = nullptr;
bool g_spooling = false;
bool g_spool_failed = false;
std::string g_spool_failure;
std::size_t g_spooled = 0;  // the bytes written there

std::string system_reason() {
    char reason[256];
    return dos::os_reason(reason, sizeof reason) ? reason : "DOS error " + std::to_string(dos::error_number());
}

// Keeps the first failure only; later ones are likely to follow from it. Call it straight after
// the call that failed, while the system's error is still that call's.
void spool_failed(const std::string& what) {
    if (g_spool_failed) return;
    g_spool_failed = true;
    g_spool_failure = what + ": " + system_reason();
}

}  // namespace

// The buffer is not written out here: bytes still in it go to the new stream, so call flush_out()
// first if they belong to the old one. The stream stays the caller's to close.
void out_to_file(dos::Stream* file) { g_out_file = file; }

bool out_failed() { return g_out_failed; }

std::string out_failure() { return g_out_failure; }

// Write at the returned place and call out_put() before any other output function. An out() in
// between would use the same bytes, and a flush would make the later out_put() send old bytes
// again.
char* out_room(std::size_t most) {
    if (!g_out) g_out.reset(new char[kOutBlock + kMostOutRoom]);
    if (g_out_used + std::min(most, kMostOutRoom) > kOutBlock + kMostOutRoom) flush_out();
    return g_out.get() + g_out_used;
}

void out_put(const char* end) {
    g_out_used = static_cast<std::size_t>(end - g_out.get());
    if (g_out_used >= kOutBlock) flush_out();
}

void out(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        // No request may exceed kMostOutRoom, so a text of 150000 bytes goes in as 65536, 65536
        // and 18928.
        const std::size_t part = std::min(text.size() - at, kMostOutRoom);
        char* room = out_room(part);
        std::memcpy(room, text.data() + at, part);
        out_put(room + part);
        at += part;
    }
}

// All bytes are tested before the first is copied, so on false the caller can fall back with at
// unmoved. Unlike plain(), it lets quotes and backslashes pass.
bool put_plain_shown(char*& at, const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F) return false;
    }
    std::memcpy(at, text, size);
    at += size;
    return true;
}

void add_shown(std::string& out, const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F) {
            // The whole text is converted, not just the rest: nothing has been appended yet at
            // this point.
            out += screen_text(std::string(text, size));
            return;
        }
    }
    out.append(text, size);
}

void flush_out() {
    if (g_out_used == 0) return;
    if (g_spooling) {
        if (!g_spool_failed && dos::fwrite(g_out.get(), 1, g_out_used, g_spool) != g_out_used)
            spool_failed("could not write to a temporary file");
        // Counted even when the write failed or was dropped; out_spool_copy() does not use the
        // count once g_spool_failed is set.
        g_spooled += g_out_used;
        g_out_used = 0;
        return;
    }
    // After a failed write, nothing more: what follows would join a line
    // cut short, with a gap between.
    if (g_out_failed) {
        g_out_used = 0;
        return;
    }
    const bool written = g_out_file != nullptr ? dos::fwrite(g_out.get(), 1, g_out_used, g_out_file) == g_out_used
                                               : dos::print_bytes(g_out.get(), g_out_used) == 0;
    if (!written) {
        g_out_failed = true;
        g_out_failure = system_reason();
    }
    g_out_used = 0;
}

// The flush comes first so that earlier text reaches the real output and not the scratch file.
// When no scratch file can be made, spooling stays off and later text goes straight to the output.
bool out_spool_begin() {
    flush_out();
    g_spool_failed = false;
    g_spool_failure.clear();
    g_spooled = 0;
    g_spool = dos::temporary_file();
    if (g_spool == nullptr) {
        spool_failed("could not make a temporary file");
        return false;
    }
    g_spooling = true;
    return true;
}

bool out_spool_end() {
    // Must precede clearing g_spooling, or the last spooled bytes would go to the output ahead of
    // the text meant to come before them.
    flush_out();
    g_spooling = false;
    return !g_spool_failed;
}

// Call it after out_spool_end(); while spooling is on, the flushes here would write back into the
// scratch file. The result speaks for the scratch file only: a failed write to the output shows in
// out_failed().
bool out_spool_copy() {
    if (g_spool == nullptr) return false;
    // Sends out what was said since out_spool_end(), which belongs before the spooled text, and
    // empties the buffer, which the loop then reads into.
    flush_out();
    if (!g_spool_failed && dos::fseek(g_spool, 0, dos::FROM_START) != 0) spool_failed("could not read a temporary file back");
    if (!g_out) g_out.reset(new char[kOutBlock + kMostOutRoom]);
    // A block of the buffer at a time, read back and written out whole.
    for (std::size_t left = g_spooled; left != 0 && !g_spool_failed;) {
        // With 2500000 bytes spooled, the parts are 1048576, 1048576 and 402848.
        const std::size_t part = std::min(left, kOutBlock);
        if (dos::fread(g_out.get(), 1, part, g_spool) != part) {
            spool_failed("could not read a temporary file back");
            break;
        }
        g_out_used = part;
        flush_out();
        left -= part;
    }
    dos::fclose(g_spool);
    g_spool = nullptr;
    return !g_spool_failed;
}

std::string out_spool_failure() { return g_spool_failure; }

void tell_unread(const char* dos_path, const scan_result& result) {
    for (const unread_records& part : result.unread)
        complain("could not read " + unread_text(dos_path, part));
}

// A count of 0 stands for the file as a whole, and then part.first is not used.
std::string unread_text(const char* dos_path, const unread_records& part) {
    return (part.count == 0 ? std::string("the file") : records_text(part.first, part.count)) + " of " +
           path_and_dos_name(dos_path) + ": " + part.reason;
}

namespace {

// The board's DOS spelling of a path, unescaped: a host path given is on
// drive C:, the host's root.
std::string dos_spelling(const char* dos_path) {
    std::string name = dos_path;
    // So /bbs/users.dat becomes C:\BBS\USERS.DAT; a path that does not begin with a slash gets no
    // drive.
    if (!name.empty() && name[0] == '/') name = "C:" + name;
    for (char& c : name) {
        if (c == '/') c = '\\';
        c = static_cast<char>(dos::upper(static_cast<unsigned char>(c)));
    }
    return name;
}

}  // namespace

// The caller must still escape the result: putting the screen's escapes in here would have JSON
// escape them a second time.
std::string unread_text_as_is(const char* dos_path, const unread_records& part) {
    return (part.count == 0 ? std::string("the file") : records_text(part.first, part.count)) + " of " +
           host_path(dos_path) + " (" + dos_spelling(dos_path) + "): " + part.reason;
}

std::string dos_name(const char* dos_path) { return shown(dos_spelling(dos_path)); }

std::string path_and_dos_name(const char* dos_path) { return path_shown(dos_path) + " (" + dos_name(dos_path) + ")"; }

void say(const std::string& line) {
    out(line);
    out("\n");
}

void complain(const std::string& line) {
    // Keeps the two streams in order where both go to one screen. While spooling, the flush goes
    // to the scratch file, so the complaint appears before the spooled text.
    flush_out();
    dos::print_error((std::string(dos::program_name()) + ": " + line + "\n").c_str());
}
