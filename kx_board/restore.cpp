// restore: users written back from an export (export.cpp writes it), the
// board it came from checked, a user renamed since left alone.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <kxboard/board/change.h>
#include <kxboard/board/owner.h>
#include <kxboard/board/user_scan.h>
#include "kx_board/commands.h"
#include "kx_board/restore.h"
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/shown.h>

using namespace kxboard;

namespace {

// A carriage return counts as space, so an export with CRLF line ends parses too. Line feeds are
// not in the list because read_export has already cut the text at them.
void skip_space(const std::string& text, std::size_t& at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
}

// One JSON value from at on, as its text (a string with its quotes, an
// object with its braces); false when there is none.
bool raw_value(const std::string& text, std::size_t& at, std::string& raw) {
    // On success at stands just past the value, which lets members_of go on from there; on false
    // it may have moved, so the caller has to give up on the text.
    skip_space(text, at);
    if (at >= text.size()) return false;
    const std::size_t start = at;
    const char c = text[at];
    if (c == '"') {
        // A backslash takes the next character with it, so an escaped quote does not end the
        // string. Escapes are skipped, not decoded: raw keeps them as written.
        for (++at; at < text.size() && text[at] != '"'; ++at)
            if (text[at] == '\\') ++at;
        if (at >= text.size()) return false;
        ++at;
    } else if (c == '{' || c == '[') {
        // Nested to any depth, strings inside skipped whole.
        int depth = 0;
        // Brackets count only outside strings: in {"a":"}"} the first closing brace goes by with
        // its string and the second one brings depth back to 0. Text that ends before that leaves
        // depth above 0 and is refused below.
        for (; at < text.size(); ++at) {
            const char d = text[at];
            if (d == '"') {
                for (++at; at < text.size() && text[at] != '"'; ++at)
                    if (text[at] == '\\') ++at;
                if (at >= text.size()) return false;
            } else if (d == '{' || d == '[') {
                ++depth;
            } else if (d == '}' || d == ']') {
                if (--depth == 0) {
                    ++at;
                    break;
                }
            }
        }
        if (depth != 0) return false;
    } else {
        while (at < text.size() && std::strchr(",}] \t\r", text[at]) == nullptr) ++at;
        // Nothing was taken, as when a comma stands where a value should be. Numbers and words are
        // otherwise not checked here; the caller judges the text.
        if (at == start) return false;
    }
    raw = text.substr(start, at - start);
    return true;
}

// The members of a JSON object, each key (its text between the quotes)
// with its value's text; false when text is no object.
bool members_of(const std::string& text, std::map<std::string, std::string>& members) {
    // Values stay raw text, so a nested object is read by passing its value to members_of again,
    // as read_export does for "board". The map is cleared first but may be partly filled when
    // false comes back.
    members.clear();
    std::size_t at = 0;
    skip_space(text, at);
    if (at >= text.size() || text[at] != '{') return false;
    ++at;
    skip_space(text, at);
    if (at < text.size() && text[at] == '}') return true;
    while (true) {
        std::string key, value;
        if (!raw_value(text, at, key) || key.size() < 2 || key[0] != '"') return false;
        skip_space(text, at);
        if (at >= text.size() || text[at] != ':') return false;
        ++at;
        if (!raw_value(text, at, value)) return false;
        // Only the outer quotes come off the key. A key that appears twice keeps its last value.
        members[key.substr(1, key.size() - 2)] = value;
        skip_space(text, at);
        if (at < text.size() && text[at] == ',') {
            ++at;
            continue;
        }
        if (at < text.size() && text[at] == '}') {
            ++at;
            skip_space(text, at);
            // Only trailing space may follow the closing brace; a second object on the same line
            // makes the whole line invalid.
            return at == text.size();
        }
        return false;
    }
}

// Reads a whole decimal number within low to high, both included. Value may be set even when the
// result is false for being out of range, so it counts only on true.
bool decimal(const std::string& text, long long low, long long high, long long& value) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    // At most 10 digits get through, which a long long holds with room to spare, so stoll neither
    // overflows nor throws. A lone minus sign leaves no digits and is refused.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stoll(digits);
    if (negative) value = -value;
    return value >= low && value <= high;
}

