// Which users a bulk edit takes, and what it does to each: the criteria a
// sysop gives (`--level 10-19 --flag 3`, `--name 'A*'`, ...) as plain
// values, one call that judges a record by them and one that edits it.
// The change engine judges a record with selects() on the block it read and
// again under the record's own lock, so both calls look at nothing but the
// record and its number.
//
//     user_selection who;
//     who.level_given = true;
//     who.level_low = 10, who.level_high = 19;
//     who.flags_set = flag_bit(3);
//     user_edit what;
//     what.to_level_given = true, what.to_level = 30;
//     if (who.selects(n, record)) what.apply(record);
//
// The flags are the ten bits the board keeps (records/users.h): flag K is
// bit K % 8 of byte K / 8 of `flags`, bit 0 the lowest bit of a byte.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
//
// Builds as C++17 or later.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kxboard/records/users.h>

namespace kxboard {

// The flag bits the board keeps: 0 to 9.
inline constexpr int kBoardFlagCount = 10;

// Flag K as a bit of a mask (bit K); 0 for a K outside 0..9.
constexpr std::uint16_t flag_bit(int k) {
    return k >= 0 && k < kBoardFlagCount ? static_cast<std::uint16_t>(1u << k) : 0;
}

// The board's flag bits of a record as a mask: bit K is flag K.
std::uint16_t user_flags(const USERSDATA& user);
// The flag bits set in flags as their numbers, "3,4" ("" for none).
std::string flag_numbers(std::uint16_t flags);
// Sets the board's flag bits of a record from a mask; flag bits 10 to 79
// are left as they are.
void set_user_flags(USERSDATA& user, std::uint16_t flags);

// A run of user numbers, first to last, counted from 1.
struct user_number_range {
    std::int32_t first = 1, last = 1;
};

// A pattern over a user's name, matched without regard to case:
//   *      any run of characters (none too)
//   ?      any one character
//   [...]  one of the characters inside: single ones and ranges (a-z);
//          [!...] or [^...] one that is not; a ] first stands for itself
//   \c     the character c itself (\*, \?, \[, \\)
//   \xNN   the byte NN of code page 437 (hex), as a listing shows a control
// Every other character stands for itself. The name is the record's bytes
// up to its NUL, in code page 437; case is folded as the code page has
// both cases of a letter: a..z, and the accented pairs Ç ç, Ü ü, É é, Ä ä,
// Å å, Æ æ, Ö ö, Ñ ñ. Nothing depends on the locale.
class name_glob {
public:
    name_glob() = default;
    // The pattern from text as typed: UTF-8, each character taken as its
    // code page 437 byte. False, why said, for text that is not UTF-8, a
    // character the code page lacks, a bad \x escape or an unclosed [.
    bool parse(const std::string& utf8, std::string& why);
    bool matches(const char* name, std::size_t size) const;
    // The name field of a record, up to its NUL.
    bool matches(const USERSDATA& user) const;
    // The pattern as printable ASCII that parse() takes back: every byte
    // outside 20h..7Eh as \xNN.
    const std::string& text() const { return text_; }
    bool empty() const { return pattern_.empty(); }

private:
    struct token {
        enum kind_t : std::uint8_t { byte, any_one, any_run, set } kind = byte;
        unsigned char value = 0;  // byte: folded
        bool negated = false;     // set
        std::uint8_t members[32] = {};  // set: bit c for each byte c it takes, both cases
    };
    std::vector<token> pattern_;
    std::string text_;
};

// Who a bulk edit takes: every criterion given must hold (AND); none given
// takes every user.
struct user_selection {
    bool level_given = false;
    std::int16_t level_low = 0, level_high = 0;  // both in the range
    std::uint16_t flags_set = 0;                 // each of these flags set (flag_bit masks)
    std::uint16_t flags_clear = 0;               // each of these clear
    name_glob name;                              // empty: any name
    bool counter_below_given = false;
    std::int32_t counter_below = 0;              // counter < this
    bool counter_above_given = false;
    std::int32_t counter_above = 0;              // counter > this
    std::vector<user_number_range> users;        // in order, apart; empty: every number

    // Whether record number `number` is taken.
    bool selects(std::int32_t number, const USERSDATA& user) const;
    // Whether no criterion is given.
    bool takes_everyone() const;
    // The largest number it can take (INT32_MAX unless users are named).
    std::int32_t last_number() const;
    // "level 10-19, flag 3, not flag 5, name A*, counter below 100,
    // users 1-50,70"; "every user" when none is given. Printable ASCII.
    std::string text() const;
    // Why no record can be taken (flag K both set and clear, a counter
    // window with no number in it); "" when one can.
    std::string contradiction() const;
};

// What a bulk edit does to a user taken. The level first (to a level, or
// by an amount, clamped to -32768..32767), then the flags.
struct user_edit {
    bool to_level_given = false;
    std::int16_t to_level = 0;
    bool add_level_given = false;
    std::int32_t add_level = 0;   // -65535..65535
    std::uint16_t set_flags = 0;  // flag_bit masks
    std::uint16_t clear_flags = 0;

    // Whether it changes anything at all.
    bool given() const;
    // The record's new level: to_level, or the level plus add_level held
    // to -32768..32767 (clamped says whether it was held).
    std::int16_t new_level(const USERSDATA& user, bool& clamped) const;
    // Edits the record in place; whether the level was clamped. The
    // record's other bytes stay as they are; the write preparation of the
    // user record is the writer's to apply after.
    bool apply(USERSDATA& user) const;
    // "level to 30, set flag 4, clear flags 1,2"; "level +5 (held to
    // -32768..32767)". Printable ASCII.
    std::string text() const;
    // Why it cannot be done as given (a flag both set and cleared); "" when it can.
    std::string contradiction() const;
};

// "users with level 10-19, flag 3: level to 30, set flag 4": a selection
// and an edit as the journal's run line and the report's heading give them.
std::string change_text(const user_selection& who, const user_edit& what);

// "flags 1,3" or "flag 3" of a mask; "no flags" for 0.
std::string flags_text(std::uint16_t flags);

}  // namespace kxboard
