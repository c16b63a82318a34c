#include <kxboard/board/user_select.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstring>

#include <kxboard/toolkit/shown.h>

namespace kxboard {

namespace {

// Code page 437's other case of each byte: a..z and A..Z, and the accented
// letters it has in both cases; every other byte is its own.
struct case_table {
    unsigned char other[256];
    unsigned char folded[256];  // the capital of a pair, else the byte
    case_table() {
        for (int c = 0; c < 256; ++c) other[c] = folded[c] = static_cast<unsigned char>(c);
        const auto pair = [this](int small, int capital) {
            other[small] = static_cast<unsigned char>(capital);
            other[capital] = static_cast<unsigned char>(small);
            folded[small] = static_cast<unsigned char>(capital);
        };
        for (int c = 'a'; c <= 'z'; ++c) pair(c, c - 'a' + 'A');
        pair(0x87, 0x80);  // ç Ç
        pair(0x81, 0x9A);  // ü Ü
        pair(0x82, 0x90);  // é É
        pair(0x84, 0x8E);  // ä Ä
        pair(0x86, 0x8F);  // å Å
        pair(0x91, 0x92);  // æ Æ
        pair(0x94, 0x99);  // ö Ö
        pair(0xA4, 0xA5);  // ñ Ñ
    }
};
const case_table kCase;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void add_text_byte(std::string& text, unsigned char c) {
    if (c >= 0x20 && c <= 0x7E) {
        text += static_cast<char>(c);
        return;
    }
    static const char kHex[] = "0123456789ABCDEF";
    text += "\\x";
    text += kHex[c >> 4];
    text += kHex[c & 15];
}

}  // namespace

std::string flag_numbers(std::uint16_t flags) {
    std::string text;
    for (int k = 0; k < kBoardFlagCount; ++k) {
        if ((flags & flag_bit(k)) == 0) continue;
        if (!text.empty()) text += ',';
        text += std::to_string(k);
    }
    return text;
}

std::uint16_t user_flags(const USERSDATA& user) {
    return static_cast<std::uint16_t>(user.flags[0] | ((user.flags[1] & 0x03u) << 8));
}

void set_user_flags(USERSDATA& user, std::uint16_t flags) {
    user.flags[0] = static_cast<std::uint8_t>(flags & 0xFF);
    user.flags[1] = static_cast<std::uint8_t>((user.flags[1] & ~0x03u) | ((flags >> 8) & 0x03u));
}

std::string flags_text(std::uint16_t flags) {
    flags &= static_cast<std::uint16_t>((1u << kBoardFlagCount) - 1);
    if (flags == 0) return "no flags";
    const bool one = (flags & (flags - 1)) == 0;
    return (one ? "flag " : "flags ") + flag_numbers(flags);
}

bool name_glob::parse(const std::string& utf8, std::string& why) {
    pattern_.clear();
    text_.clear();
    std::string bytes;
    char32_t lacking = 0;
    if (!utf8_to_cp437(utf8, bytes, lacking)) {
        if (lacking == 0xFFFFFFFF) {
            why = "--name takes its GLOB as UTF-8 text";
        } else {
            std::string character;
            add_utf8(character, lacking);
            why = "--name: code page 437 has no " + screen_text(character) + "; give its byte as \\xNN";
        }
        return false;
    }
    // Each character of the pattern: a byte as it stands, and whether an
    // escape made it so (a \* is a star, not any run).
    struct character {
        unsigned char c;
        bool literal;
    };
    std::vector<character> chars;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c != '\\') {
            chars.push_back({c, false});
            continue;
        }
        if (i + 1 == bytes.size()) {
            why = "--name: the GLOB ends in a lone \\; give \\\\ for a backslash";
            return false;
        }
        if (bytes[i + 1] == 'x' || bytes[i + 1] == 'X') {
            const int high = i + 2 < bytes.size() ? hex_digit(bytes[i + 2]) : -1;
            const int low = i + 3 < bytes.size() ? hex_digit(bytes[i + 3]) : -1;
            if (high < 0 || low < 0) {
                why = "--name: \\x takes two hex digits, the byte of code page 437 (\\x9A)";
                return false;
            }
            chars.push_back({static_cast<unsigned char>(high * 16 + low), true});
            i += 3;
            continue;
        }
        chars.push_back({static_cast<unsigned char>(bytes[i + 1]), true});
        ++i;
    }
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const character ch = chars[i];
        token t;
        if (!ch.literal && ch.c == '*') {
            t.kind = token::any_run;
            if (!pattern_.empty() && pattern_.back().kind == token::any_run) continue;
        } else if (!ch.literal && ch.c == '?') {
            t.kind = token::any_one;
        } else if (!ch.literal && ch.c == '[') {
            t.kind = token::set;
            std::size_t j = i + 1;
            if (j < chars.size() && !chars[j].literal && (chars[j].c == '!' || chars[j].c == '^')) {
                t.negated = true;
                ++j;
            }
            bool closed = false;
            for (bool first = true; j < chars.size(); first = false) {
                const character from = chars[j];
                if (!first && !from.literal && from.c == ']') {
                    closed = true;
                    break;
                }
                unsigned char last = from.c;
                if (j + 2 < chars.size() && !chars[j + 1].literal && chars[j + 1].c == '-' &&
                    !(!chars[j + 2].literal && chars[j + 2].c == ']')) {
                    last = chars[j + 2].c;
                    if (last < from.c) {
                        why = "--name: the range " + screen_text(std::string(1, static_cast<char>(from.c))) + "-" +
                              screen_text(std::string(1, static_cast<char>(last))) +
                              " in [...] runs from a higher character to a lower one";
                        return false;
                    }
                    j += 3;
                } else {
                    ++j;
                }
                for (int c = from.c; c <= last; ++c) {
                    const unsigned char both[2] = {static_cast<unsigned char>(c), kCase.other[c]};
                    for (const unsigned char b : both) t.members[b / 8] |= static_cast<std::uint8_t>(1u << (b % 8));
                }
            }
            if (!closed) {
                why = "--name: a [ in the GLOB has no ] to close it; give \\[ for a bracket itself";
                pattern_.clear();
                return false;
            }
            i = j;
        } else {
            t.kind = token::byte;
            t.value = kCase.folded[ch.c];
        }
        pattern_.push_back(t);
    }
    // The pattern as text parse() takes back: each escape that made a
    // character itself written again, every other byte as it stands.
    for (const character ch : chars) {
        if (ch.literal && (ch.c == '*' || ch.c == '?' || ch.c == '[' || ch.c == '\\' || ch.c == ']' ||
                           ch.c == '!' || ch.c == '^' || ch.c == '-')) {
            text_ += '\\';
            text_ += static_cast<char>(ch.c);
        } else {
            add_text_byte(text_, ch.c);
        }
    }
    if (pattern_.empty()) {
        why = "--name takes a GLOB that is not empty";
        return false;
    }
    return true;
}

