// export: the user base as JSON Lines, a line about the board first and
// then one line a user, each with its known fields decoded and every byte
// of its record in base64, so that a later restore can put back exactly
// what was read, and refuse an export of another board.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

#include <kxboard/board/owner.h>
#include <kxboard/board/user_scan.h>
#include "kx_board/commands.h"
#include <kxboard/platform/dos.h>

using namespace kxboard;

namespace {

// The export's form; a reader refuses a version it does not know.
constexpr int kExportVersion = 1;

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The size bytes at bytes in base64 (RFC 4648, padded), written at `at`:
// the end of what was written.
char* put_base64(char* at, const unsigned char* bytes, std::size_t size) {
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
        *at++ = kBase64[(v >> 18) & 63];
        *at++ = kBase64[(v >> 12) & 63];
        *at++ = kBase64[(v >> 6) & 63];
        *at++ = kBase64[v & 63];
    }
    if (i < size) {
        const bool two = i + 1 < size;
        const unsigned v = (unsigned{bytes[i]} << 16) | (two ? unsigned{bytes[i + 1]} << 8 : 0u);
        *at++ = kBase64[(v >> 18) & 63];
        *at++ = kBase64[(v >> 12) & 63];
        *at++ = two ? kBase64[(v >> 6) & 63] : '=';
        *at++ = '=';
    }
    return at;
}

char* put_text(char* at, const char* text) {
    const std::size_t size = std::strlen(text);
    std::memcpy(at, text, size);
    return at + size;
}

char* put_number(char* at, long value) { return std::to_chars(at, at + 24, value).ptr; }

std::size_t text_size(const char* field, std::size_t size) {
    const void* nul = std::memchr(field, '\0', size);
    return nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : size;
}

// The flag bits the board keeps: bits 0 to 9 of the flags field.
constexpr int kBoardFlags = 10;

// One user's line, put together in place in the output's buffer.
void add_line(std::int32_t number, const USERSDATA& user) {
    constexpr std::size_t kBase64Size = (sizeof(USERSDATA) + 2) / 3 * 4;
    // Room for the longest line: each name byte's text (at most seven bytes
    // as put_json_string copies it), the record's base64, the numbers, the
    // flags and the punctuation.
    char* at = out_room(7 * sizeof user.user_name + kBase64Size + 256);
    at = put_text(at, "{\"number\": ");
    at = put_number(at, number);
    at = put_text(at, ", \"name\": ");
    at = put_json_string(at, user.user_name, text_size(user.user_name, sizeof user.user_name));
    at = put_text(at, ", \"level\": ");
    at = put_number(at, user.security_level.get());
    at = put_text(at, ", \"counter\": ");
    at = put_number(at, static_cast<long>(user.user_counter.get()));
    at = put_text(at, ", \"flags\": [");
    bool first_flag = true;
    for (int bit = 0; bit < kBoardFlags; ++bit) {
        if ((user.flags[bit / 8] & (1u << (bit % 8))) == 0) continue;
        if (!first_flag) at = put_text(at, ", ");
        at = put_number(at, bit);
        first_flag = false;
    }
    at = put_text(at, "], \"record\": \"");
    at = put_base64(at, reinterpret_cast<const unsigned char*>(&user), sizeof user);
    at = put_text(at, "\"}\n");
    out_put(at);
}

// The line about the board: the export's form, the board's path (the
// host's, made whole) and its name from SYSDAT1.
void add_header() {
    std::string line = "{\"format\": \"kx_board export\", \"version\": ";
    line += std::to_string(kExportVersion);
    line += ", \"board\": {\"path\": ";
    line += json_text(host_path(SYSPATH));
    line += ", \"name\": ";
    add_json_string(line, sysdat1.record.bbs_name, text_size(sysdat1.record.bbs_name, sizeof sysdat1.record.bbs_name));
    line += "}, \"record_size\": ";
    line += std::to_string(sizeof(USERSDATA));
    line += "}\n";
    out(line);
}

// Whether the user numbered n is chosen: every user when none were named;
// else n lies in a range, which are in order and apart. next is where the
// last search ended, for numbers that only grow.
bool chosen(const options& given, std::int32_t n, std::size_t& next) {
    if (given.users.empty()) return true;
    while (next < given.users.size() && given.users[next].last < n) ++next;
    return next < given.users.size() && given.users[next].first <= n;
}

// The parts of the unread ones that hold chosen users, each a run of
// numbers: a record no one asked for leaves the export whole.
std::vector<unread_records> chosen_unread(const options& given, const scan_result& result) {
    if (given.users.empty()) return result.unread;
    std::vector<unread_records> parts;
    for (const unread_records& part : result.unread) {
        if (part.count == 0) {  // the file itself
            parts.push_back(part);
            continue;
        }
        const std::int32_t last = part.first + part.count - 1;
        for (const options::number_range& range : given.users) {
            const std::int32_t from = std::max(part.first, range.first), to = std::min(last, range.last);
            if (from > to) continue;
            unread_records piece = part;
            piece.first = from;
            piece.count = to - from + 1;
            parts.push_back(piece);
        }
    }
    return parts;
}

