// users: the user base in record order; page and take: a node's who's-on
// queue.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <cstdio>

#include <kxboard/board/owner.h>
#include <kxboard/board/user_scan.h>
#include <kxboard/board/whoson.h>
#include "kx_board/commands.h"
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/shown.h>

using namespace kxboard;

namespace {

// Three board commands that switch to the board owner before touching data and report success or
// trouble through their return value. The listing builds its full output in one string and prints
// it at the end, so a failed read of the base prints no partial list. The two queue commands share
// one opening step, which leaves the global who's-on file open for the put or get that follows.
bool selected(const options& given, int level) {
    // Both ends count: a range of 10 to 20 admits 10 and 20 but not 21.
    return !given.level_given || (level >= given.level_low && level <= given.level_high);
}

// The who's-on file, opened for update when it is there (never created),
// with a record for node.
bool open_queue(std::int16_t node) {
    const std::string path = joined_path(SYSPATH, "MWORK\\WHOSON.DAT");
    if (file_exists(path.c_str()) == 0) {
        complain("the board has no who's-on file " + path_and_dos_name(path.c_str()));
        return false;
    }
    detect_share();
    whoson.open_standard();
    if (whoson.is_open != 1) return false;  // reported
    const std::int32_t nodes = whoson.records();
    if (node > nodes) {
        complain("node " + std::to_string(node) + " has no record in " + path_shown(path.c_str()) + ", which holds " +
                 std::to_string(nodes) + (nodes == 1 ? " node" : " nodes"));
        return false;
    }
    return true;
}

char* put_text(char* at, const char* text) {
    const std::size_t size = std::strlen(text);
    std::memcpy(at, text, size);
    return at + size;
}

// A number of up to 32 bits in decimal, by the 32-bit conversion.
char* put_number(char* at, std::int32_t value) {
    std::uint32_t magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        *at++ = '-';
        magnitude = 0u - magnitude;
    }
    return std::to_chars(at, at + 10, magnitude).ptr;
}

// A record's number in decimal, kept as text and counted up by one as the
// records come, in place of being worked out again for each row.
class decimal_count {
public:
    explicit decimal_count(std::int32_t n) : size_(static_cast<std::size_t>(put_number(digits_, n) - digits_)) {}
    void next() {
        for (std::size_t i = size_; i-- > 0;) {
            if (digits_[i] != '9') {
                ++digits_[i];
                return;
            }
            digits_[i] = '0';
        }
        std::memmove(digits_ + 1, digits_, size_);
        digits_[0] = '1';
        ++size_;
    }
    // Puts the digits at `at`, which has room for sizeof digits_ bytes.
    char* put(char* at) const {
        std::memcpy(at, digits_, sizeof digits_);
        return at + size_;
    }

private:
    char digits_[16] = {};
    std::size_t size_;
};

// One user as a row of the chosen form, put together in the output's
// buffer; digits: number in decimal.
void add_row(const options& given, std::int32_t number, const decimal_count& digits, const USERSDATA& user,
             bool& first) {
    const void* nul = std::memchr(user.user_name, '\0', sizeof user.user_name);
    const std::size_t size = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - user.user_name)
                                            : sizeof user.user_name;
    const int level = user.security_level.get();
    if (size == 0 || !selected(given, level)) return;
    const std::int32_t counter = user.user_counter.get();
    // Room for the longest row, straight in the output: each name byte's
    // text (at most seven bytes as put_each copies it), the numbers and the
    // punctuation.
    char* at = out_room(7 * sizeof user.user_name + 128);
    if (given.csv) {
        at = digits.put(at);
        *at++ = ',';
        at = put_csv_field(at, user.user_name, size, given.raw);
        *at++ = ',';
        at = put_number(at, level);
        *at++ = ',';
        at = put_number(at, counter);
        *at++ = '\n';
        out_put(at);
    } else if (given.json) {
        at = put_text(at, first ? "\n  {\"number\": " : ",\n  {\"number\": ");
        at = digits.put(at);
        at = put_text(at, ", \"name\": ");
        at = put_json_string(at, user.user_name, size);
        at = put_text(at, ", \"level\": ");
        at = put_number(at, level);
        at = put_text(at, ", \"counter\": ");
        at = put_number(at, counter);
        *at++ = '}';
        out_put(at);
    } else {
        std::string line;
        char columns[64];
        std::snprintf(columns, sizeof columns, "%5ld  ", static_cast<long>(number));
        line += columns;
        add_shown(line, user.user_name, size);
        std::snprintf(columns, sizeof columns, "  level %d  counter %ld\n", level, static_cast<long>(counter));
        line += columns;
        out(line);
    }
    first = false;
}

}  // namespace