bool name_glob::matches(const char* name, std::size_t size) const {
    // The classic walk with one point to go back to: the last * seen, and
    // where in the name it was tried; a mismatch lets that * take one more
    // character. Linear in the name for each star.
    std::size_t p = 0, n = 0;
    std::size_t star_p = SIZE_MAX, star_n = 0;
    const auto one = [](const token& t, unsigned char c) {
        switch (t.kind) {
        case token::byte: return kCase.folded[c] == t.value;
        case token::any_one: return true;
        case token::set: return ((t.members[c / 8] >> (c % 8)) & 1u) != static_cast<unsigned>(t.negated);
        case token::any_run: break;
        }
        return false;
    };
    while (n < size) {
        if (p < pattern_.size() && pattern_[p].kind == token::any_run) {
            star_p = p++;
            star_n = n;
        } else if (p < pattern_.size() && one(pattern_[p], static_cast<unsigned char>(name[n]))) {
            ++p;
            ++n;
        } else if (star_p != SIZE_MAX) {
            p = star_p + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern_.size() && pattern_[p].kind == token::any_run) ++p;
    return p == pattern_.size();
}

bool name_glob::matches(const USERSDATA& user) const {
    const void* nul = std::memchr(user.user_name, '\0', sizeof user.user_name);
    const std::size_t size = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - user.user_name)
                                            : sizeof user.user_name;
    return matches(user.user_name, size);
}

bool user_selection::selects(std::int32_t number, const USERSDATA& user) const {
    if (level_given) {
        const std::int16_t level = user.security_level.get();
        if (level < level_low || level > level_high) return false;
    }
    if (flags_set != 0 || flags_clear != 0) {
        const std::uint16_t flags = user_flags(user);
        if ((flags & flags_set) != flags_set || (flags & flags_clear) != 0) return false;
    }
    if (counter_below_given || counter_above_given) {
        const std::int32_t counter = user.user_counter.get();
        if (counter_below_given && counter >= counter_below) return false;
        if (counter_above_given && counter <= counter_above) return false;
    }
    if (!users.empty()) {
        const auto after = std::upper_bound(users.begin(), users.end(), number,
                                            [](std::int32_t n, const user_number_range& r) { return n < r.first; });
        if (after == users.begin() || std::prev(after)->last < number) return false;
    }
    return name.empty() || name.matches(user);
}