// The output file, made new by this command: created exclusively (a name
// that is there already, a link among them, is refused), never through a
// symbolic link.
dos::Stream* create_output(const std::string& path) {
    dos::Stream* file = dos::fopen_no_link(path.c_str(), "wbx");
    if (file != nullptr) return file;
    const int error = dos::error_number();
    char reason[256];
    const std::string why = dos::os_reason(reason, sizeof reason) ? reason : "DOS error " + std::to_string(error);
    if (error == dos::ERR_FILE_EXISTS)
        complain("the output file " + shown(path) + " exists: nothing was exported; the export makes a new file and "
                 "never writes over one, so give another name or remove it first");
    else
        complain("could not create the output file " + shown(path) + ": " + why + "; nothing was exported");
    return nullptr;
}

// Removes the output file this command created, after a failure: no one
// else's bytes are in it (it was created new, exclusively, by this command
// alone, as the account the command works as), and it is removed only
// when its name led to the file this command had open (ours) just before
// that was closed.
void remove_output(const std::string& path, bool ours) {
    if (!ours) {
        complain("the output file " + shown(path) + " is no longer the one this export made; it is left as it is");
        return;
    }
    if (dos::remove_own_file(path.c_str()) == 0)
        complain("the partial output file " + shown(path) + " was removed");
    else
        complain("the partial output file " + shown(path) + " could not be removed; remove it by hand");
}

// The chosen users past the end of a base of `records` users: "50",
// "50 to 60, 70"; empty when there are none.
std::string past_the_end(const options& given, std::int32_t records) {
    std::string text;
    for (const options::number_range& range : given.users) {
        if (range.last <= records) continue;
        const std::int32_t from = std::max(range.first, records + 1);
        if (!text.empty()) text += ", ";
        text += std::to_string(from);
        if (range.last != from) text += " to " + std::to_string(range.last);
    }
    return text;
}

}  // namespace

int export_users(const options& given) {
    work_as_board_owner();
    dos::watch_break();
    if (!toolkit_startup_read_only()) return kProblems;
    const int failures_before = g_failures;
    dos::Stream* file = nullptr;
    if (!given.output.empty()) {
        file = create_output(given.output);
        if (file == nullptr) return kProblems;
        out_to_file(file);
    }
    add_header();
    std::size_t next = 0;
    // The user base a block at a time, each under a brief shared lock, as
    // users lists it: a node is kept from no more than one block, and no
    // more of the base than a block and the output buffer is held in
    // memory. A failed write out ends the scan, and so does the last
    // user chosen.
    const std::int32_t last_chosen = given.users.empty() ? INT32_MAX : given.users.back().last;
    const scan_result result = scan_blocks(users, [&](std::int32_t from, const USERSDATA* block, std::int32_t count) {
        for (std::int32_t i = 0; i < count; ++i)
            if (chosen(given, from + i, next)) add_line(from + i, block[i]);
        return !out_failed() && from + count <= last_chosen;
    });
    flush_out();
    const std::vector<unread_records> unread = chosen_unread(given, result);
    bool written = !out_failed();
    std::string why = out_failure();
    if (file != nullptr) {
        out_to_file(nullptr);
        const bool ours = dos::same_file(dos::fileno(file), given.output.c_str()) == 1;
        if (dos::fclose(file) != 0 && written) {
            written = false;
            char reason[256];
            why = dos::os_reason(reason, sizeof reason) ? reason : "the file could not be closed";
        }
        if (!written) {
            complain("could not write the export to " + shown(given.output) + ": " + why);
            remove_output(given.output, ours);
            return kProblems;
        }
    } else if (!written) {
        complain("could not write the export to standard output: " + why);
        return kProblems;
    }
    const bool length_known = std::none_of(unread.begin(), unread.end(),
                                           [](const unread_records& part) { return part.count == 0; });
    const std::string missing = length_known ? past_the_end(given, result.records) : std::string();
    if (!missing.empty()) {
        complain("no user " + missing + ": " + path_and_dos_name(users.path) + " holds " +
                 std::to_string(result.records) + (result.records == 1 ? " user" : " users"));
        ++g_failures;
    }
    for (const unread_records& part : unread) complain("could not read " + unread_text(users.path, part));
    if (!unread.empty()) {
        complain("the export lacks the users it could not read");
        return kIncomplete;
    }
    return g_failures == failures_before ? kAllWell : kProblems;
}