// The 6-bit value of a base64 character, or -1 for one outside the alphabet. The padding sign
// gives -1 as well, so from_base64 has to test for it before it looks at the digit.
int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A quoted base64 text (RFC 4648, padded) as exactly size bytes.
bool from_base64(const std::string& quoted, unsigned char* bytes, std::size_t size) {
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
    const std::string text = quoted.substr(1, quoted.size() - 2);
    // Each 3 bytes, or what is left of them, take 4 characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
    // With the length checked here, text[i + k] below stays inside the text.
    if (text.size() != (size + 2) / 3 * 4) return false;
    std::size_t put = 0;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        int pads = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            const int digit = base64_digit(c);
            // Padding is accepted only in the last group, as its fourth character or as its third
            // and fourth together. The shift keeps the digits before it in their places.
            if (c == '=' && i + 4 == text.size() && k >= 2 && (k == 3 || text[i + 3] == '=')) {
                ++pads;
                v <<= 6;
            } else if (digit < 0 || pads != 0) {
                return false;
            } else {
                v = (v << 6) | static_cast<unsigned>(digit);
            }
        }
        const unsigned char three[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                        static_cast<unsigned char>(v)};
        // Each pad drops one byte from the end. "TQ==" has digits 19 and 16, so v is 0x4D0000 and
        // with two pads only 0x4D is stored.
        for (int k = 0; k < 3 - pads; ++k) {
            // The length check alone cannot tell how many bytes come out: for size 1, "TWFu" has
            // the right 4 characters but decodes to 3 bytes. Stopping here keeps the writes within
            // the caller's buffer.
            if (put == size) return false;
            bytes[put++] = three[k];
        }
    }
    // Too much padding ends up short, as "TQ==" does for size 3, and is refused here.
    return put == size;
}

}  // namespace

// Reads the whole export into memory, then takes it line by line: the first line describes the
// board, each later one holds a user. On false, why says what was wrong and contents may be half
// filled, so it must not be used.
bool read_export(const std::string& path, export_contents& contents, std::string& why) {
    contents = export_contents{};
    dos::Stream* file = dos::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        char reason[256];
        why = "could not open the export " + shown(path) + ": " +
              (dos::os_reason(reason, sizeof reason) ? reason : "DOS error " + std::to_string(dos::error_number()));
        return false;
    }
    std::string text;
    char block[65536];
    for (std::size_t n; (n = dos::fread(block, 1, sizeof block, file)) > 0;) text.append(block, n);
    // A read of 0 bytes means either the end or an error, and only ferror tells them apart. It is
    // asked before fclose, after which the stream may not be touched.
    const bool failed = dos::ferror(file) != 0;
    dos::fclose(file);
    if (failed) {
        why = "could not read the export " + shown(path);
        return false;
    }
    const std::string where = "the export " + shown(path);
    std::size_t line_number = 0;
    std::map<std::int32_t, std::size_t> lines_of_number;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        // The last line may lack its line feed. One that has it leaves at equal to text.size(), so
        // no empty line is counted after it; an empty line in the middle fails as no object.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        ++line_number;
        const std::string here = where + ", line " + std::to_string(line_number);
        std::map<std::string, std::string> members;
        if (!members_of(line, members)) {
            why = here + ", is not a JSON object";
            return false;
        }
        if (line_number == 1) {
            std::map<std::string, std::string> board;
            // The values are raw JSON, hence the quotes inside the compared text. A missing member
            // comes out of operator[] as an empty string and so fails the comparison.
            if (members["format"] != "\"kx_board export\"" || !members_of(members["board"], board)) {
                why = where + " is not an export of kx_board (its first line says no \"format\": \"kx_board export\")";
                return false;
            }
            // The record bytes are copied straight into a USERSDATA, so an export made with
            // another record size cannot be used.
            if (members["version"] != "1" || members["record_size"] != std::to_string(sizeof(USERSDATA))) {
                why = where + " is of a version of the export (" + shown(members["version"]) +
                      ") this kx_board does not read";
                return false;
            }
            // Path and name stay JSON text, quotes and escapes included, because restore_users
            // compares them with board_path_json and board_name_json in that same form.
            contents.board_path = board["path"];
            contents.board_name = board["name"];
            continue;
        }
        long long number = 0;
        export_user user;
        if (!decimal(members["number"], 1, 2097151, number) ||
            !from_base64(members["record"], reinterpret_cast<unsigned char*>(&user.record), sizeof user.record)) {
            why = here + ", has no user number or no whole record";
            return false;
        }
        user.number = static_cast<std::int32_t>(number);
        // emplace leaves an earlier entry alone, so the lookup in the message still gives the line
        // where the number first appeared.
        if (!lines_of_number.emplace(user.number, line_number).second) {
            why = here + ", has user " + std::to_string(number) + " again (line " +
                  std::to_string(lines_of_number[user.number]) + " has it)";
            return false;
        }
        contents.users.push_back(user);
    }
    // Only a file of no bytes gets here with no line counted. An export with just its first line
    // is valid and holds no users.
    if (line_number == 0) {
        why = where + " is empty";
        return false;
    }
    // The order by number is relied on later: find searches by halves, chosen_users walks forward
    // once, and restore_users takes the highest number from the back.
    std::sort(contents.users.begin(), contents.users.end(),
              [](const export_user& a, const export_user& b) { return a.number < b.number; });
    return true;
}