int list_users(const options& given) {
    work_as_board_owner();
    dos::watch_break();
    if (!toolkit_startup_read_only()) return kProblems;
    const int failures_before = g_failures;
    if (given.csv) out("number,name,level,counter\n");
    if (given.json) out("[");
    bool first = true;
    // The user base a block at a time, each under a brief shared lock: a
    // node is kept from no more than one block, and no more of the base
    // than a block is held in memory.
    const scan_result result = scan_blocks(users, [&](std::int32_t from, const USERSDATA* block, std::int32_t count) {
        decimal_count digits(from);
        for (std::int32_t i = 0; i < count; ++i, digits.next()) add_row(given, from + i, digits, block[i], first);
        return true;
    });
    if (given.json) out(first ? "]\n" : "\n]\n");
    flush_out();
    tell_unread(users.path, result);
    if (!result.complete()) return kIncomplete;
    return g_failures == failures_before ? kAllWell : kProblems;
}

// TEXT as the node shows it: code page 437, from the locale's UTF-8 (a
// locale of another character set is taken as ASCII); nothing when a
// character has no byte there, which is said.
bool queue_text(const options& given, std::string& text) {
    if (given.raw) {
        text = given.text;
        return true;
    }
    char32_t lacking = 0;
    const bool utf8 = dos::text_is_utf8();
    if (utf8 && utf8_to_cp437(given.text, text, lacking)) return true;
    if (!utf8) {
        const auto high = std::find_if(given.text.begin(), given.text.end(),
                                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
        if (high == given.text.end()) {
            text = given.text;
            return true;
        }
        char byte[8];
        std::snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(*high));
        complain(std::string("TEXT holds byte ") + byte +
                 "h, and the locale's character set is not UTF-8: nothing was put; set a UTF-8 locale, or give --raw to "
                 "put the bytes as they are");
        return false;
    }
    if (lacking == 0xFFFFFFFF) {
        complain("TEXT is not UTF-8, the locale's character set: nothing was put; give --raw to put its bytes as they "
                 "are");
        return false;
    }
    char code[16];
    std::snprintf(code, sizeof code, "U+%04lX", static_cast<unsigned long>(lacking));
    // The locale is UTF-8 here: the character is shown as itself, but for
    // a C1 control, which is named by its code alone.
    std::string character;
    if (lacking > 0x9F) {
        character = " \"";
        add_utf8(character, lacking);
        character += "\"";
    }
    complain("code page 437, the node's, has no" + character + " " + code +
             ": nothing was put; give --raw to put the bytes as they are");
    return false;
}

int page_node(const options& given) {
    work_as_board_owner();
    std::string text;
    if (!queue_text(given, text)) return kProblems;
    if (!open_queue(given.node)) return kProblems;
    if (text.empty() || text.back() != '\n') text += "\r\n";
    const int stored = whoson_puts(whoson, given.node, text.c_str());
    if (stored == static_cast<int>(text.size())) return kAllWell;
    if (g_failures == 0)
        complain("the queue of node " + std::to_string(given.node) + " is full: " + std::to_string(stored) + " of " +
                 std::to_string(text.size()) + " bytes were put into it");
    return kProblems;
}

int take_from_node(const options& given) {
    work_as_board_owner();
    if (!open_queue(given.node)) return kProblems;
    char line[kWhosonRing + 1];
    int taken = 0;
    while ((taken = whoson_gets(whoson, given.node, line, sizeof line)) > 0) {
        std::string text(line, static_cast<std::size_t>(taken));
        const bool line_end = !text.empty() && text.back() == '\n';
        if (line_end) text.pop_back();
        // A carriage return is dropped only as part of a line end: "hi\r\n" gives "hi", but "hi\r"
        // keeps it.
        if (line_end && !text.empty() && text.back() == '\r') text.pop_back();
        say(shown(text));
    }
    // Zero means the queue was drained; a negative count ends the loop too, but as a problem.
    return taken == 0 ? kAllWell : kProblems;
}
