// The criteria and edits of a bulk edit: which records a selection takes,
// what an edit does to a record's bytes (and nothing else), name patterns
// over code page 437 bytes, and the texts that describe both.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <kxboard/board/user_select.h>

using namespace kxboard;

namespace {

// One row of input for record_of: the fields the tests read or edit, in host integers. The name is
// a NUL-terminated string of code page 437 bytes, since record_of measures it with strlen.
struct user_fields {
    const char* name;
    std::int16_t level;
    std::int32_t counter;
    std::uint16_t flags;  // flag K as bit K
};

// The pattern of a record's bytes that the fields do not name.
unsigned char pattern_at(std::size_t i) { return static_cast<unsigned char>(i * 7 + 3); }

// A record with every byte the fields do not name set to a pattern, so
// that an edit that touched one would show.
USERSDATA record_of(const user_fields& fields) {
    USERSDATA user;
    auto* bytes = reinterpret_cast<unsigned char*>(&user);
    // The pattern goes in first and the named fields are written over it; in the other order it
    // would wipe them. Offset 0 gets 3, offset 1 gets 10, and so on modulo 256, so neighbouring
    // bytes differ and a shifted write shows.
    for (std::size_t i = 0; i < sizeof user; ++i) bytes[i] = pattern_at(i);
    std::memset(user.user_name, 0, sizeof user.user_name);
    std::memcpy(user.user_name, fields.name, std::strlen(fields.name));
    // The memset above supplies the NUL, and this byte lands just after it: "Night Owl" fills 0 to
    // 8, the NUL is at 9 and the Z at 10. A name must therefore be at least two bytes shorter than
    // the field.
    user.user_name[std::strlen(fields.name) + 1] = 'Z';  // the host's bytes after the NUL
    user.security_level.set(fields.level);
    user.user_counter.set(fields.counter);
    // Flags 0..9 by hand, the pattern's bits 2..7 of the second byte kept.
    user.flags[0] = static_cast<std::uint8_t>(fields.flags & 0xFF);
    // The pattern of this byte is computed again from its offset, 459, where it is 0x90. Flags 8
    // and 9 go into the low two bits, so a row with all ten flags gives 0x93 and one with flag 9
    // alone gives 0x92.
    user.flags[1] = static_cast<std::uint8_t>((pattern_at(459) & 0xFC) | ((fields.flags >> 8) & 0x03));
    return user;
}

// The comment before each row is its user number, one more than its index. The lists of expected
// users below rely on this order, so a new row belongs at the end, and each selection it meets
// must then list it too.
const user_fields kUsers[] = {
    /* 1 */ {"Night Owl", 10, 0, 0},
    /* 2 */ {"Ada Byron", 15, 120, flag_bit(3)},
    /* 3 */ {"J\x9A" "rgen M\x81ller", 19, 5, flag_bit(3) | flag_bit(9)},
    /* 4 */ {"Sysop", 32767, -1, 0x3FF},
    /* 5 */ {"ada lovelace", 20, 99, flag_bit(0)},
    /* 6 */ {"Lost Soul", -5, INT32_MIN, flag_bit(8)},
    /* 7 */ {"\x1B[2Jevil", 10, 100, flag_bit(3)},
};

// A selection by level alone, both ends included. The level_given mark is what turns the criterion
// on, so a bound of 0 or below can be asked for like any other.
user_selection levels(std::int16_t low, std::int16_t high) {
    user_selection s;
    s.level_given = true;
    s.level_low = low;
    s.level_high = high;
    return s;
}

// EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a function
// that returns one. After a failed parse the test goes on with whatever the glob then holds.
name_glob glob(const std::string& pattern) {
    name_glob g;
    std::string why;
    EXPECT_TRUE(g.parse(pattern, why)) << pattern << ": " << why;
    return g;
}

TEST(UserSelection, TakesExactlyTheUsersEveryCriterionHolds) {
    struct selection_case {
        const char* what;
        user_selection selection;
        // User numbers in ascending order, as the loop at the end collects them; the vectors are
        // compared element by element.
        std::vector<std::int32_t> taken;
    };
    std::vector<selection_case> cases;
    cases.push_back({"nothing given", user_selection{}, {1, 2, 3, 4, 5, 6, 7}});
    cases.push_back({"one level", levels(10, 10), {1, 7}});
    // User 3 at 19 is in and user 5 at 20 is out, which fixes the upper end; users 1 and 7 at 10
    // fix the lower.
    cases.push_back({"a level range, its ends included", levels(10, 19), {1, 2, 3, 7}});
    cases.push_back({"negative levels", levels(-32768, -1), {6}});
    {
        user_selection s = levels(10, 19);
        s.flags_set = flag_bit(3);
        cases.push_back({"level range and a flag", s, {2, 3, 7}});
        // The selection is copied into each case, so it can go on growing: this adds to the level
        // range and flag 3 already set, and drops user 3, who carries flag 9.
        s.flags_clear = flag_bit(9);
        cases.push_back({"and not flag 9", s, {2, 7}});
    }
    {
        user_selection s;
        // User 3 has flag 9 without flag 0 and user 5 has flag 0 without flag 9. A test for either
        // flag instead of both would take them as well as user 4.
        s.flags_set = flag_bit(9) | flag_bit(0);
        cases.push_back({"two flags, both needed", s, {4}});
        s = user_selection{};
        s.flags_set = flag_bit(8);
        cases.push_back({"flag 8 lives in the second byte", s, {4, 6}});
        s = user_selection{};
        s.flags_clear = 0x3FF;
        cases.push_back({"no flag at all", s, {1}});
    }
    {
        user_selection s;
        s.counter_below_given = true;
        // The bound itself is excluded: user 5 at 99 is taken, user 7 at 100 is not. Negative
        // counters count as below, so users 4 and 6 are in.
        s.counter_below = 100;
        cases.push_back({"counter below 100", s, {1, 3, 4, 5, 6}});
        s.counter_above_given = true;
        s.counter_above = 0;
        cases.push_back({"counter from 1 to 99", s, {3, 5}});
        s = user_selection{};
        s.counter_above_given = true;
        // A bound of -1 must work as a number and not as a sign for "no bound": it takes user 1 at
        // 0 and leaves out user 4 at -1.
        s.counter_above = -1;
        cases.push_back({"counter above -1", s, {1, 2, 3, 5, 7}});
    }
    {
        user_selection s;
        s.name = glob("ada*");
        cases.push_back({"name, without regard to case", s, {2, 5}});
        // Ranges of user numbers join with each other but narrow the other criteria: the name
        // alone takes 2 and 5, and 5 lies in neither range.
        s.users = {{1, 2}, {6, 7}};
        cases.push_back({"name and users", s, {2}});
        s = user_selection{};
        // A range may run past the last user; 7-100 takes 7 here.
        s.users = {{2, 3}, {5, 5}, {7, 100}};
        cases.push_back({"users alone", s, {2, 3, 5, 7}});
        s = user_selection{};
        // The doubled backslash keeps the escape as four typed characters, which parse turns into
        // the single byte 0x1B that begins user 7's name.
        s.name = glob("\\x1B*");
        cases.push_back({"a name with a control", s, {7}});
    }
    for (const selection_case& c : cases) {
        std::vector<std::int32_t> taken;
        for (std::int32_t n = 1; n <= static_cast<std::int32_t>(std::size(kUsers)); ++n)
            if (c.selection.selects(n, record_of(kUsers[n - 1]))) taken.push_back(n);
        EXPECT_EQ(taken, c.taken) << c.what;
    }
}

TEST(UserEdit, ChangesTheLevelAndFlagsAndNoOtherByte) {
    struct edit_case {
        const char* what;
        std::int16_t level;
        std::uint16_t flags;
        user_edit edit;
        std::int16_t new_level;
        std::uint16_t new_flags;
        // What apply must return: true when the sum left the range of a 16-bit level and was held
        // at its end. Reaching the end exactly, 32000 + 767 = 32767, is not clamping.
        bool clamped;
    };
    const auto to = [](std::int16_t level) {
        user_edit e;
        e.to_level_given = true;
        e.to_level = level;
        return e;
    };
    // The amount is 32 bits wide because a step may exceed a 16-bit level, as -65535 does: -32000
    // - 65535 = -97535, which must be held to -32768 and not wrap.
    const auto add = [](std::int32_t amount) {
        user_edit e;
        e.add_level_given = true;
        e.add_level = amount;
        return e;
    };
    const auto flags = [](std::uint16_t set, std::uint16_t clear) {
        user_edit e;
        e.set_flags = set;
        e.clear_flags = clear;
        return e;
    };
    user_edit to_and_flags = to(30);
    to_and_flags.set_flags = flag_bit(4) | flag_bit(9);
    to_and_flags.clear_flags = flag_bit(3);
    const edit_case cases[] = {
        {"to a level", 10, 0, to(30), 30, 0, false},
        {"to a negative level", 10, 0, to(-32768), -32768, 0, false},
        {"up by 5", 10, 0, add(5), 15, 0, false},
        {"down by 20", 10, 0, add(-20), -10, 0, false},
        {"up past the top, held", 32000, 0, add(1000), 32767, 0, true},
        {"up to the top exactly", 32000, 0, add(767), 32767, 0, false},
        {"down past the bottom, held", -32000, 0, add(-65535), -32768, 0, true},
        {"set flags in both bytes", 10, flag_bit(1), flags(flag_bit(0) | flag_bit(8), 0), 10,
         flag_bit(0) | flag_bit(1) | flag_bit(8), false},
        {"clear flags", 10, 0x3FF, flags(0, flag_bit(7) | flag_bit(9)), 10, 0x3FF & ~(flag_bit(7) | flag_bit(9)),
         false},
        {"set a flag already set", 10, flag_bit(5), flags(flag_bit(5), 0), 10, flag_bit(5), false},
        {"a level and flags together", 15, flag_bit(3), to_and_flags, 30, flag_bit(4) | flag_bit(9), false},
    };
    for (const edit_case& c : cases) {
        const USERSDATA before = record_of({"Night Owl", c.level, 77, c.flags});
        USERSDATA after = before;
        EXPECT_EQ(c.edit.apply(after), c.clamped) << c.what;
        EXPECT_EQ(after.security_level.get(), c.new_level) << c.what;
        // The second flag byte also holds pattern bits, so this equality holds only if user_flags
        // masks them off and returns flags 0 to 9 alone.
        EXPECT_EQ(user_flags(after), c.new_flags) << c.what;
        // Every byte but the level's two and the flag bits 0..9 as it was,
        // flag bits 10..15 of the second flag byte among them.
        EXPECT_EQ(after.flags[1] & 0xFC, pattern_at(459) & 0xFC) << c.what;
        // The expected record starts from the bytes before the edit and takes just the new level
        // and flags, so the memcmp below catches a change to any other field, the counter of 77
        // and the byte after the name's NUL included.
        USERSDATA expected = before;
        expected.security_level.set(c.new_level);
        expected.flags[0] = static_cast<std::uint8_t>(c.new_flags & 0xFF);
        // With flags 0x3FF before and 7 and 9 cleared, the new flags are 0x17F: the first byte
        // becomes 0x7F and the second goes from 0x93 to 0x91.
        expected.flags[1] = static_cast<std::uint8_t>((before.flags[1] & 0xFC) | ((c.new_flags >> 8) & 0x03));
        EXPECT_EQ(std::memcmp(&after, &expected, sizeof after), 0) << c.what;
    }
}

TEST(NameGlob, MatchesCodePage437NamesWithoutRegardToCase) {
    struct glob_case {
        const char* pattern;  // as typed: UTF-8
        const char* name;     // the record's bytes: code page 437
        bool matches;
    };
    const glob_case cases[] = {
        {"night owl", "Night Owl", true},
        {"NIGHT OWL", "night owl", true},
        {"Night", "Night Owl", false},
        {"*owl", "Night Owl", true},
        {"n*t*l", "Night Owl", true},
        {"n*t*x", "Night Owl", false},
        {"*", "", true},
        {"?", "", false},
        {"?ight ?wl", "Night Owl", true},
        {"????", "Owl", false},
        {"[mn]ight*", "night owl", true},
        {"[!mn]ight*", "Night Owl", false},
        {"[^a-m]ight*", "Night Owl", true},
        {"[a-z]*", "Zed", true},
        {"[]x]*", "]ed", true},
        {"[a-]", "-", true},
        {"\\*star", "*star", true},
        {"\\*star", "a star", false},
        {"a\\?", "a?", true},
        {"a\\?", "ab", false},
        {"\\[x]", "[x]", true},
        {"back\\\\slash", "back\\slash", true},
        // Accented letters typed in UTF-8 are the code page's bytes, either case.
        {"j\xC3\xBCrgen*", "J\x9A" "rgen M\x81ller", true},
        {"*M\xC3\x9C" "LLER", "J\x9A" "rgen M\x81ller", true},
        {"*m\xC3\xBCller", "J\x9A" "rgen Muller", false},
        {"[\xC3\xA4\xC3\xB6]*", "\x99l", true},  // [äö] takes Ö
        {"\xC3\xA2*", "\x83x", true},             // â has one case only
        {"\xC3\xA2*", "Ax", false},
        // Bytes as a listing shows them.
        {"\\x1B[[]2Jevil", "\x1B[2Jevil", true},
        {"\\x9a*", "\x81x", true},
        {"*\\xFF", "a\xFF", true},
        // A star does not cross into the host's bytes after the NUL.
        {"night*z", "Night Owl", false},
        // Many stars over a long name end in time.
        {"*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const glob_case& c : cases) {
        name_glob g;
        std::string why;
        // ASSERT here, since matching with a pattern that was refused would only add misleading
        // failures.
        ASSERT_TRUE(g.parse(c.pattern, why)) << c.pattern << ": " << why;
        USERSDATA user = record_of({c.name, 10, 0, 0});
        EXPECT_EQ(g.matches(user), c.matches) << c.pattern << " over " << c.name;
        // The pattern's text is printable ASCII and means the same.
        for (const char ch : g.text()) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E) << g.text();
        // The text must survive a round trip: read again, it gives the same matches and the same
        // text. A typed ü, for instance, comes back as \x81, which parse has to accept as the same
        // byte.
        name_glob again;
        ASSERT_TRUE(again.parse(g.text(), why)) << g.text() << ": " << why;
        EXPECT_EQ(again.matches(user), c.matches) << g.text() << " over " << c.name;
        EXPECT_EQ(again.text(), g.text());
    }
}

TEST(NameGlob, RefusesAPatternItCannotReadSayingWhy) {
    struct bad_case {
        const char* pattern;
        const char* why;
    };
    // "[]" counts as unclosed because a ] directly after the [ is a member of the set, the rule by
    // which "[]x]*" matches "]ed" above.
    const bad_case cases[] = {
        {"", "--name takes a GLOB that is not empty"},
        {"abc\\", "--name: the GLOB ends in a lone \\; give \\\\ for a backslash"},
        {"a\\x4", "--name: \\x takes two hex digits, the byte of code page 437 (\\x9A)"},
        {"a\\xg1", "--name: \\x takes two hex digits, the byte of code page 437 (\\x9A)"},
        {"[abc", "--name: a [ in the GLOB has no ] to close it; give \\[ for a bracket itself"},
        {"[]", "--name: a [ in the GLOB has no ] to close it; give \\[ for a bracket itself"},
        {"[z-a]", "--name: the range z-a in [...] runs from a higher character to a lower one"},
        {"\xFF\xFE", "--name takes its GLOB as UTF-8 text"},
        {"\xE2\x82\xAC*", "--name: code page 437 has no "},  // the euro sign
    };
    for (const bad_case& c : cases) {
        name_glob g;
        std::string why;
        EXPECT_FALSE(g.parse(c.pattern, why)) << c.pattern;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix. The euro case needs that, as its expected text stops before the character is
        // named.
        EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.pattern << ": " << why;
        // A refused pattern must leave nothing behind, even where the fault comes late, as in
        // "abc\" after three good characters.
        EXPECT_TRUE(g.empty()) << c.pattern;
    }
}

TEST(UserSelection, TextsAndContradictions) {
    user_selection s = levels(10, 19);
    s.flags_set = flag_bit(3);
    s.flags_clear = flag_bit(5);
    s.name = glob("M\xC3\xBC*");
    s.counter_below_given = true;
    s.counter_below = 100;
    // A range of one user is written as a single number, so these two read "1-50,70" in the text.
    s.users = {{1, 50}, {70, 70}};
    EXPECT_EQ(s.text(), "level 10-19, flag 3, not flag 5, name M\\x81*, counter below 100, numbers 1-50,70");
    // An empty string means that the criteria can hold together; otherwise the result is the
    // message itself.
    EXPECT_EQ(s.contradiction(), "");
    user_edit e;
    e.add_level_given = true;
    e.add_level = -5;
    e.set_flags = flag_bit(4);
    e.clear_flags = flag_bit(1) | flag_bit(2);
    EXPECT_EQ(e.text(), "level -5 (held to -32768..32767), set flag 4, clear flags 1,2");
    EXPECT_EQ(change_text(s, e),
              "users with level 10-19, flag 3, not flag 5, name M\\x81*, counter below 100, numbers 1-50,70: "
              "level -5 (held to -32768..32767), set flag 4, clear flags 1,2");
    // With no criterion the text says "every user" in place of an empty list, so that an edit of
    // the whole file is plain to read.
    EXPECT_EQ(change_text(user_selection{}, e).rfind("every user: level -5", 0), 0u);

    struct contradiction_case {
        user_selection selection;
        const char* why;
    };
    std::vector<contradiction_case> cases;
    {
        user_selection c;
        c.flags_set = flag_bit(3);
        c.flags_clear = flag_bit(3);
        cases.push_back({c, "--flag 3 and --no-flag 3 together take no user"});
        c = user_selection{};
        c.counter_above_given = c.counter_below_given = true;
        // Both bounds are exclusive, so no whole number lies above 5 and below 6. Raising the
        // upper bound to 7 lets 6 through, and the contradiction goes.
        c.counter_above = 5;
        c.counter_below = 6;
        cases.push_back({c, "--counter-above 5 and --counter-below 6 together take no user"});
        c.counter_below = 7;
        cases.push_back({c, ""});
        c = user_selection{};
        c.counter_below_given = true;
        // Nothing is less than the smallest 32-bit value, so this bound is a contradiction by
        // itself.
        c.counter_below = INT32_MIN;
        cases.push_back({c, "--counter-below -2147483648 takes no user"});
    }
    for (const contradiction_case& c : cases) EXPECT_EQ(c.selection.contradiction(), c.why);

    user_edit both;
    both.set_flags = both.clear_flags = flag_bit(2);
    EXPECT_EQ(both.contradiction(), "--set-flag 2 and --clear-flag 2 together; give one of them");
    // Starting afresh drops the flag conflict, so the next message can come from the two level
    // edits alone.
    both = user_edit{};
    both.to_level_given = both.add_level_given = true;
    EXPECT_EQ(both.contradiction(), "--to-level or --add-level, not both");
    EXPECT_FALSE(user_edit{}.given());
}

}  // namespace