std::string board_path_json() { return json_text(host_path(SYSPATH)); }

std::string board_name_json() {
    std::string name;
    // strnlen stops at the field's size, since a name that fills bbs_name need not end in a zero
    // byte.
    add_json_string(name, sysdat1.record.bbs_name, strnlen(sysdat1.record.bbs_name, sizeof sysdat1.record.bbs_name));
    return name;
}

// Needs users sorted by number. The pointer leads into that vector and holds only until the vector
// changes; null means the plan has no such user.
const export_user* restore_plan::find(std::int32_t n) const {
    const auto at = std::lower_bound(users.begin(), users.end(), n,
                                     [](const export_user& u, std::int32_t number) { return u.number < number; });
    return at != users.end() && at->number == n ? &*at : nullptr;
}

// Names are compared up to their first zero byte, so stale bytes after it do not make a user look
// renamed. Case counts as a difference.
bool same_name(const USERSDATA& a, const USERSDATA& b) {
    const std::size_t size_a = strnlen(a.user_name, sizeof a.user_name);
    return size_a == strnlen(b.user_name, sizeof b.user_name) && std::memcmp(a.user_name, b.user_name, size_a) == 0;
}

// Besides answering, this notes in renamed the users it holds back, so the callers can report them
// after a pass. A record may be judged more than once in a run, by the first scan and again by the
// engine.
bool restore_plan::selects(std::int32_t n, const USERSDATA& now) const {
    const export_user* then = find(n);
    if (then == nullptr) return false;
    if (std::memcmp(&now, &then->record, sizeof now) == 0) return false;
    // The engine prepares a record before it is written, so a restored user can differ from the
    // export's raw bytes. Without this second comparison such a user would be chosen again at each
    // restore.
    USERSDATA prepared = then->record;
    prepare_user_record(prepared);
    if (std::memcmp(&now, &prepared, sizeof now) == 0) return false;
    // This test comes after the two for equality, so a user is reported as renamed only when there
    // was something to restore.
    if (!force && !same_name(now, then->record)) {
        renamed.insert(n);
        return false;
    }
    return true;
}

