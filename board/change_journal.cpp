#include <kxboard/board/change_journal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <kxboard/platform/dos.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/shown.h>

namespace kxboard {

namespace {

// The place and hooks in use, and the run line's description.
change_hooks& default_hooks() {
    static change_hooks hooks;
    return hooks;
}
// The place in use is a copy: a caller's place may be a temporary.
change_place g_place = tool_place();
change_hooks* g_hooks = nullptr;
std::string g_description;

// The journal's path for its opens and its name for messages.
std::string journal_path() { return change_place_in_use().journal_path(); }
const std::string& journal_name() { return change_place_in_use().journal_name; }

dos::Stream* g_journal = nullptr;  // held from its open to its close
long g_run_number = 0;
bool g_run_written = false;
bool g_at_line_start = true;       // whether the journal ends on a fresh line
std::int32_t g_last_record = 0;    // the record of the last record line
bool g_failed = false;             // a journal write or close failed
bool g_numbered = false;           // g_run_number is this run's, one after the journal's last run
std::string g_unwritten_reason;    // the host's reason for the first, for standard error
// The lines of a block's records gathered for one write, and the records
// whose lines went out so with the last block, as they were journalled.
std::string g_block_lines;
std::vector<std::pair<std::int32_t, USERSDATA>> g_block_records, g_block_out;

// The lines of the records planned ahead gathered for one write, and the
// records whose lines went out so with the last plan (and the blocks of it
// planned again), by record number, as they were read.
std::string g_plan_lines;
std::vector<std::pair<std::int32_t, USERSDATA>> g_plan_records;
std::unordered_map<std::int32_t, USERSDATA> g_plan_out;
std::string g_line_scratch, g_planned_line;

// True when record n, as user, needs no line of its own beside its
// planned one: it is as it was read for the plan, or, for a level change,
// its line would be the very line the plan wrote (made again from the
// bytes it was made from), which the undo reads alike.
template <typename After>
bool planned_as(std::int32_t n, const USERSDATA& user, const After& after);

// True when record n, as user, is what its line in the last block's write,
// or in the last plan's, says.
template <typename After>
bool went_out_with_block(std::int32_t n, const USERSDATA& user, const After& after) {
    for (const auto& [journalled, as] : g_block_out)
        if (journalled == n) return std::memcmp(&as, &user, sizeof user) == 0;
    return planned_as(n, user, after);
}

// Lines longer than any the tool writes are not read beyond this.
constexpr std::size_t kMaxLine = 4096;
// The start of a line that tells a run line or an undone line and its number.
constexpr std::size_t kPrefix = 48;
constexpr std::int32_t kChunk = 65536;

// The host's reason for the journal's last failure, for standard error.
void keep_reason() {
    if (g_failed) return;
    g_failed = true;
    char reason[256], host[4096];
    if (!dos::os_reason(reason, sizeof reason)) return;
    if (!dos::os_name(journal_path().c_str(), host, sizeof host))
        std::snprintf(host, sizeof host, "%s", journal_path().c_str());
    g_unwritten_reason = std::string(dos::program_name()) + ": " + host + ": " + reason + "\n";
}

bool read_at(dos::Stream* stream, std::int32_t offset, void* buffer, std::size_t size) {
    return dos::fseek(stream, offset, dos::FROM_START) == 0 && dos::fread(buffer, 1, size, stream) == size;
}

std::int32_t length_of(dos::Stream* stream) { return dos::filelength(dos::fileno(stream)); }

// Whether the journal ends on a fresh line: empty, or its last byte a LF.
// A last byte CR is told apart: only its LF is missing.
enum class line_end { fresh, cr_only, cut, unknown };
line_end ending_of(dos::Stream* stream) {
    const std::int32_t length = length_of(stream);
    if (length < 0) return line_end::unknown;
    if (length == 0) return line_end::fresh;
    char last = 0;
    if (!read_at(stream, length - 1, &last, 1)) return line_end::unknown;
    return last == '\n' ? line_end::fresh : last == '\r' ? line_end::cr_only : line_end::cut;
}

// Holds the journal for a run or an undo: false when another holds it. A
// file system that refuses locks outright gives no hold, and no refusal.
// No node takes this lock, so it may be held across waits and let go of by
// the close (docs/locking.md).
bool hold_journal(dos::Stream* journal) {
    const int handle = dos::fileno(journal);
    dos::lock_check_exempt(handle);
    if (dos::lock(handle, kJournalHoldOffset, 1) == 0 || dos::error_number() != dos::ERR_LOCK_VIOLATION) return true;
    dos::clear_error();
    return false;
}

// Appends text whole, on a fresh line, committed unless commit is false
// (an ended line protects no write); false when any of it failed.
bool append_line(const std::string& text, bool commit = true) {
    if (g_journal == nullptr) return false;
    const char* ending = "";  // of a last line cut short
    if (!g_at_line_start) {
        switch (ending_of(g_journal)) {
        case line_end::fresh: break;
        case line_end::cr_only: ending = "\n"; break;
        case line_end::cut: ending = "\r\n"; break;
        case line_end::unknown: keep_reason(); return false;
        }
    }
    std::string mended;  // the line end of a last line cut short, then text
    if (*ending != '\0') mended = ending + text;
    const std::string& out = mended.empty() ? text : mended;
    g_at_line_start = false;  // until the whole of it is known to be there
    if (dos::fwrite(out.data(), 1, out.size(), g_journal) != out.size()) {
        keep_reason();
        return false;
    }
    // On the disk before any record the lines cover is written: after a
    // power cut, a changed record always has its line.
    if (commit && dos::commit(dos::fileno(g_journal)) != 0) {
        keep_reason();
        return false;
    }
    g_at_line_start = true;
    return true;
}

// ---------------------------------------------------------------- reading

// The lines of a stream from its end backwards: each line's offset and its
// first kPrefix bytes, without its line end.
class LinesFromEnd {
public:
    explicit LinesFromEnd(dos::Stream* stream) : stream_(stream) {
        const std::int32_t length = length_of(stream);
        if (length < 0) {
            failed_ = true;
            end_ = -1;
            return;
        }
        window_start_ = length;
        end_ = length;
        if (length > 0) {
            char last = 0;
            if (!read_at(stream, length - 1, &last, 1)) failed_ = true, end_ = -1;
            else if (last == '\n') end_ = length - 1;
        } else {
            end_ = -1;
        }
    }
    bool failed() const { return failed_; }