bool user_selection::takes_everyone() const {
    return !level_given && flags_set == 0 && flags_clear == 0 && name.empty() && !counter_below_given &&
           !counter_above_given && users.empty();
}

std::int32_t user_selection::last_number() const { return users.empty() ? INT32_MAX : users.back().last; }

std::string user_selection::text() const {
    if (takes_everyone()) return "every user";
    std::string text;
    const auto add = [&text](const std::string& part) {
        if (!text.empty()) text += ", ";
        text += part;
    };
    if (level_given) {
        std::string range = "level " + std::to_string(level_low);
        if (level_high != level_low) {
            range += '-';
            range += std::to_string(level_high);
        }
        add(range);
    }
    for (int k = 0; k < kBoardFlagCount; ++k)
        if ((flags_set & flag_bit(k)) != 0) add("flag " + std::to_string(k));
    for (int k = 0; k < kBoardFlagCount; ++k)
        if ((flags_clear & flag_bit(k)) != 0) add("not flag " + std::to_string(k));
    if (!name.empty()) add("name " + name.text());
    if (counter_above_given) add("counter above " + std::to_string(counter_above));
    if (counter_below_given) add("counter below " + std::to_string(counter_below));
    if (!users.empty()) {
        std::string list;
        for (const user_number_range& r : users) {
            if (!list.empty()) list += ',';
            list += std::to_string(r.first);
            if (r.last != r.first) {
                list += '-';
                list += std::to_string(r.last);
            }
        }
        add("numbers " + list);
    }
    return text;
}

std::string user_selection::contradiction() const {
    const std::uint16_t both = flags_set & flags_clear;
    if (both != 0) {
        const std::string which = flag_numbers(both);
        return "--flag " + which + " and --no-flag " + which + " together take no user";
    }
    if (level_given && level_low > level_high) return "the level range takes no user";
    if (counter_below_given && counter_below == INT32_MIN)
        return "--counter-below " + std::to_string(counter_below) + " takes no user";
    if (counter_above_given && counter_above == INT32_MAX)
        return "--counter-above " + std::to_string(counter_above) + " takes no user";
    if (counter_below_given && counter_above_given &&
        static_cast<std::int64_t>(counter_below) - counter_above < 2)
        return "--counter-above " + std::to_string(counter_above) + " and --counter-below " +
               std::to_string(counter_below) + " together take no user";
    return "";
}

bool user_edit::given() const { return to_level_given || add_level_given || set_flags != 0 || clear_flags != 0; }

std::int16_t user_edit::new_level(const USERSDATA& user, bool& clamped) const {
    clamped = false;
    const std::int16_t level = user.security_level.get();
    if (to_level_given) return to_level;
    if (!add_level_given) return level;
    const std::int32_t sum = static_cast<std::int32_t>(level) + add_level;
    if (sum > INT16_MAX || sum < INT16_MIN) {
        clamped = true;
        return sum > INT16_MAX ? INT16_MAX : INT16_MIN;
    }
    return static_cast<std::int16_t>(sum);
}

bool user_edit::apply(USERSDATA& user) const {
    bool clamped = false;
    if (to_level_given || add_level_given) user.security_level.set(new_level(user, clamped));
    if (set_flags != 0 || clear_flags != 0)
        set_user_flags(user, static_cast<std::uint16_t>((user_flags(user) | set_flags) & ~clear_flags));
    return clamped;
}

std::string user_edit::text() const {
    std::string text;
    const auto add = [&text](const std::string& part) {
        if (!text.empty()) text += ", ";
        text += part;
    };
    if (to_level_given) add("level to " + std::to_string(to_level));
    if (add_level_given)
        add("level " + std::string(add_level < 0 ? "-" : "+") +
            std::to_string(add_level < 0 ? -static_cast<std::int64_t>(add_level) : add_level) +
            " (held to -32768..32767)");
    if (set_flags != 0) add("set " + flags_text(set_flags));
    if (clear_flags != 0) add("clear " + flags_text(clear_flags));
    return text.empty() ? "nothing" : text;
}

std::string user_edit::contradiction() const {
    if (to_level_given && add_level_given) return "--to-level or --add-level, not both";
    const std::uint16_t both = set_flags & clear_flags;
    if (both != 0) {
        const std::string which = flag_numbers(both);
        return "--set-flag " + which + " and --clear-flag " + which + " together; give one of them";
    }
    return "";
}

std::string change_text(const user_selection& who, const user_edit& what) {
    return (who.takes_everyone() ? std::string("every user") : "users with " + who.text()) + ": " + what.text();
}

}  // namespace kxboard