namespace {

// The users of the export that were chosen: every one unless --users
// named some; a number named that the export lacks is said.
std::vector<export_user> chosen_users(const options& given, const std::vector<export_user>& users) {
    // One walk through both lists. It needs users sorted and the ranges ascending without overlap,
    // since at does not go back.
    if (given.users.empty()) return users;
    std::vector<export_user> chosen;
    std::string lacking;
    std::size_t at = 0;
    for (const options::number_range& range : given.users) {
        while (at < users.size() && users[at].number < range.first) ++at;
        // The next number the range should yield; a gap up to the user found is listed as lacking.
        // For the range 2 to 9 and users 3, 4 and 7, the list becomes "2, 5 to 6, 8 to 9", its
        // last part added after the loop.
        std::int32_t expected = range.first;
        for (; at < users.size() && users[at].number <= range.last; ++at) {
            if (users[at].number > expected) {
                lacking += (lacking.empty() ? "" : ", ") + std::to_string(expected);
                if (users[at].number - 1 > expected) lacking += " to " + std::to_string(users[at].number - 1);
            }
            chosen.push_back(users[at]);
            expected = users[at].number + 1;
        }
        if (expected <= range.last) {
            lacking += (lacking.empty() ? "" : ", ") + std::to_string(expected);
            if (range.last > expected) lacking += " to " + std::to_string(range.last);
        }
    }
    if (!lacking.empty()) {
        complain("the export has no user " + lacking);
        ++g_failures;
    }
    return chosen;
}

}  // namespace

namespace {

// A restore as the engine's rule: record n is judged by the plan, and gets
// the export's bytes (the engine prepares them after).
class restore_rule final : public change_rule {
public:
    // Only a reference is kept, so the plan has to outlive the rule, and its users must stay
    // sorted while the engine runs.
    explicit restore_rule(const restore_plan& plan) : plan_(plan) {}
    // A record's bytes alone do not say which user of the export belongs to it, so the forms
    // without a number choose and change nothing; the work is done in selects_at and edit_at.
    bool selects(const USERSDATA&) const override { return false; }
    void edit(USERSDATA&) const override {}
    bool selects_at(std::int32_t n, const USERSDATA& user) const override { return plan_.selects(n, user); }
    void edit_at(std::int32_t n, USERSDATA& user) const override {
        if (const export_user* then = plan_.find(n)) user = then->record;
    }
    std::string description() const override {
        return "restore of " + std::to_string(plan_.users.size()) +
               (plan_.users.size() == 1 ? " user" : " users") + " from an export" +
               (plan_.force ? ", renamed ones too" : "");
    }

private:
    const restore_plan& plan_;
};

}  // namespace

void complain_renamed(const restore_plan& plan, std::int32_t n) {
    // n has to be in the plan, as the pointer is used unchecked. The numbers in renamed meet this,
    // because selects adds one only after find succeeded.
    const export_user* then = plan.find(n);
    complain("user " + std::to_string(n) + " is named otherwise than in the export (" +
             shown(field_text(then->record.user_name, sizeof then->record.user_name)) +
             "): left as it is; --force restores it all the same");
}