    bool previous(std::int32_t& offset, std::string& prefix) {
        if (end_ < 0) return false;
        std::int32_t at = end_ - 1;
        for (;;) {
            while (at >= window_start_ && window_[static_cast<std::size_t>(at - window_start_)] != '\n') --at;
            if (at >= window_start_ || window_start_ == 0) break;
            if (!load_before()) return failed_ = true, end_ = -1, false;
        }
        offset = at + 1;  // at is -1 at the start of the file
        const std::int32_t take = std::min<std::int32_t>(static_cast<std::int32_t>(kPrefix), end_ - offset);
        prefix.assign(window_, static_cast<std::size_t>(offset - window_start_), static_cast<std::size_t>(take));
        line_start_ = offset;
        line_end_ = end_;
        end_ = at;
        return true;
    }

    // Up to most bytes of the line previous() gave last, from its byte at
    // on; empty past its end. False when they cannot be read.
    bool line_bytes(std::int32_t at, std::int32_t most, std::string& bytes) {
        const std::int32_t from = line_start_ + std::min(at, line_end_ - line_start_);
        const std::int32_t take = std::min(line_end_ - from, most);
        bytes.assign(static_cast<std::size_t>(take), '\0');
        if (take == 0 || read_at(stream_, from, bytes.data(), bytes.size())) return true;
        failed_ = true;
        end_ = -1;
        return false;
    }

private:
    // The chunk before the window, the window's first kPrefix bytes kept.
    bool load_before() {
        const std::int32_t start = std::max<std::int32_t>(0, window_start_ - kChunk);
        std::string chunk(static_cast<std::size_t>(window_start_ - start), '\0');
        if (!read_at(stream_, start, chunk.data(), chunk.size())) return false;
        window_.resize(std::min(window_.size(), kPrefix));
        window_ = chunk + window_;
        window_start_ = start;
        return true;
    }