int restore_users(const options& given) {
    // The export is read with the rights of the board's owner, as every
    // file of the command: a run as root reads nothing into the board that
    // the board's own account could not read.
    work_as_board_owner();
    dos::watch_break();
    export_contents contents;
    std::string why;
    // The export is read and checked in full before start-up, so a faulty one ends the command
    // before the board is opened for writing.
    if (!read_export(given.file, contents, why)) {
        complain(why + "; nothing was restored");
        return kProblems;
    }
    if (!(given.dry_run ? toolkit_startup_read_only() : toolkit_startup())) return kProblems;
    const std::string path = board_path_json(), name = board_name_json();
    // Path and name must both match; a board that was moved or given another name counts as a
    // different one until --other-board is given.
    if ((contents.board_path != path || contents.board_name != name) && !given.other_board) {
        complain(shown(given.file) + " is an export of the board " + host_text(contents.board_name) + " at " +
                 host_text(contents.board_path) + ", not of this one (" + host_text(name) + " at " + host_text(path) +
                 "): nothing was restored; --other-board restores it here all the same");
        return kProblems;
    }
    restore_plan plan;
    plan.force = given.force;
    plan.users = chosen_users(given, contents.users);
    const std::int32_t records = users.records();
    std::string past;
    // Restoring replaces records that exist and does not lengthen the user base. Numbers come off
    // the back, highest first, and each goes in front of past: with 10 records, 12 and then 11 are
    // removed and the text reads "11, 12".
    while (!plan.users.empty() && plan.users.back().number > records) {
        past = std::to_string(plan.users.back().number) + (past.empty() ? "" : ", " + past);
        plan.users.pop_back();
    }
    if (!past.empty()) {
        complain("the user base " + path_and_dos_name(users.path) + " holds " + std::to_string(records) +
                 (records == 1 ? " user" : " users") + ": user " + past + " of the export cannot be restored");
        ++g_failures;
    }
    if (given.dry_run) say("Dry run: nothing is written, created or appended.");
    // --quiet: a run says nothing unless something fails; a dry run lists.
    const bool told = given.dry_run || !given.quiet;
    if (told)
        say("Restore: " + shown(given.file) + ", " + std::to_string(plan.users.size()) +
            (plan.users.size() == 1 ? " user" : " users") + (given.force ? ", renamed ones too" : ""));
    std::int32_t restored = 0;
    scan_result result;
    const restore_rule rule(plan);
    board_hooks hooks;
    if (given.dry_run) {
        say("  Record  User name                     Change");
        listed_rows rows(nullptr);
        const change_result listed = list_read_only(rule, rows, hooks);
        if (listed.exit_status != 0) return engine_status(listed);
        restored = listed.changed;
    } else {
        // Judged first as a dry run judges: an export of the board as it
        // is leaves no run in the journal and no report in the log.
        bool differs = false;
        result = scan_blocks(users, [&](std::int32_t from, const USERSDATA* block, std::int32_t count) {
            // The scan ends at the first user to restore, so renamed may be incomplete then; the
            // engine's run judges the records again and adds the rest. Users held back as renamed
            // do not set differs, so they alone start no run.
            for (std::int32_t i = 0; i < count && !differs; ++i) differs = plan.selects(from + i, block[i]);
            return !differs && dos::break_signal() == 0;
        });
        // An interrupted scan proves nothing about the records it did not reach, so the command
        // ends here with the shell's usual status for a signal, such as 130 for signal 2.
        if (const int signal = dos::break_signal()) return 128 + signal;
        if (differs) {
            // Drops what the first scan noted, since it stopped early; the unread records told of
            // at the end are then only those of a scan that found nothing to restore.
            result = scan_result{};
            change_range range;
            // differs is true only if find met a user, so the list is not empty here. The range
            // spans first to last, as 5 to 90 for users 5 and 90; the numbers between are refused
            // by selects because the plan lacks them.
            range.first = plan.users.front().number;
            range.last = plan.users.back().number;
            const change_result run = run_change(rule, board_place(), hooks, range);
            if (run.exit_status != 0) {
                // Renamed users are reported here too, as the early return would otherwise skip
                // the loop below.
                for (const std::int32_t n : plan.renamed) complain_renamed(plan, n);
                return engine_status(run);
            }
            restored = run.changed;
        }
    }
    for (const std::int32_t n : plan.renamed) complain_renamed(plan, n);
    if (told)
        say(std::to_string(restored) + " of " + std::to_string(plan.users.size()) +
            (plan.users.size() == 1 ? " user" : " users") + (given.dry_run ? " would be restored." : " restored."));
    tell_unread(users.path, result);
    // Unread records outrank renamed ones in the exit status. A renamed user left alone still
    // gives kProblems, even when the others were restored.
    if (!result.unread.empty()) return kIncomplete;
    return plan.renamed.empty() ? kAllWell : kProblems;
}