    dos::Stream* stream_;
    std::string window_;  // bytes from window_start_ on
    std::int32_t window_start_ = 0;
    std::int32_t end_ = -1;  // where the next line back ends (its LF, or the end); -1: none left
    std::int32_t line_start_ = 0, line_end_ = 0;  // of the line given last
    bool failed_ = false;
};

// The lines of a stream from offset on, each without its LF (a CR before it
// is kept) and cut at kMaxLine.
class LinesForward {
public:
    LinesForward(dos::Stream* stream, std::int32_t offset) : stream_(stream), at_(offset) {
        length_ = length_of(stream);
        failed_ = length_ < 0;
    }
    bool failed() const { return failed_; }
    // False at the end. ended: the line had its LF; long_line: it was cut at kMaxLine.
    bool next(std::string& line, bool& ended, bool& long_line) {
        line.clear();
        ended = long_line = false;
        if (failed_ || (at_ >= length_ && buffered_ == buffer_.size())) return false;
        for (;;) {
            if (buffered_ == buffer_.size()) {
                if (at_ >= length_) return true;  // a last line without its LF
                const std::int32_t size = std::min(kChunk, length_ - at_);
                buffer_.assign(static_cast<std::size_t>(size), '\0');
                if (!read_at(stream_, at_, buffer_.data(), buffer_.size())) return failed_ = true, false;
                at_ += size;
                buffered_ = 0;
            }
            const std::size_t lf = buffer_.find('\n', buffered_);
            const std::size_t stop = lf == std::string::npos ? buffer_.size() : lf;
            const std::size_t room = kMaxLine + 1 - std::min(line.size(), kMaxLine + 1);
            line.append(buffer_, buffered_, std::min(stop - buffered_, room));
            buffered_ = lf == std::string::npos ? buffer_.size() : lf + 1;
            if (line.size() > kMaxLine) {
                line.resize(kMaxLine);
                long_line = true;
            }
            if (lf != std::string::npos) return ended = true, true;
        }
    }

private:
    dos::Stream* stream_;
    std::int32_t at_, length_ = 0;
    std::string buffer_;
    std::size_t buffered_ = 0;
    bool failed_ = false;
};

// The number of the line at offset, from 1: the LFs before it, and one.
long line_number_at(dos::Stream* stream, std::int32_t offset) {
    long lines = 1;
    std::string chunk;
    for (std::int32_t at = 0; at < offset;) {
        const std::int32_t size = std::min(kChunk, offset - at);
        chunk.assign(static_cast<std::size_t>(size), '\0');
        if (!read_at(stream, at, chunk.data(), chunk.size())) break;
        for (char c : chunk) lines += c == '\n';
        at += size;
    }
    return lines;
}

// ---------------------------------------------------------------- parsing

enum class step { done, ended, bad };

struct Cursor {
    const std::string& text;
    std::size_t at = 0;
    bool ended() const { return at >= text.size(); }
};

step literal(Cursor& c, const char* word) {
    for (const char* w = word; *w != '\0'; ++w, ++c.at) {
        if (c.ended()) return step::ended;
        if (c.text[c.at] != *w) return step::bad;
    }
    return step::done;
}

// The decimal digits at the cursor, added to magnitude and counted; false
// once magnitude passes limit.
bool add_digits(Cursor& c, long long& magnitude, std::size_t& digits, long long limit) {
    for (; !c.ended() && c.text[c.at] >= '0' && c.text[c.at] <= '9'; ++c.at, ++digits) {
        magnitude = magnitude * 10 + (c.text[c.at] - '0');
        if (magnitude > limit) return false;
    }
    return true;
}

// Decimal digits (after a '-' when lo is negative), read in full, within
// lo..hi, and followed by a space or, with at_end, by the end of the text.
step number(Cursor& c, long long lo, long long hi, long long& value, bool at_end = false) {
    const bool negative = lo < 0 && !c.ended() && c.text[c.at] == '-';
    if (negative) ++c.at;
    long long magnitude = 0;
    std::size_t digits = 0;
    const long long limit = negative ? -lo : hi;
    if (!add_digits(c, magnitude, digits, limit)) return step::bad;
    if (c.ended()) {
        if (at_end && digits > 0) {
            value = negative ? -magnitude : magnitude;
            return value < lo ? step::bad : step::done;
        }
        return step::ended;
    }
    if (digits == 0 || c.text[c.at] != ' ') return step::bad;
    value = negative ? -magnitude : magnitude;
    return value < lo ? step::bad : step::done;
}

// The run number after a line's first word, on a line read from the end:
// from its prefix, and when its digits go on past the prefix (leading
// zeros), from the rest of the line a chunk at a time.
step run_number(LinesFromEnd& lines, const std::string& prefix, std::size_t word, long long& value) {
    Cursor c{prefix};
    c.at = word;
    const step s = kxboard::number(c, 1, kMaxRunNumber, value);
    if (s != step::ended || prefix.size() < kPrefix) return s;
    long long magnitude = 0;
    std::size_t digits = 0;
    c.at = word;
    add_digits(c, magnitude, digits, kMaxRunNumber);  // within it: number() found no more
    std::string chunk;
    for (auto at = static_cast<std::int32_t>(prefix.size());; at += static_cast<std::int32_t>(chunk.size())) {
        if (!lines.line_bytes(at, kChunk, chunk)) return step::bad;
        if (chunk.empty()) return step::ended;
        Cursor part{chunk};
        if (!add_digits(part, magnitude, digits, kMaxRunNumber)) return step::bad;
        if (part.ended()) continue;
        if (chunk[part.at] != ' ' || magnitude < 1) return step::bad;
        value = magnitude;
        return step::done;
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "YYYY-MM-DD HH:MM:SS".
step date_time(Cursor& c, std::string& when) {
    static const char kShape[] = "dddd-dd-dd dd:dd:dd";
    const std::size_t from = c.at;
    for (const char* s = kShape; *s != '\0'; ++s, ++c.at) {
        if (c.ended()) return step::ended;
        const char got = c.text[c.at];
        if (*s == 'd' ? !(got >= '0' && got <= '9') : got != *s) return step::bad;
    }
    when = c.text.substr(from, sizeof kShape - 1);
    return step::done;
}

const char* why_not(step result, const char* bad_text) { return result == step::ended ? "it ends early" : bad_text; }

}  // namespace

void use_change_place(const change_place& place, change_hooks& hooks) {
    if (&place != &g_place) g_place = place;
    g_hooks = &hooks;
}

const change_place& change_place_in_use() { return g_place; }
change_hooks& change_hooks_in_use() { return g_hooks != nullptr ? *g_hooks : default_hooks(); }

change_hooks* change_hooks_set() { return g_hooks; }
void use_change_hooks(change_hooks* hooks) { g_hooks = hooks; }
void use_run_description(const std::string& description) { g_description = description; }

std::string host_reason_text(const char* dos_path) {
    char reason[256], host[4096];
    if (!dos::os_reason(reason, sizeof reason)) return "";
    if (!dos::os_name(dos_path, host, sizeof host)) return "";
    return std::string(dos::program_name()) + ": " + host_text(host) + ": " + reason + "\n";
}

// In the place's directory: never through a symbolic link there.
dos::Stream* open_journal_file(const char* mode) { return dos::fopen_no_link(journal_path().c_str(), mode); }

std::string now_text() {
    dos::Date date;
    dos::Time time;
    dos::getdate(&date);
    dos::gettime(&time);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", date.year, date.month, date.day, time.hour,
                  time.minute, time.second);
    return text;
}

// ---------------------------------------------------------------- lines

namespace {

// The longest record line: its words and numbers, every kept byte as two
// digits, every byte of the name as \xNN, and the line end.
constexpr std::size_t kLongestRecordLine = 80 + 2 * kKeptSize + 4 * sizeof(USERSDATA::user_name);

char* put_number(char* at, long value) { return std::to_chars(at, at + 24, value).ptr; }

// Each byte as two lower-case hex digits; worked out rather than looked
// up, so that the compiler can do many bytes at once.
char* put_hex(char* at, const unsigned char* bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned high = bytes[i] >> 4, low = bytes[i] & 15u;
        at[2 * i] = static_cast<char>(high + (high > 9 ? 'a' - 10 : '0'));
        at[2 * i + 1] = static_cast<char>(low + (low > 9 ? 'a' - 10 : '0'));
    }
    return at + 2 * count;
}

char* put_text(char* at, const char* text) {
    const std::size_t length = std::strlen(text);
    std::memcpy(at, text, length);
    return at + length;
}

// Appends the record line to out, written in place: a block's lines are
// built while its records are held, so each costs its bytes only.
void append_record_line(std::string& out, std::int32_t n, const USERSDATA& user, std::int16_t new_level) {
    const std::size_t start = out.size();
    out.resize(start + kLongestRecordLine);
    char* const begin = out.data() + start;
    char* at = put_text(begin, "record ");
    at = put_number(at, n);
    at = put_text(at, " was ");
    at = put_number(at, static_cast<std::int16_t>(user.security_level));
    at = put_text(at, " now ");
    at = put_number(at, new_level);
    at = put_text(at, " keep ");
    const auto* bytes = reinterpret_cast<const unsigned char*>(&user) + kKeptFrom;
    std::size_t kept = kKeptSize;
    // The trailing zeros are left out: eight at a time, then one by one.
    for (std::uint64_t eight = 0; kept >= 8; kept -= 8) {
        std::memcpy(&eight, bytes + kept - 8, 8);
        if (eight != 0) break;
    }
    while (kept > 0 && bytes[kept - 1] == 0) --kept;
    if (kept == 0) *at++ = '-';
    at = put_hex(at, bytes, kept);
    at = put_text(at, " name ");
    // A control character (which would end or cut a line of DOS text) and
    // the backslash as \xNN.
    for (std::size_t i = 0; i < sizeof user.user_name && user.user_name[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(user.user_name[i]);
        if (c < 0x20 || c == 0x7F || c == '\\') {
            *at++ = '\\';
            *at++ = 'x';
            at = put_hex(at, &c, 1);
        } else {
            *at++ = static_cast<char>(c);
        }
    }
    *at++ = '\r';
    *at++ = '\n';
    out.resize(start + static_cast<std::size_t>(at - begin));
}

// The edit token of a record changed from before to after, " edit " and
// its runs of changed bytes, or nothing when only the level and what the
// kept bytes cover changed.
void append_edit_token(std::string& out, const USERSDATA& before, const USERSDATA& after) {
    const auto* was = reinterpret_cast<const unsigned char*>(&before);
    const auto* now = reinterpret_cast<const unsigned char*>(&after);
    auto changed = [&](std::size_t at) {
        if (at == kLevelAt || at == kLevelAt + 1) return false;
        const unsigned mask = at == kEditable - 1 ? kEditableMask459 : 0xFFu;
        return ((was[at] ^ now[at]) & mask) != 0;
    };
    // Most edits change the level alone: the bytes either side of it, and
    // the last one's editable bits, compared whole first.
    constexpr std::size_t kAfterLevel = kLevelAt + 2;
    if (std::memcmp(was, now, kLevelAt) == 0 &&
        std::memcmp(was + kAfterLevel, now + kAfterLevel, kEditable - 1 - kAfterLevel) == 0 && !changed(kEditable - 1))
        return;
    bool first = true;
    for (std::size_t at = 0; at < kEditable;) {
        if (!changed(at)) {
            ++at;
            continue;
        }
        std::size_t end = at + 1;
        while (end < kEditable && changed(end)) ++end;
        out += first ? " edit " : ",";
        first = false;
        out += std::to_string(at);
        out += ':';
        char hex[2 * kEditable];
        out.append(hex, put_hex(hex, was + at, end - at));
        out += '>';
        out.append(hex, put_hex(hex, now + at, end - at));
        at = end;
    }
}

// A general edit's record line: the level change's, with the edit token
// before the name, and the name as the edit left the record.
void append_record_line(std::string& out, std::int32_t n, const USERSDATA& before, const USERSDATA& after) {
    if (std::memcmp(before.user_name, after.user_name, sizeof before.user_name) == 0) {
        std::string edit;
        append_edit_token(edit, before, after);
        if (edit.empty()) {
            append_record_line(out, n, before, static_cast<std::int16_t>(after.security_level));
            return;
        }
    }
    // Built as the level change's line of a record bearing after's name,
    // the token put in before " name ".
    USERSDATA named = before;
    std::memcpy(named.user_name, after.user_name, sizeof named.user_name);
    const std::size_t start = out.size();
    append_record_line(out, n, named, static_cast<std::int16_t>(after.security_level));
    const std::size_t name_at = out.find(" name ", start + 7);
    std::string edit;
    append_edit_token(edit, before, after);
    out.insert(name_at, edit);
}

}  // namespace

// The run line's TEXT: a control character, the backslash and the space
// of a " in " as \xNN, so that the line's first " in " is the one before
// its system directory.
std::string escaped_description(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool space_of_in = c == ' ' && text.compare(i, 4, " in ") == 0;
        if (c < 0x20 || c == 0x7F || c == '\\' || space_of_in) {
            char code[5];
            out.append(code, static_cast<std::size_t>(std::snprintf(code, sizeof code, "\\x%02x", c)));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string journal_record_line(std::int32_t n, const USERSDATA& user, std::int16_t new_level) {
    std::string line;
    append_record_line(line, n, user, new_level);
    return line;
}

std::string journal_record_line(std::int32_t n, const USERSDATA& before, const USERSDATA& after) {
    std::string line;
    append_record_line(line, n, before, after);
    return line;
}

std::string journal_run_line(long number, const std::string& when, int from, int to, const char* system_path) {
    return "run " + std::to_string(number) + " " + when + " from " + std::to_string(from) + " to " +
           std::to_string(to) + " in " + system_path + "\r\n";
}

std::string journal_run_line(long number, const std::string& when, const std::string& description,
                             const char* system_path) {
    return "run " + std::to_string(number) + " " + when + " " + description + " in " + system_path + "\r\n";
}

std::string journal_undone_line(long number, const std::string& when) {
    return "undone " + std::to_string(number) + " " + when + "\r\n";
}

std::string journal_ended_line(long number, const std::string& when) {
    return "ended " + std::to_string(number) + " " + when + "\r\n";
}

namespace {

// The runs of an edit token, "OFF:BEFORE>AFTER" joined by commas, up to
// the space before "name": "" when read, "ended" when the line ends in it,
// else why it is not one.
std::string read_edit_token(Cursor& c, JournalRecord& record) {
    static const char kNotEdit[] =
        "its edit is not runs of OFFSET:BEFORE>AFTER in lower-case hex within the record's first 460 bytes";
    const std::string& line = c.text;
    std::size_t last_end = 0;  // runs go up in offset and do not touch
    for (bool first = true;; first = false) {
        if (!first) {
            if (c.ended()) return "ended";
            if (line[c.at] == ' ') break;
            if (line[c.at] != ',') return kNotEdit;
            ++c.at;
        }
        long long offset = 0;
        std::size_t digits = 0;
        if (!add_digits(c, offset, digits, static_cast<long long>(kEditable) - 1)) return kNotEdit;
        if (c.ended()) return "ended";
        if (digits == 0 || line[c.at] != ':' || (!first && static_cast<std::size_t>(offset) <= last_end))
            return kNotEdit;
        ++c.at;
        std::size_t bytes = 0;
        unsigned char before[kEditable];
        for (; !c.ended() && line[c.at] != '>'; c.at += 2) {
            if (c.at + 1 >= line.size()) return "ended";
            const int high = hex_digit(line[c.at]), low = hex_digit(line[c.at + 1]);
            if (high < 0 || low < 0 || static_cast<std::size_t>(offset) + bytes >= kEditable) return kNotEdit;
            before[bytes++] = static_cast<unsigned char>(high * 16 + low);
        }
        if (c.ended()) return "ended";
        if (bytes == 0) return kNotEdit;
        ++c.at;  // the '>'
        for (std::size_t k = 0; k < bytes; ++k, c.at += 2) {
            if (c.at + 1 >= line.size()) return "ended";
            const int high = hex_digit(line[c.at]), low = hex_digit(line[c.at + 1]);
            if (high < 0 || low < 0) return kNotEdit;
            const auto at = static_cast<std::size_t>(offset) + k;
            const auto after = static_cast<unsigned char>(high * 16 + low);
            unsigned char mask = static_cast<unsigned char>(before[k] ^ after);
            if (at == kEditable - 1) mask &= kEditableMask459;
            if (at == kLevelAt || at == kLevelAt + 1) mask = 0;  // the level is "was" and "now"
            record.edit_before[at] = before[k];
            record.edit_after[at] = after;
            record.edit_mask[at] = mask;
            if (mask != 0) record.has_edit = true;
        }
        last_end = static_cast<std::size_t>(offset) + bytes;
    }
    return "";
}

}  // namespace

std::string read_record_line(const std::string& line, JournalRecord& record, bool as_cut, std::int16_t from,
                             std::int16_t to) {
    record = JournalRecord{};
    record.was = from;
    record.now = to;
    Cursor c{line};
    long long value = 0;
    // Where a cut line ends: what it lacks is not known.
    auto cut_here = [&](step result, const char* bad_text) -> std::string {
        if (result == step::bad || !as_cut) return why_not(result, bad_text);
        record.cut = true;
        record.kept_whole = false;
        record.name_whole = false;
        return "";
    };
    step s = literal(c, "record ");
    if (s == step::bad) return "it is not a record line";
    if (s == step::done) s = number(c, 1, kMaxRecordNumber, value);
    if (s == step::ended && as_cut) return cut_here(s, "");  // its record is not known: n stays 0
    if (s != step::done) return why_not(s, "its record number is not one from 1 to 2097151");
    record.n = static_cast<std::int32_t>(value);
    if ((s = literal(c, " was ")) != step::done) return cut_here(s, "it has no \"was\" after the record number");
    if ((s = number(c, -32768, 32767, value)) != step::done)
        return cut_here(s, "its level before is not one from -32768 to 32767");
    record.was = static_cast<std::int16_t>(value);
    if ((s = literal(c, " now ")) != step::done) return cut_here(s, "it has no \"now\" after the level before");
    if ((s = number(c, -32768, 32767, value)) != step::done)
        return cut_here(s, "its level after is not one from -32768 to 32767");
    record.now = static_cast<std::int16_t>(value);
    if ((s = literal(c, " keep ")) != step::done) return cut_here(s, "it has no \"keep\" after the level after");
    if (!c.ended() && line[c.at] == '-') {
        ++c.at;
    } else {
        for (; !c.ended() && line[c.at] != ' '; c.at += 2) {
            const int high = hex_digit(line[c.at]);
            const int low = c.at + 1 < line.size() ? hex_digit(line[c.at + 1]) : -2;
            if (high < 0 || low == -1 || record.kept_known == kKeptSize)
                return "its kept bytes are not at most 566 bytes in lower-case hex";
            if (low == -2) {  // the line ends inside the byte
                c.at = line.size();
                break;
            }
            record.kept[record.kept_known++] = static_cast<unsigned char>(high * 16 + low);
        }
        if (record.kept_known == 0 && !c.ended()) return "its kept bytes are not at most 566 bytes in lower-case hex";
    }
    if (c.ended()) return cut_here(step::ended, "");
    if (line.compare(c.at, 2, " e") == 0) {
        if ((s = literal(c, " edit ")) != step::done) {
            if (s == step::bad) return "it has no \"name\" after the kept bytes";
            return cut_here(s, "");
        }
        const std::string why = read_edit_token(c, record);
        if (why == "ended") {
            // Cut inside the token: what the run changed is not all known.
            if (!as_cut) return "it ends early";
            record.cut = true;
            record.kept_whole = false;
            record.name_whole = false;
            return "";
        }
        if (!why.empty()) return why;
    }
    if ((s = literal(c, " name ")) != step::done) {
        if (s == step::bad) return "it has no \"name\" after the kept bytes";
        if (!as_cut) return "it ends early";
        record.cut = true;
        record.name_whole = false;  // the kept bytes ended with their space: they are whole
        return "";
    }
    for (; !c.ended(); ++c.at) {
        const auto b = static_cast<unsigned char>(line[c.at]);
        if (b == '\\') {
            const std::size_t left = line.size() - c.at;
            if (left < 4) {
                if (as_cut && (left == 1 || line[c.at + 1] == 'x') && (left < 3 || hex_digit(line[c.at + 2]) >= 0)) {
                    c.at = line.size();
                    break;  // cut inside the escape
                }
                return "its name has a backslash that is not an escape \\xNN";
            }
            const int high = hex_digit(line[c.at + 1 + 1]), low = hex_digit(line[c.at + 3]);
            if (line[c.at + 1] != 'x' || high < 0 || low < 0)
                return "its name has a backslash that is not an escape \\xNN";
            const int code = high * 16 + low;
            if (code == 0) return "its name holds a NUL";
            record.name += static_cast<char>(code);
            c.at += 3;
        } else if (b < 0x20 || b == 0x7F) {
            return "its name holds a control character that is not escaped";
        } else {
            record.name += static_cast<char>(b);
        }
        if (record.name.size() > sizeof(USERSDATA::user_name))
            return "its name is longer than 408 bytes";
    }
    if (as_cut) {
        record.cut = true;
        record.name_whole = false;
    }
    return "";
}

// ---------------------------------------------------------------- a run

namespace {
bool g_run_numbers_used = false;  // the journal's last run has the highest number a run may have
}  // namespace

bool read_journal_end(dos::Stream* stream, long& next_run, bool& ends_line) {
    g_run_numbers_used = false;
    const line_end ending = ending_of(stream);
    if (ending == line_end::unknown) return false;
    ends_line = ending == line_end::fresh;
    next_run = 1;
    LinesFromEnd lines(stream);
    std::int32_t offset = 0;
    std::string prefix;
    while (lines.previous(offset, prefix)) {
        long long number = 0;
        if (prefix.compare(0, 4, "run ") == 0 && run_number(lines, prefix, 4, number) == step::done) {
            if (number == kMaxRunNumber) {
                g_run_numbers_used = true;
                return false;
            }
            next_run = static_cast<long>(number) + 1;
            return true;
        }
    }
    return !lines.failed();
}

std::string open_change_journal(bool* in_use) {
    g_unwritten_reason.clear();
    g_failed = false;
    *in_use = false;
    g_journal = open_journal_file("a+b");
    const std::string& name = journal_name();
    std::string failure;
    if (g_journal == nullptr) {
        failure = "Can't open " + name + "!\n";
    } else if (!hold_journal(g_journal)) {
        failure = name + " is in use by another " + change_place_in_use().program + " in " +
                  (change_place_in_use().directory.empty() ? std::string("this directory")
                                                           : change_place_in_use().directory) +
                  ": nothing was changed.\n";
        *in_use = true;
        dos::clear_error();
    } else if (!read_journal_end(g_journal, g_run_number, g_at_line_start)) {
        // Its limits, named: the journal is moved aside, and the next run starts a new one.
        if (g_run_numbers_used)
            failure = "Can't open " + name + "! Its last run is number 2147483647, the highest a journal may "
                      "number: move it aside and run again.\n";
        else if (dos::error_number() == dos::ERR_FILE_TOO_LARGE)
            failure = "Can't open " + name + "! It holds 2 GiB or more, the most a journal may hold: move it "
                      "aside and run again.\n";
        else
            failure = "Can't open " + name + "!\n";
    }
    g_run_written = false;
    g_last_record = 0;
    g_numbered = failure.empty();
    return failure;
}

namespace {

// The three journal calls for a level change (the record after is the
// record at new_level) and for a general edit (after, edited and prepared):
// one code, the line written by append_record_line's overload for each.
template <typename After>
bool journal_change_to(std::int32_t n, const USERSDATA& user, const After& after) {
    if (g_journal == nullptr) return false;
    // A change tried again after a failed write-back keeps the line of the
    // first try: it holds the record as it was before any of our writes.
    if (n == g_last_record) return true;
    if (!went_out_with_block(n, user, after)) {
        // The run's line, when it is the first, and the record's in one
        // write and one commit.
        std::string lines;
        if (!g_run_written) lines = journal_run_line(g_run_number, now_text(), g_description, SYSPATH);
        append_record_line(lines, n, user, after);
        if (!append_line(lines)) return false;
        g_run_written = true;
    }
    g_last_record = n;
    return true;
}

template <typename After>
bool planned_as(std::int32_t n, const USERSDATA& user, const After& after) {
    const auto planned = g_plan_out.find(n);
    if (planned == g_plan_out.end()) return false;
    if (std::memcmp(&planned->second, &user, sizeof user) == 0) return true;
    // An edit's line depends on the record edited, which the plan does not
    // keep: only its bytes tell it.
    if constexpr (!std::is_same_v<After, std::int16_t>) {
        return false;
    } else {
        g_line_scratch.clear();
        append_record_line(g_line_scratch, n, user, after);
        g_planned_line.clear();
        append_record_line(g_planned_line, n, planned->second, after);
        return g_line_scratch == g_planned_line;
    }
}

template <typename After>
bool journal_plan_add_to(std::int32_t n, const USERSDATA& user, const After& after) {
    if (planned_as(n, user, after)) return false;
    if (!g_run_written && g_plan_lines.empty())
        g_plan_lines = journal_run_line(g_run_number, now_text(), g_description, SYSPATH);
    append_record_line(g_plan_lines, n, user, after);
    g_plan_records.emplace_back(n, user);
    return true;
}

template <typename After>
bool journal_block_add_to(std::int32_t n, const USERSDATA& user, const After& after) {
    // Planned as it is now: its line is on the disk already.
    if (planned_as(n, user, after)) return false;
    if (!g_run_written && g_block_lines.empty())
        g_block_lines = journal_run_line(g_run_number, now_text(), g_description, SYSPATH);
    append_record_line(g_block_lines, n, user, after);
    g_block_records.emplace_back(n, user);
    return true;
}

}  // namespace

bool journal_change(std::int32_t n, const USERSDATA& user, std::int16_t new_level) {
    return journal_change_to(n, user, new_level);
}
bool journal_change(std::int32_t n, const USERSDATA& user, const USERSDATA& after) {
    return journal_change_to(n, user, after);
}
bool journal_plan_add(std::int32_t n, const USERSDATA& user, std::int16_t new_level) {
    return journal_plan_add_to(n, user, new_level);
}
bool journal_plan_add(std::int32_t n, const USERSDATA& user, const USERSDATA& after) {
    return journal_plan_add_to(n, user, after);
}
bool journal_block_add(std::int32_t n, const USERSDATA& user, std::int16_t new_level) {
    return journal_block_add_to(n, user, new_level);
}
bool journal_block_add(std::int32_t n, const USERSDATA& user, const USERSDATA& after) {
    return journal_block_add_to(n, user, after);
}

bool journal_plan_out(bool adding) {
    if (!adding) g_plan_out.clear();
    const bool written = g_plan_lines.empty() || append_line(g_plan_lines);
    if (written && !g_plan_lines.empty()) g_run_written = true;
    if (written)
        for (const auto& [n, user] : g_plan_records) g_plan_out[n] = user;
    g_plan_lines.clear();
    g_plan_records.clear();
    return written;
}

void journal_block_forget() {
    g_block_lines.clear();
    g_block_records.clear();
}

bool journal_block_out() {
    g_block_out.clear();
    const bool written = g_block_lines.empty() || append_line(g_block_lines);
    if (written && !g_block_lines.empty()) g_run_written = true;
    if (written) g_block_out.swap(g_block_records);
    g_block_lines.clear();
    g_block_records.clear();
    return written;
}

long journal_run_written() { return g_run_written ? g_run_number : 0; }

bool journal_run_ended() {
    if (!g_run_written) return true;
    return append_line(journal_ended_line(g_run_number, now_text()), false);
}

dos::Stream* held_journal() { return g_journal; }

bool journal_end_last_run() {
    if (g_journal == nullptr || !g_numbered || g_run_number <= 1) return true;
    LinesFromEnd lines(g_journal);
    std::int32_t offset = 0;
    std::string prefix;
    if (!lines.previous(offset, prefix) || prefix.compare(0, 7, "record ") != 0) return !lines.failed();
    return append_line(journal_ended_line(g_run_number - 1, now_text()), false);
}

bool journal_ended(long number) { return append_line(journal_ended_line(number, now_text()), false); }

bool close_journal() {
    if (g_journal == nullptr) return true;
    const bool closed = dos::fclose(g_journal) == 0;
    if (!closed) keep_reason();
    g_journal = nullptr;
    return closed;
}

void tell_journal_unwritten() {
    change_hooks_in_use().say("Can't write " + journal_name() + "!\n");
    if (!g_unwritten_reason.empty()) change_hooks_in_use().say_error(g_unwritten_reason);
}

// ---------------------------------------------------------------- the undo

dos::Stream* open_journal_for_undo(bool read_only) {
    g_unwritten_reason.clear();
    g_failed = false;
    g_numbered = false;
    change_hooks& hooks = change_hooks_in_use();
    const change_place& place = change_place_in_use();
    const std::string path = journal_path();
    const std::string& name = journal_name();
    const std::string where = place.directory.empty() ? std::string("this directory") : place.directory;
    // Missing, not a link that leads nowhere (that one is refused as a link):
    // an undo creates no journal.
    if (dos::plain_file(path.c_str(), false) == 0) {
        hooks.say("No run to undo here: there is no " + name + " in " + where + ".\n");
        return nullptr;
    }
    dos::Stream* stream = open_journal_file(read_only ? "rb" : "a+b");
    // A dry run opens nothing for writing; it tells what the undo's open
    // would find.
    if (stream == nullptr || (read_only && dos::access(path.c_str(), 6) != 0)) {
        hooks.say("Can't open " + name + "!\n");
        hooks.say_error(host_reason_text(path.c_str()));
        if (stream != nullptr) dos::fclose(stream);
        return nullptr;
    }
    if (!read_only) {
        if (!hold_journal(stream)) {
            dos::fclose(stream);
            hooks.say(name + " is in use by another " + place.program + " in " + where + ": nothing was changed.\n");
            return nullptr;
        }
        g_journal = stream;
        g_at_line_start = false;  // looked at before the undone line
    }
    return stream;
}

namespace {

// Reads run's line and the lines of its run up to the next run line: calls
// each(record) for its record lines; "" when all of them could be read,
// else the message.
std::string read_run_lines(dos::Stream* stream, JournalRun& run,
                           const std::function<void(const JournalRecord&)>& each) {
    LinesForward lines(stream, run.offset);
    std::string line;
    bool ended = false, long_line = false;
    long number = run.line;
    auto cannot_read = [&number](const std::string& why) {
        return "Line " + std::to_string(number) + " of " + journal_name() + " cannot be read: " + why + "\n";
    };
    if (!lines.next(line, ended, long_line)) return cannot_read("the journal cannot be read");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    {
        Cursor c{line};
        long long value = 0, from = 0, to = 0;
        step s;
        std::string why;
        if ((s = literal(c, "run ")) != step::done || (s = kxboard::number(c, 1, kMaxRunNumber, value)) != step::done)
            why = why_not(s, "its run number is not one from 1 to 2147483647");
        else if ((s = literal(c, " ")) != step::done || (s = date_time(c, run.when)) != step::done)
            why = why_not(s, "its date and time are not YYYY-MM-DD HH:MM:SS");
        else if (line.compare(c.at, 8, " change ") == 0) {
            // A general edit's line: its text up to the first " in ".
            const std::size_t text_at = c.at + 8;
            const std::size_t in_at = line.find(" in ", text_at);
            const auto control = [](char ch) {
                const auto b = static_cast<unsigned char>(ch);
                return b < 0x20 || b == 0x7F;
            };
            if (in_at == std::string::npos || in_at == text_at)
                why = "its change has no text and \"in\" and system directory";
            else if (std::any_of(line.begin() + static_cast<std::ptrdiff_t>(text_at),
                                 line.begin() + static_cast<std::ptrdiff_t>(in_at), control))
                why = "its change's text holds a control character that is not escaped";
            else {
                run.general = true;
                run.description = line.substr(text_at, in_at - text_at);
                c.at = in_at;
            }
        } else if ((s = literal(c, " from ")) != step::done || (s = kxboard::number(c, -32768, 32767, from)) != step::done ||
                 (s = literal(c, " to ")) != step::done || (s = kxboard::number(c, -32768, 32767, to)) != step::done)
            why = why_not(s, "its levels are not \"from\" and \"to\" levels from -32768 to 32767");
        if (!why.empty()) {
        } else if ((s = literal(c, " in ")) != step::done)
            why = why_not(s, "it has no \"in\" and system directory");
        else if (line.size() - c.at > kMaxPath || c.ended() || line.back() != '\\')
            why = "its system directory is not one of at most 80 characters ending in a backslash";
        else if (long_line || !ended)
            why = "it ends early";
        if (!why.empty()) return cannot_read(why);
        run.number = static_cast<long>(value);
        run.from = static_cast<std::int16_t>(from);
        run.to = static_cast<std::int16_t>(to);
        run.system_path = line.substr(c.at);
    }
    // A record line that could not be read whole waits here: it is the cut
    // line of the record in hand when nothing but undone lines follow it.
    bool pending = false;
    JournalRecord cut;
    std::string cut_why;
    long cut_at = 0;
    run.records = 0;
    while (lines.next(line, ended, long_line)) {
        ++number;
        const bool had_cr = !line.empty() && line.back() == '\r';
        if (had_cr) line.pop_back();
        if (line.compare(0, 4, "run ") == 0) break;
        const bool undone_line = line.compare(0, 7, "undone ") == 0;
        if (undone_line || line.compare(0, 6, "ended ") == 0) {
            Cursor c{line};
            long long value = 0;
            std::string when;
            step s = literal(c, undone_line ? "undone " : "ended ");
            if (s == step::done) s = kxboard::number(c, 1, kMaxRunNumber, value);
            if (s == step::done) s = literal(c, " ");
            if (s == step::done) s = date_time(c, when);
            if (s == step::done && (!c.ended() || long_line)) s = step::bad;
            // One cut short at the end (an undo killed as it marked its run,
            // a run killed as it marked its end) marks nothing.
            if (s == step::ended && !ended && !had_cr) continue;
            if (s != step::done)
                return cannot_read(why_not(s, undone_line ? "it is not an undone line" : "it is not an ended line"));
            continue;
        }
        if (pending) {
            number = cut_at;
            return cannot_read(cut_why);
        }
        if (long_line) return cannot_read("it is longer than any line the tool writes");
        JournalRecord record;
        const std::string why = read_record_line(line, record);
        if (why.empty() && (ended || had_cr)) {
            record.line = number;
            ++run.records;
            if (each) each(record);
            continue;
        }
        // Taken as the cut line of the record in hand, when it is the last.
        if (why.empty()) {
            cut = record;
            cut.cut = true;
            cut.name_whole = false;  // the last line without its line end
            cut_why = "it ends early";
        } else if (line.size() > 0 && read_record_line(line, cut, true, run.from, run.to).empty()) {
            cut_why = why;
        } else {
            return cannot_read(why);
        }
        cut.line = number;
        cut_at = number;
        pending = true;
    }
    if (lines.failed()) return cannot_read("the journal cannot be read");
    if (pending) {
        ++run.records;
        if (each) each(cut);
    }
    return "";
}

}  // namespace

namespace {

// The run whose line starts at offset, its lines read through: run, or
// unreadable with why in problem.
run_found run_at(dos::Stream* stream, std::int32_t offset, JournalRun& run, std::string& problem) {
    run.offset = offset;
    run.line = line_number_at(stream, offset);
    problem = read_run_lines(stream, run, {});
    return problem.empty() ? run_found::run : run_found::unreadable;
}

// The end of a search from the end that found no run: none, or
// unopenable when the journal could not be read back.
run_found no_run(const LinesFromEnd& lines, std::string& problem) {
    if (!lines.failed()) return run_found::none;
    problem = "Can't open " + journal_name() + "!\n";
    return run_found::unopenable;
}

}  // namespace

run_found find_run_to_undo(dos::Stream* stream, JournalRun& run, std::string& problem) {
    run = JournalRun{};
    LinesFromEnd lines(stream);
    std::multiset<long> undone;  // undone lines met, not yet matched with their run line
    bool lines_after = false;  // lines but undone lines between this line and the next run line
    std::int32_t offset = 0;
    std::string prefix;
    while (lines.previous(offset, prefix)) {
        long long number = 0;
        if (prefix.compare(0, 7, "undone ") == 0) {
            if (run_number(lines, prefix, 7, number) == step::done) undone.insert(static_cast<long>(number));
            continue;
        }
        if (prefix.compare(0, 6, "ended ") == 0) continue;  // a run's end: no record of it
        if (prefix.compare(0, 4, "run ") != 0) {
            lines_after = true;
            continue;
        }
        const bool changed_records = lines_after;
        lines_after = false;
        const bool numbered = run_number(lines, prefix, 4, number) == step::done;
        // An undone line marks the last run of its number before it.
        if (numbered) {
            const auto mark = undone.find(static_cast<long>(number));
            if (mark != undone.end()) {
                undone.erase(mark);
                continue;
            }
        }
        if (!changed_records) continue;  // a run that changed nothing: its line alone
        return run_at(stream, offset, run, problem);
    }
    return no_run(lines, problem);
}

run_found find_named_run(dos::Stream* stream, long number, JournalRun& run, std::string& problem) {
    run = JournalRun{};
    LinesFromEnd lines(stream);
    bool undone = false;       // an undone line of the run after the line in hand
    bool lines_after = false;  // lines but undone and ended lines between this line and the next run line
    std::int32_t offset = 0;
    std::string prefix;
    while (lines.previous(offset, prefix)) {
        long long value = 0;
        if (prefix.compare(0, 7, "undone ") == 0) {
            if (run_number(lines, prefix, 7, value) == step::done && value == number) undone = true;
            continue;
        }
        if (prefix.compare(0, 6, "ended ") == 0) continue;
        if (prefix.compare(0, 4, "run ") != 0) {
            lines_after = true;
            continue;
        }
        const bool changed_records = lines_after;
        lines_after = false;
        if (run_number(lines, prefix, 4, value) != step::done || value != number) continue;
        if (undone) {
            problem = "Run " + std::to_string(number) + " of " + journal_name() + " is undone already.\n";
            return run_found::unreadable;
        }
        if (!changed_records) {
            problem = "Run " + std::to_string(number) + " of " + journal_name() + " changed no record.\n";
            return run_found::unreadable;
        }
        return run_at(stream, offset, run, problem);
    }
    return no_run(lines, problem);
}

bool each_record_of(dos::Stream* stream, const JournalRun& run, const std::function<void(const JournalRecord&)>& each) {
    // A record with two lines in a run (a node changed it between its
    // block's line and its own lock, where the block could not be turned
    // exclusive) is undone from its last line, which holds it as the run's
    // write found it. Told apart in a pass of their own, in memory of a
    // fixed size but for the records that repeat.
    std::vector<bool> seen(static_cast<std::size_t>(kMaxRecordNumber) + 1);
    std::unordered_map<std::int32_t, int> lines_left;  // of the records that repeat
    JournalRun counted = run;
    const bool read = read_run_lines(stream, counted, [&](const JournalRecord& record) {
        if (record.n == 0) return;
        const auto n = static_cast<std::size_t>(record.n);
        if (seen[n]) ++lines_left.try_emplace(record.n, 1).first->second;
        seen[n] = true;
    }).empty();
    if (!read) return false;
    JournalRun again = run;
    return read_run_lines(stream, again, [&](const JournalRecord& record) {
        if (record.n != 0 && !lines_left.empty()) {
            const auto at = lines_left.find(record.n);
            if (at != lines_left.end() && --at->second > 0) return;
        }
        each(record);
    }).empty();
}

bool journal_undone(dos::Stream* stream, long number) {
    bool written = stream == g_journal && append_line(journal_undone_line(number, now_text()));
    return close_journal() && written;
}

void restore_kept(USERSDATA& user, const JournalRecord& record) {
    user.security_level = record.was;
    // The bits an edit changed, back as they were; every other bit of
    // their bytes as it is now (a node's change since).
    if (record.has_edit) {
        auto* all = reinterpret_cast<unsigned char*>(&user);
        for (std::size_t at = 0; at < kEditable; ++at)
            all[at] = static_cast<unsigned char>((all[at] & ~record.edit_mask[at]) |
                                                 (record.edit_before[at] & record.edit_mask[at]));
    }
    // Flag bits 0 to 9 (byte 458 and the low two bits of 459) are the
    // host's own: the run left them, and so does the undo.
    auto* bytes = reinterpret_cast<unsigned char*>(&user) + kKeptFrom;
    bytes[1] = static_cast<unsigned char>((bytes[1] & 0x03) | (record.kept[1] & 0xFC));
    std::memcpy(bytes + 2, record.kept + 2, kKeptSize - 2);
}

bool holds_edit(const USERSDATA& user, const JournalRecord& record) {
    if (!record.has_edit) return true;
    const auto* all = reinterpret_cast<const unsigned char*>(&user);
    for (std::size_t at = 0; at < kEditable; ++at)
        if (((all[at] ^ record.edit_after[at]) & record.edit_mask[at]) != 0) return false;
    return true;
}

bool same_name(const USERSDATA& user, const JournalRecord& record) {
    const std::string name(user.user_name, strnlen(user.user_name, sizeof user.user_name));
    return record.name_whole ? record.name == name : name.compare(0, record.name.size(), record.name) == 0;
}

run_found find_last_open_run(dos::Stream* stream, JournalRun& run, std::string& problem) {
    run = JournalRun{};
    LinesFromEnd lines(stream);
    std::set<long> closed;  // the runs of the ended and undone lines after the line in hand
    bool lines_after = false;
    std::int32_t offset = 0;
    std::string prefix;
    while (lines.previous(offset, prefix)) {
        long long number = 0;
        const bool undone_line = prefix.compare(0, 7, "undone ") == 0;
        if (undone_line || prefix.compare(0, 6, "ended ") == 0) {
            if (run_number(lines, prefix, undone_line ? 7 : 6, number) == step::done)
                closed.insert(static_cast<long>(number));
            continue;
        }
        if (prefix.compare(0, 4, "run ") != 0) {
            lines_after = true;
            continue;
        }
        // The journal's last run only: one before it was a run before this one.
        if (run_number(lines, prefix, 4, number) != step::done || closed.count(static_cast<long>(number)) != 0 ||
            !lines_after)
            return run_found::none;
        return run_at(stream, offset, run, problem);
    }
    return no_run(lines, problem);
}

}  // namespace kxboard
