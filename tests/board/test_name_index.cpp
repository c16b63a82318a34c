// The name index: the hash, probing and its wrap, case folding, add, find,
// rename with the run behind a freed slot, user_number, short and full
// tables, long names, closed instances, two processes adding at once, and
// renames racing other processes' renames.
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kxboard/board/name_index.h>
#include <kxboard/toolkit/retry.h>
#include "platform/syscalls.h"
#include "tests/board/fixture.h"
#include <kxboard/board/hostfiles.h>

using namespace kxboard;

namespace {

using test_support::Peer;
using test_support::read_file;
using test_support::write_file;

constexpr std::size_t kSlot = 65;
constexpr std::size_t kTableBytes = 65521 * kSlot;

// A slot's 65 bytes as the index holds them.
std::string slot_bytes(const std::string& name, int number) {
    std::string bytes(kSlot, '\0');
    bytes.replace(0, name.size(), name);
    test_support::put_le16(bytes, 61, number);
    return bytes;
}

struct Entry {
    int slot;
    std::string name;
    int number;
};

// A whole table of free slots with the entries laid over it.
std::string table(const std::vector<Entry>& entries) {
    std::string bytes(kTableBytes, '\0');
    for (const Entry& e : entries) bytes.replace((e.slot - 1) * kSlot, kSlot, slot_bytes(e.name, e.number));
    return bytes;
}

std::string slot_in(const std::string& file, int slot) { return file.substr((slot - 1) * kSlot, kSlot); }

// The file holds exactly the table of the entries; differences are shown
// by slot, not as megabytes of bytes.
void expect_table(const std::string& file, const std::vector<Entry>& entries) {
    const std::string expected = table(entries);
    ASSERT_EQ(file.size(), expected.size());
    int differences = 0;
    for (int s = 1; s <= 65521 && differences < 5; ++s) {
        if (slot_in(file, s) == slot_in(expected, s)) continue;
        ++differences;
        ADD_FAILURE() << "slot " << s << " holds \"" << slot_in(file, s).c_str() << "\" number "
                      << test_support::le_u16(file, (s - 1) * kSlot + 61)
                      << ", expected \"" << slot_in(expected, s).c_str() << '"';
    }
}

int number_in(const USERSINDEX& entry) { return entry.number.get(); }

// A name of the tag and two more bytes whose home slot is `home`.
std::string name_at(int home, const std::string& tag) {
    for (int variant = 0;; ++variant) {
        const std::string prefix = tag + std::to_string(variant);
        const std::int64_t base = std::int64_t{name_hash(prefix.c_str())} * 65536 % 65521;
        const std::int64_t v = ((home - 1) - base + 65521) % 65521;
        const int b1 = static_cast<int>(v / 256), b2 = static_cast<int>(v % 256);
        auto usable = [](int b) { return b != 0 && !(b >= 'a' && b <= 'z'); };
        if (!usable(b1) || !usable(b2)) continue;
        std::string name = prefix + static_cast<char>(b1) + static_cast<char>(b2);
        if (name_hash(name.c_str()) + 1 == home) return name;
        ADD_FAILURE() << "no name for home slot " << home;
        return name;
    }
}

void short_pause(unsigned) { ::usleep(2000); }
// Peers whose searches may wait while another process closes a long gap.
void peer_pause(unsigned) { ::usleep(10000); }

// The name a slot holds: up to its NUL or all 61 bytes.
std::string name_in(const std::string& file, int slot) {
    const std::string field = slot_in(file, slot).substr(0, 61);
    return field.substr(0, std::min(field.find('\0'), field.size()));
}

// Every entry of the file by name, with its numbers; each entry must be
// reachable, with no free slot between its home slot and its own.
std::map<std::string, std::vector<int>> reachable_entries(const std::string& file) {
    std::map<std::string, std::vector<int>> entries;
    for (int s = 1; s <= 65521; ++s) {
        const std::string name = name_in(file, s);
        if (name.empty()) continue;
        for (int p = name_hash(name.c_str()) + 1; p != s; p = p == 65521 ? 1 : p + 1)
            if (name_in(file, p).empty()) ADD_FAILURE() << "slot " << s << " cut off by free slot " << p;
        const std::string bytes = slot_in(file, s);
        entries[name].push_back(static_cast<int>(test_support::le_u16(bytes, 61)));
    }
    return entries;
}

class NameIndex : public board_test::HostFilesTest {
protected:
    void SetUp() override {
        HostFilesTest::SetUp();
        usersidx.close();
        aliasidx.close();
    }
    std::string users_file() const { return host("MWORK/USERS.IDX"); }
    std::string alias_file() const { return host("MWORK/ALIAS.IDX"); }
    void open_with(const std::vector<Entry>& entries) {
        write_file(users_file(), table(entries));
        usersidx.open_standard(0);
    }
    void expect_no_reports() {
        EXPECT_TRUE(toolkit_test::reported.empty()) << toolkit_test::reported.front();
    }
};

// ---------------------------------------------------------------- hash

TEST(NameHash, IsTheUpperCasedNameInBase256Mod65521) {
    struct Case {
        const char* name;
        std::int32_t hash;
    };
    const Case cases[] = {
        {"", 0},
        {"A", 65},
        {"AB", 16706},
        {"ab", 16706},
        {"Joe Sysop", 28453},
        {"JOE SYSOP", 28453},
        {"\xFF", 255},
        {"\xFF\xFF", (255 * 256 + 255) % 65521},
        {"\xE9", 0xE9},           // not folded to C9h
        {"\xC9", 0xC9},
        {"[", '['},               // just past Z and before a: kept
        {"`", '`'},
        {"{", '{'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.name << '"');
        EXPECT_EQ(name_hash(c.name), c.hash);
    }
}

TEST(NameHash, StaysWithinTheTableForLongNames) {
    const std::string names[] = {std::string(200, '\xFF'), std::string(60, 'z'), "\xFF\xF0"};
    for (const std::string& name : names) {
        const std::int32_t h = name_hash(name.c_str());
        EXPECT_GE(h, 0);
        EXPECT_LE(h, 65520);
    }
    EXPECT_EQ(name_hash("\xFF\xF0"), 65520);
}

// Long names of every byte value, against the sum taken a byte at a time.
TEST(NameHash, OfLongNamesIsTheRemainderOfTheWholeSum) {
    for (std::size_t length = 1; length <= 408; length += length < 16 ? 1 : 23) {
        for (const int first : {0x01, 0x61, 0x7A, 0x80, 0xFF}) {
            std::string name;
            for (std::size_t i = 0; i < length; ++i) name += static_cast<char>((first + 37 * i) % 255 + 1);
            std::int64_t sum = 0;
            for (const char c : name) {
                const int byte = static_cast<unsigned char>(c);
                sum = (sum * 256 + (byte >= 'a' && byte <= 'z' ? byte - 32 : byte)) % 65521;
            }
            SCOPED_TRACE(testing::Message() << "length " << length << ", first byte " << first);
            EXPECT_EQ(name_hash(name.c_str()), sum);
        }
    }
}

// ---------------------------------------------------------------- find and add

TEST_F(NameIndex, AddWritesTheHomeSlotThenTheNextOne) {
    open_with({});
    EXPECT_EQ(usersidx.add("Joe Sysop", 7), 28454);
    EXPECT_EQ(std::string(usersidx.record.name), "Joe Sysop");
    EXPECT_EQ(number_in(usersidx.record), 7);
    EXPECT_EQ(usersidx.add("Joe Sysop", 8), 28455);
    EXPECT_EQ(number_in(usersidx.record), 8);

    expect_table(read_file(users_file()), {{28454, "Joe Sysop", 7}, {28455, "Joe Sysop", 8}});
    // find keeps the earlier entry, whatever the case of the search.
    for (const char* name : {"Joe Sysop", "joe sysop", "JOE SYSOP"}) {
        EXPECT_EQ(usersidx.find(name), 28454) << name;
        EXPECT_EQ(number_in(usersidx.record), 7);
    }
    expect_no_reports();
}

TEST_F(NameIndex, StoresTheLow16BitsOfTheNumber) {
    open_with({});
    struct Case {
        std::int32_t number;
        int stored;
    };
    const Case cases[] = {{70000, 4464}, {65535, 65535}, {-1, 65535}, {65536, 0}, {1, 1}};
    for (const Case& c : cases) {
        const std::string name = "N" + std::to_string(c.number);
        const std::int32_t s = usersidx.add(name.c_str(), c.number);
        ASSERT_NE(s, 0);
        EXPECT_EQ(slot_in(read_file(users_file()), s), slot_bytes(name, c.stored)) << c.number;
    }
}

TEST_F(NameIndex, ProbingWrapsFromTheLastSlotToTheFirst) {
    const std::string last = "\xFF\xF0";  // home slot 65521
    ASSERT_EQ(name_hash(last.c_str()) + 1, 65521);
    open_with({{65521, name_at(65521, "other"), 1}});
    EXPECT_EQ(usersidx.add(last.c_str(), 2), 1);
    EXPECT_EQ(usersidx.find(last.c_str()), 1);
    EXPECT_EQ(usersidx.add(last.c_str(), 3), 2);
    EXPECT_EQ(usersidx.find("absent\xFF\xF0"), 0);
}

TEST_F(NameIndex, FoldsTheCaseOfAToZOnly) {
    open_with({{28454, "Joe Sysop", 1}, {name_hash("\xE9t\xE9") + 1, "\xE9t\xE9", 2}});
    struct Case {
        const char* name;
        std::int32_t slot;
    };
    const Case cases[] = {
        {"joe sysop", 28454},
        {"JOE SYSOP", 28454},
        {"Joe Sysop ", 0},            // one byte longer
        {"Joe Syso", 0},
        {"\xE9t\xE9", name_hash("\xE9t\xE9") + 1},
        {"\xE9T\xE9", name_hash("\xE9t\xE9") + 1},
        {"\xC9t\xC9", 0},             // the other case of E9h is no match
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(usersidx.find(c.name), c.slot);
    }
}

TEST_F(NameIndex, FindEndsAtTheFirstFreeSlotAndLeavesItInTheBuffer) {
    const std::string a = name_at(100, "a"), b = name_at(100, "b"), c = name_at(100, "c");
    open_with({{100, a, 1}, {101, b, 2}, {103, c, 3}});  // 102 free: c is cut off
    EXPECT_EQ(usersidx.find(b.c_str()), 101);
    EXPECT_EQ(usersidx.find(c.c_str()), 0);
    EXPECT_EQ(usersidx.record.name[0], '\0');
    // The empty name matches no entry: from slot 1 to the first free slot.
    std::strcpy(usersidx.record.name, "stale");
    EXPECT_EQ(usersidx.find(""), 0);
    EXPECT_EQ(usersidx.record.name[0], '\0');
}

// ---------------------------------------------------------------- rename

TEST_F(NameIndex, RenameFreesTheOldSlotAndKeepsTheNumber) {
    open_with({{28454, "Joe Sysop", 42}});
    const std::int32_t home = name_hash("Joe Admin") + 1;
    EXPECT_EQ(usersidx.rename("Joe Sysop", "Joe Admin"), home);
    EXPECT_EQ(std::string(usersidx.record.name), "Joe Admin");
    EXPECT_EQ(number_in(usersidx.record), 42);
    expect_table(read_file(users_file()), {{home, "Joe Admin", 42}});
    EXPECT_EQ(usersidx.find("Joe Sysop"), 0);
}

TEST_F(NameIndex, RenameWithinTheSameHomeSlotRewritesTheSlot) {
    const std::string behind = name_at(28454, "x");
    open_with({{28454, "Joe Sysop", 42}, {28455, behind, 9}});
    EXPECT_EQ(usersidx.rename("joe sysop", "JOE SYSOP"), 28454);
    expect_table(read_file(users_file()), {{28454, "JOE SYSOP", 42}, {28455, behind, 9}});
}

TEST_F(NameIndex, RenameOfAnAbsentNameChangesNothing) {
    open_with({{28454, "Joe Sysop", 42}});
    const std::string before = read_file(users_file());
    EXPECT_EQ(usersidx.rename("Jim Nobody", "Joe Admin"), 0);
    EXPECT_TRUE(read_file(users_file()) == before);
}

// The entries behind a freed slot move back as far as their runs allow:
// every name stays findable, and a name entered twice keeps its earlier
// entry first.
TEST_F(NameIndex, NamesBehindAFreedSlotStayFindable) {
    struct Case {
        const char* name;
        int freed;                 // slot of the renamed entry
        std::vector<Entry> before; // the run, freed slot first
        std::vector<Entry> after;  // the same run afterwards
    };
    const std::string a = name_at(500, "a"), twice = name_at(500, "t"), own = name_at(503, "o"),
                      next = name_at(501, "n");
    const std::string w = name_at(65520, "w"), x = name_at(65520, "x"), z = name_at(65521, "z"),
                      y = name_at(2, "y");
    const Case cases[] = {
        {"same home, twice, one at home, one moved", 500,
         {{500, a, 1}, {501, twice, 2}, {502, twice, 3}, {503, own, 4}, {504, next, 5}},
         {{500, twice, 2}, {501, twice, 3}, {502, next, 5}, {503, own, 4}}},
        {"across the wrap", 65520,
         {{65520, w, 1}, {65521, x, 2}, {1, x, 3}, {2, z, 4}, {3, y, 5}},
         {{65520, x, 2}, {65521, x, 3}, {1, z, 4}, {2, y, 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open_with(c.before);
        const std::string renamed = name_at(30000, "r");
        EXPECT_EQ(usersidx.rename(c.before[0].name.c_str(), renamed.c_str()), 30000);
        std::vector<Entry> expected = c.after;
        expected.push_back({30000, renamed, c.before[0].number});
        expect_table(read_file(users_file()), expected);
        for (const Entry& e : c.after) {
            ASSERT_NE(usersidx.find(e.name.c_str()), 0) << e.name;
            auto first = std::find_if(c.before.begin(), c.before.end(), [&](const Entry& b) { return b.name == e.name; });
            EXPECT_EQ(number_in(usersidx.record), first->number) << "the earlier entry of " << e.name;
        }
    }
    expect_no_reports();
}

// A rename whose add fails loses nothing: the new entry is written before
// the old slot is freed. In a full table the add finds no slot.
TEST_F(NameIndex, RenameWhoseAddFailsKeepsTheOldEntry) {
    static off_t failing_offset;
    failing_offset = (40000 - 1) * static_cast<off_t>(kSlot);
    auto failing_pwrite = [](int fd, const void* buffer, size_t n, off_t offset) -> ssize_t {
        if (offset == failing_offset) {
            errno = EIO;
            return -1;
        }
        return dos::sys::real.pwrite(fd, buffer, n, offset);
    };
    std::string full(kTableBytes, '\0');
    for (int s = 1; s <= 65521; ++s) full.replace((s - 1) * kSlot, kSlot, slot_bytes("F" + std::to_string(s), s));
    const std::string old_name = name_at(30000, "o"), behind = name_at(30000, "b");
    struct Case {
        const char* name;
        std::string before;
        bool write_fails;
    };
    const Case cases[] = {
        {"the new slot cannot be written", table({{30000, old_name, 5}, {30001, behind, 6}}), true},
        {"a full table", full, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        toolkit_test::reported.clear();
        write_file(users_file(), c.before);
        usersidx.open_standard(0);
        const std::string from = c.write_fails ? old_name : "F30000";
        {
            dos::sys::Restore restore;
            if (c.write_fails) dos::sys::table.pwrite = failing_pwrite;
            EXPECT_EQ(usersidx.rename(from.c_str(), name_at(40000, "n").c_str()), 0);
        }
        EXPECT_TRUE(read_file(users_file()) == c.before) << "the old entry and its run are as they were";
        EXPECT_EQ(usersidx.find(from.c_str()), 30000);
        EXPECT_EQ(toolkit_test::reported.size(), c.write_fails ? 1u : 0u);
        usersidx.close();
    }
}

// An index name of 62 characters or more against an entry whose 61-byte
// name field has no NUL: the entry holds the first 61 bytes only, so it
// matches the 61-character name and no longer one.
TEST_F(NameIndex, AnEntryWithoutNulMatchesOnlyItsOwn61Bytes) {
    const std::string field(61, 'L');
    struct Case {
        std::size_t length;
        bool found;
    };
    const Case cases[] = {{60, false}, {61, true}, {62, false}, {63, false}, {100, false}};
    for (const Case& c : cases) {
        const std::string name(c.length, 'L');
        SCOPED_TRACE(c.length);
        // The entry at the searched name's home slot, its last byte the
        // field's own (no NUL), the number after it.
        const int home = name_hash(name.c_str()) + 1;
        std::string file = table({});
        file.replace((home - 1) * kSlot, kSlot, slot_bytes(field, 9));
        write_file(users_file(), file);
        usersidx.open_standard(0);
        EXPECT_EQ(usersidx.find(name.c_str()), c.found ? home : 0);
        std::string lower = name;
        for (char& ch : lower) ch = 'l';
        EXPECT_EQ(usersidx.find(lower.c_str()), c.found ? home : 0) << "case folded";
        usersidx.close();
    }
}

// A full table whose only free slot is the one just before the home slot:
// add reaches it on its last probe, and find then finds the name there.
TEST_F(NameIndex, AddFindsTheOnlyFreeSlotOnItsLastProbe) {
    std::string full(kTableBytes, '\0');
    for (int s = 1; s <= 65521; ++s) full.replace((s - 1) * kSlot, kSlot, slot_bytes("F" + std::to_string(s), s));
    struct Case {
        int home;
        int free_slot;
    };
    const Case cases[] = {{30000, 29999}, {1, 65521}, {2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home);
        const std::string name = name_at(c.home, "last");
        std::string file = full;
        file.replace((c.free_slot - 1) * kSlot, kSlot, std::string(kSlot, '\0'));
        write_file(users_file(), file);
        usersidx.open_standard(0);
        EXPECT_EQ(usersidx.find(name.c_str()), 0);
        EXPECT_EQ(usersidx.add(name.c_str(), 77), c.free_slot);
        EXPECT_EQ(usersidx.find(name.c_str()), c.free_slot);
        EXPECT_EQ(number_in(usersidx.record), 77);
        file.replace((c.free_slot - 1) * kSlot, kSlot, slot_bytes(name, 77));
        EXPECT_TRUE(read_file(users_file()) == file);
        usersidx.close();
    }
    expect_no_reports();
}

// ---------------------------------------------------------------- user_number

TEST_F(NameIndex, UserNumberLooksInUsersThenAliases) {
    write_file(users_file(), table({{28454, "Joe Sysop", 3}, {name_hash("Both") + 1, "Both", 4}}));
    write_file(alias_file(), table({{name_hash("The Boss") + 1, "The Boss", 5}, {name_hash("Both") + 1, "Both", 6},
                                    {name_hash("High") + 1, "High", 0xFFFE}}));
    usersidx.open_standard(0);
    aliasidx.open_standard(1);
    struct Case {
        const char* name;
        std::int16_t number;
    };
    const Case cases[] = {
        {"joe sysop", 3}, {"the boss", 5}, {"Both", 4}, {"High", -2}, {"Nobody", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(user_number(c.name), c.number);
    }
    usersidx.close();
    EXPECT_EQ(user_number("joe sysop"), -1);
    EXPECT_EQ(user_number("the boss"), 5);
    aliasidx.close();
    EXPECT_EQ(user_number("the boss"), -1);
}

// ---------------------------------------------------------------- faults

// Start-up makes a missing index empty: a slot beyond the end reads as
// free, and the first add makes the whole table.
TEST_F(NameIndex, ShortFileReadsAsFreeAndAddMakesTheWholeTable) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty", ""},
        {"two slots and a piece", slot_bytes("First", 1) + slot_bytes("Second", 2) + "xyz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(users_file(), c.content);
        usersidx.open_standard(0);
        std::strcpy(usersidx.record.name, "stale");
        EXPECT_EQ(usersidx.find("Joe Sysop"), 0);
        EXPECT_EQ(usersidx.record.name[0], '\0');
        EXPECT_EQ(user_number("Joe Sysop"), -1);
        EXPECT_EQ(read_file(users_file()), c.content) << "find writes nothing";

        EXPECT_EQ(usersidx.add("Joe Sysop", 1), 28454);
        const std::string file = read_file(users_file());
        ASSERT_EQ(file.size(), kTableBytes);
        std::string expected = table({{28454, "Joe Sysop", 1}});
        expected.replace(0, c.content.size(), c.content);
        EXPECT_TRUE(file == expected) << "every byte there kept, the rest free";
        usersidx.close();
    }
    expect_no_reports();
}

TEST_F(NameIndex, FullTableEndsTheSearchAndRefusesTheAdd) {
    std::string full(kTableBytes, '\0');
    for (int s = 1; s <= 65521; ++s) full.replace((s - 1) * kSlot, kSlot, slot_bytes("F" + std::to_string(s), s));
    write_file(users_file(), full);
    usersidx.open_standard(0);
    EXPECT_EQ(usersidx.find("Joe Sysop"), 0);
    EXPECT_EQ(usersidx.add("Joe Sysop", 1), 0);
    EXPECT_EQ(usersidx.rename("Joe Sysop", "Joe Admin"), 0);
    EXPECT_TRUE(read_file(users_file()) == full) << "the full table is unchanged";
    EXPECT_EQ(usersidx.find("F65521"), 65521);
    expect_no_reports();
}

TEST_F(NameIndex, LongNamesAreRefusedWhole) {
    const std::string longest(60, 'L'), too_long(61, 'L');
    write_file(users_file(), "");
    usersidx.open_standard(0);
    EXPECT_EQ(usersidx.add(too_long.c_str(), 1), 0);
    EXPECT_EQ(read_file(users_file()), "") << "nothing written, not even the table";

    const std::int32_t s = usersidx.add(longest.c_str(), 2);
    ASSERT_NE(s, 0);
    EXPECT_EQ(usersidx.find(longest.c_str()), s);
    EXPECT_EQ(usersidx.find(too_long.c_str()), 0) << "no cut entry answers for the longer name";
    const std::string before = read_file(users_file());
    EXPECT_EQ(usersidx.rename(longest.c_str(), too_long.c_str()), 0);
    EXPECT_TRUE(read_file(users_file()) == before);
    EXPECT_EQ(usersidx.find(longest.c_str()), s);
}

// The empty name is what a free slot holds: an entry of it could never be
// found, and it would read as a free slot to every search.
TEST_F(NameIndex, EmptyNameIsRefused) {
    write_file(users_file(), "");
    usersidx.open_standard(0);
    EXPECT_EQ(usersidx.add("", 1), 0);
    EXPECT_EQ(read_file(users_file()), "") << "nothing written, not even the table";
    const std::int32_t s = usersidx.add("Joe Sysop", 2);
    ASSERT_NE(s, 0);
    const std::string before = read_file(users_file());
    EXPECT_EQ(usersidx.rename("Joe Sysop", ""), 0);
    EXPECT_TRUE(read_file(users_file()) == before);
    EXPECT_EQ(usersidx.find("Joe Sysop"), s);
}

// Each call on a closed index is reported; user_number with neither index
// open is reported once.
TEST_F(NameIndex, ClosedIndexTouchesNothingAndIsReported) {
    open_with({{28454, "Joe Sysop", 3}});
    usersidx.close();
    aliasidx.close();
    const std::string before = read_file(users_file());
    std::memset(&usersidx.record, 0, sizeof usersidx.record);
    std::strcpy(usersidx.record.name, "Joe Sysop");  // a stale buffer that would match
    const USERSINDEX stale = usersidx.record;
    EXPECT_EQ(usersidx.find("Joe Sysop"), 0);
    EXPECT_EQ(usersidx.add("Joe Admin", 4), 0);
    EXPECT_EQ(usersidx.rename("Joe Sysop", "Joe Admin"), 0);
    EXPECT_EQ(user_number("Joe Sysop"), -1);
    EXPECT_EQ(std::memcmp(&usersidx.record, &stale, sizeof stale), 0);
    EXPECT_TRUE(read_file(users_file()) == before);
    EXPECT_EQ(toolkit_test::reported, std::vector<std::string>(4, "Not open: " + std::string(usersidx.path)));
}

// Two processes add 1000 names each to one empty index. Name i of one has
// the same home slot as name i of the other, and the parent releases both
// for each name at the same moment, so they reach for the same free slot
// again and again: each name still gets a slot of its own.
TEST_F(NameIndex, TwoWritersNeverFillTheSameSlot) {
    write_file(users_file(), "");
    constexpr int kEach = 1000;
    auto name_of = [](int process, int i) {
        // 010201h and 0201F2h differ by 65521: the same hash.
        return "U" + std::to_string(i) + (process == 0 ? "\x01\x02\x01" : "\x02\x01\xF2");
    };
    ASSERT_EQ(name_hash(name_of(0, 7).c_str()), name_hash(name_of(1, 7).c_str()));
    std::vector<std::unique_ptr<Peer>> peers;
    for (int process = 0; process < 2; ++process) {
        peers.push_back(std::make_unique<Peer>([&, process](Peer& p) {
            dos::set_delay_hook(short_pause);
            usersidx.open_standard(0);  // its own open, so its locks are its own
            for (int i = 0; i < kEach; ++i) {
                p.signal();
                if (p.wait_go() != '!') return 3;
                if (usersidx.add(name_of(process, i).c_str(), process * kEach + i + 1) == 0) return 1;
            }
            return toolkit_test::reported.empty() ? 0 : 2;
        }));
    }
    for (int i = 0; i < kEach; ++i) {
        for (auto& p : peers) ASSERT_EQ(p->wait_signal(), '!');
        for (auto& p : peers) p->go();
    }
    for (auto& p : peers) EXPECT_EQ(p->join(), 0);

    usersidx.open_standard(0);
    std::set<std::int32_t> slots;
    for (int process = 0; process < 2; ++process)
        for (int i = 0; i < kEach; ++i) {
            const std::int32_t s = usersidx.find(name_of(process, i).c_str());
            ASSERT_NE(s, 0) << process << ' ' << i;
            EXPECT_EQ(number_in(usersidx.record), process * kEach + i + 1);
            slots.insert(s);
        }
    EXPECT_EQ(slots.size(), 2u * kEach);
    EXPECT_EQ(read_file(users_file()).size(), kTableBytes);
}


// A process paused just before its Nth lock call: it tells the test through
// its Peer and goes on when told.
test_support::Peer* g_paused = nullptr;
int g_lock_calls = 0, g_pause_at = 0;

int pausing_lock(int fd, int command, struct flock* lock) {
    const bool takes = (command == F_OFD_SETLK || command == F_SETLK) && lock->l_type != F_UNLCK;
    if (takes && ++g_lock_calls == g_pause_at) {
        g_paused->signal('p');
        g_paused->wait_go();
    }
    return dos::sys::real.fcntl_lock(fd, command, lock);
}

// Slot 30000 holds N1 (home 30000), 30001 W (home 30001), 30002 E (home
// 30000). One process renames N1; at each of its lock calls in turn a
// second process renames W. Whatever the point, every current name is
// findable with its number, no old name is, and no entry is cut off.
TEST_F(NameIndex, ARenameAtEveryLockPointOfAnotherRenameLosesNoEntry) {
    const std::string n1 = name_at(30000, "n"), w = name_at(30001, "w"), e = name_at(30000, "e");
    const std::string renamed_n1 = name_at(40000, "r"), renamed_w = name_at(45000, "s");
    const std::vector<Entry> before = {{30000, n1, 1}, {30001, w, 2}, {30002, e, 3}};
    int points = 0;
    for (int at = 1; at < 100; ++at) {
        SCOPED_TRACE(testing::Message() << "the peer renames at lock call " << at);
        write_file(users_file(), table(before));
        Peer a([&](Peer& self) {
            dos::set_delay_hook(short_pause);
            usersidx.open_standard(0);
            g_paused = &self;
            g_lock_calls = 0;
            g_pause_at = at;
            dos::sys::table.fcntl_lock = pausing_lock;
            const std::int32_t s = usersidx.rename(n1.c_str(), renamed_n1.c_str());
            dos::sys::table = dos::sys::real;
            self.signal('d');
            return s != 0 && toolkit_test::reported.empty() ? 0 : 1;
        });
        const char first = a.wait_signal();
        ASSERT_TRUE(first == 'p' || first == 'd') << first;
        if (first == 'p') {
            usersidx.open_standard(0);
            EXPECT_NE(usersidx.rename(w.c_str(), renamed_w.c_str()), 0);
            usersidx.close();
            a.go();
            EXPECT_EQ(a.wait_signal(), 'd');
        }
        EXPECT_EQ(a.join(), 0);
        if (first == 'd') break;  // the rename took fewer lock calls: all were tried
        const std::map<std::string, std::vector<int>> expected = {{e, {3}}, {renamed_n1, {1}}, {renamed_w, {2}}};
        EXPECT_EQ(reachable_entries(read_file(users_file())), expected);
        usersidx.open_standard(0);
        EXPECT_NE(usersidx.find(e.c_str()), 0);
        EXPECT_NE(usersidx.find(renamed_n1.c_str()), 0);
        EXPECT_NE(usersidx.find(renamed_w.c_str()), 0);
        EXPECT_EQ(usersidx.find(n1.c_str()), 0);
        EXPECT_EQ(usersidx.find(w.c_str()), 0);
        usersidx.close();
        ++points;
        if (HasFailure()) break;
    }
    EXPECT_GE(points, 3);
    expect_no_reports();
}

int g_writes = 0;
ssize_t pausing_pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    if (++g_writes == g_pause_at) {
        g_paused->signal('p');
        g_paused->wait_go();
    }
    return dos::sys::real.pwrite(fd, buffer, n, offset);
}

// A process whose first lock wait tells the test and holds on until told.
test_support::Peer* g_waiting = nullptr;
void pause_once(unsigned) {
    if (g_waiting == nullptr) return;
    g_waiting->signal('w');
    g_waiting->wait_go();
    g_waiting = nullptr;
}

// While a rename closes the gap it left (paused before each of its writes
// there in turn), a peer's find or rename of a name in that part of the
// run waits for it, and then finds the name where the closing put it.
TEST_F(NameIndex, APeerWaitsForAGapBeingClosedAndThenFindsTheName) {
    const std::string n1 = name_at(30000, "n"), w = name_at(30001, "w"), e = name_at(30000, "e");
    const std::string renamed_n1 = name_at(40000, "r"), renamed_w = name_at(45000, "s");
    enum class action { find_e, rename_w };
    struct Case {
        int pwrite;  // A's write to pause at: 1 is its add, 2 and 3 close the gap
        action peer;
    };
    const Case cases[] = {{2, action::find_e}, {3, action::find_e}, {2, action::rename_w}, {3, action::rename_w}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "write " << c.pwrite << (c.peer == action::find_e ? ", find" : ", rename"));
        write_file(users_file(), table({{30000, n1, 1}, {30001, w, 2}, {30002, e, 3}}));
        Peer a([&](Peer& self) {
            usersidx.open_standard(0);
            g_paused = &self;
            g_writes = 0;
            g_pause_at = c.pwrite;
            dos::sys::table.pwrite = pausing_pwrite;
            const std::int32_t s = usersidx.rename(n1.c_str(), renamed_n1.c_str());
            dos::sys::table = dos::sys::real;
            self.signal('d');
            return s != 0 && toolkit_test::reported.empty() ? 0 : 1;
        });
        ASSERT_EQ(a.wait_signal(), 'p');
        Peer b([&](Peer& self) {
            usersidx.open_standard(0);
            g_waiting = &self;
            dos::set_delay_hook(pause_once);
            const bool done = c.peer == action::find_e ? usersidx.find(e.c_str()) == 30000
                                                       : usersidx.rename(w.c_str(), renamed_w.c_str()) != 0;
            self.signal(done ? 'f' : 'm');
            return toolkit_test::reported.empty() ? 0 : 1;
        });
        EXPECT_EQ(b.wait_signal(), 'w') << "the peer waits for the lock over the gap";
        a.go();
        EXPECT_EQ(a.wait_signal(), 'd');
        b.go();
        EXPECT_EQ(b.wait_signal(), 'f') << "and then finds the name";
        EXPECT_EQ(a.join(), 0);
        EXPECT_EQ(b.join(), 0);
        const std::string w_now = c.peer == action::rename_w ? renamed_w : w;
        const std::map<std::string, std::vector<int>> expected = {{e, {3}}, {renamed_n1, {1}}, {w_now, {2}}};
        EXPECT_EQ(reachable_entries(read_file(users_file())), expected);
        if (HasFailure()) break;
    }
}

// A find already on its way through a run when a rename frees a slot of
// it (paused before each of its later reads in turn): the rename's gap
// closing waits for the find, and the find still finds its name.
TEST_F(NameIndex, AGapClosingWaitsForAFindOnItsWay) {
    const std::string n1 = name_at(30000, "n"), w = name_at(30001, "w"), e = name_at(30000, "e");
    const std::string renamed_n1 = name_at(40000, "r");
    for (int at : {2, 3}) {  // lock call 1 is the find's first slot, at its home
        SCOPED_TRACE(testing::Message() << "the find paused before lock call " << at);
        write_file(users_file(), table({{30000, n1, 1}, {30001, w, 2}, {30002, e, 3}}));
        Peer finder([&](Peer& self) {
            usersidx.open_standard(0);
            g_paused = &self;
            g_lock_calls = 0;
            g_pause_at = at;
            dos::sys::table.fcntl_lock = pausing_lock;
            const std::int32_t s = usersidx.find(e.c_str());
            dos::sys::table = dos::sys::real;
            self.signal(s == 30002 ? 'f' : 'm');
            return toolkit_test::reported.empty() ? 0 : 1;
        });
        ASSERT_EQ(finder.wait_signal(), 'p');
        Peer renamer([&](Peer& self) {
            usersidx.open_standard(0);
            g_waiting = &self;
            dos::set_delay_hook(pause_once);
            const std::int32_t s = usersidx.rename(n1.c_str(), renamed_n1.c_str());
            self.signal('d');
            return s != 0 && toolkit_test::reported.empty() ? 0 : 1;
        });
        EXPECT_EQ(renamer.wait_signal(), 'w') << "the gap closing waits for the find";
        finder.go();
        EXPECT_EQ(finder.wait_signal(), 'f') << "which finds its name where it was";
        EXPECT_EQ(finder.join(), 0);
        renamer.go();
        EXPECT_EQ(renamer.wait_signal(), 'd');
        EXPECT_EQ(renamer.join(), 0);
        const std::map<std::string, std::vector<int>> expected = {{e, {3}}, {renamed_n1, {1}}, {w, {2}}};
        EXPECT_EQ(reachable_entries(read_file(users_file())), expected);
        if (HasFailure()) break;
    }
}

// Two processes rename 500 names each out of one crowded run: name i of
// one has the same home slot as name i of the other, old names and new
// ones alike, and the test releases both for each rename at the same
// moment, so their gap closings keep meeting. Every new name is then
// findable with its number, no old name is, and no entry is cut off.
TEST_F(NameIndex, TwoRenamersOfCollidingNamesLoseNoName) {
    constexpr int kEach = 500;
    auto old_name = [](int process, int i) { return name_at(20000 + i, process == 0 ? "a" : "b"); };
    auto new_name = [](int process, int i) { return name_at(40000 + i, process == 0 ? "c" : "d"); };
    auto number = [](int process, int i) { return process * kEach + i + 1; };
    write_file(users_file(), "");
    usersidx.open_standard(0);
    for (int i = 0; i < kEach; ++i)
        for (int process = 0; process < 2; ++process)
            ASSERT_NE(usersidx.add(old_name(process, i).c_str(), number(process, i)), 0);
    usersidx.close();

    std::vector<std::unique_ptr<Peer>> peers;
    for (int process = 0; process < 2; ++process) {
        peers.push_back(std::make_unique<Peer>([&, process](Peer& p) {
            dos::set_delay_hook(peer_pause);
            usersidx.open_standard(0);
            int failed = 0;
            for (int i = 0; i < kEach; ++i) {
                p.signal();
                if (p.wait_go() != '!') return 3;
                if (usersidx.rename(old_name(process, i).c_str(), new_name(process, i).c_str()) == 0) ++failed;
            }
            return failed != 0 ? 1 : toolkit_test::reported.empty() ? 0 : 2;
        }));
    }
    for (int i = 0; i < kEach; ++i) {
        for (auto& p : peers) ASSERT_EQ(p->wait_signal(), '!');
        for (auto& p : peers) p->go();
    }
    for (auto& p : peers) EXPECT_EQ(p->join(), 0);

    std::map<std::string, std::vector<int>> expected;
    for (int process = 0; process < 2; ++process)
        for (int i = 0; i < kEach; ++i) expected[new_name(process, i)] = {number(process, i)};
    EXPECT_TRUE(reachable_entries(read_file(users_file())) == expected);
    usersidx.open_standard(0);
    int lost = 0, left = 0;
    for (int process = 0; process < 2; ++process)
        for (int i = 0; i < kEach; ++i) {
            if (usersidx.find(new_name(process, i).c_str()) == 0 ||
                number_in(usersidx.record) != number(process, i))
                ++lost;
            if (usersidx.find(old_name(process, i).c_str()) != 0) ++left;
        }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(left, 0);
}

// ---------------------------------------------------------------- a peer holding a slot of the run

// The test process as a node with its own open of the index: OFD locks on
// slots, a watch of another process's lock on a slot, and slot writes.
class NodeOpen {
public:
    explicit NodeOpen(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
    ~NodeOpen() {
        if (fd_ >= 0) ::close(fd_);
    }
    NodeOpen(const NodeOpen&) = delete;
    NodeOpen& operator=(const NodeOpen&) = delete;
    bool is_open() const { return fd_ >= 0; }

    // Slots first .. last locked; wait: F_OFD_SETLKW instead of a try.
    bool lock(int first, int last, bool wait = false) { return call(F_WRLCK, first, last, wait); }
    bool unlock(int first, int last) { return call(F_UNLCK, first, last, false); }
    // Whether another open holds a lock on the slot now.
    bool locked_elsewhere(int slot) {
        struct flock fl = request(F_WRLCK, slot, slot);
        return ::fcntl(fd_, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    }
    // Returns once no other open holds the slot, watching it.
    void await_free(int slot) {
        while (locked_elsewhere(slot)) ::sched_yield();
    }
    // The slot's waiting mark held shared, as a waiting search holds it.
    bool hold_mark(int slot) {
        struct flock fl = test_support::lock_region(F_RDLCK, mark_of(slot), 1);
        return ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
    }
    // Whether another open holds the slot's waiting mark now.
    bool mark_held_elsewhere(int slot) {
        struct flock fl = test_support::lock_region(F_WRLCK, mark_of(slot), 1);
        return ::fcntl(fd_, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    }
    bool write_slot(int slot, const std::string& bytes) {
        return ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(slot - 1) * kSlot) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    static off_t mark_of(int slot) { return static_cast<off_t>(kIndexWaitMarks) + slot - 1; }
    static struct flock request(short type, int first, int last) {
        return test_support::lock_region(type, static_cast<off_t>(first - 1) * kSlot,
                                         static_cast<off_t>(last - first + 1) * kSlot);
    }
    bool call(short type, int first, int last, bool wait) {
        struct flock fl = request(type, first, last);
        int rc;
        do rc = ::fcntl(fd_, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
        while (rc != 0 && errno == EINTR);
        return rc == 0;
    }
    int fd_;
};

// A search's process: its pauses counted and kept short; at the first, it
// tells the test ('w') and, with hold_first_pause, goes on only when told.
test_support::Peer* g_searcher = nullptr;
bool g_hold_first_pause = false;
int g_search_pauses = 0;
void searcher_pause(unsigned) {
    if (g_search_pauses++ == 0 && g_searcher != nullptr) {
        g_searcher->signal('w');
        if (g_hold_first_pause) g_searcher->wait_go();
    }
    ::usleep(2000);
}

void become_searcher(Peer& self, bool hold_first_pause) {
    g_searcher = &self;
    g_hold_first_pause = hold_first_pause;
    g_search_pauses = 0;
    dos::set_delay_hook(searcher_pause);
    usersidx.open_standard(0);
}

constexpr int kHome = 30000;

// Slot H holds A (home H), H+1 holds B (home H+1), H+2 holds T (home H),
// and a node holds H+1. The moment the find's home slot is free, the node
// closes A's gap as a rename would: under one lock over H-1..H+2 it moves T
// back to H and frees H+2. The find must still give T's slot, now H: a
// find that lost its home lock while it waited walks on and misses T.
TEST_F(NameIndex, AFindThatMustWaitForASlotStillFindsANameMovedBackMeanwhile) {
    const std::string a = name_at(kHome, "a"), b = name_at(kHome + 1, "b"), t = name_at(kHome, "t");
    write_file(users_file(), table({{kHome, a, 1}, {kHome + 1, b, 2}, {kHome + 2, t, 3}}));
    NodeOpen node(users_file());
    ASSERT_TRUE(node.is_open());
    ASSERT_TRUE(node.lock(kHome + 1, kHome + 1));
    Peer finder([&](Peer& self) {
        become_searcher(self, false);
        const std::int32_t s = usersidx.find(t.c_str());
        self.signal(s == kHome ? 'f' : s == 0 ? '0' : 'x');
        return toolkit_test::reported.empty() ? 0 : 1;
    });
    ASSERT_EQ(finder.wait_signal(), 'w') << "the find waits for the slot the node holds";
    node.await_free(kHome);
    ASSERT_TRUE(node.lock(kHome - 1, kHome + 2, true));
    ASSERT_TRUE(node.write_slot(kHome, slot_bytes(t, 3)));
    ASSERT_TRUE(node.write_slot(kHome + 2, slot_bytes("", 0)));
    ASSERT_TRUE(node.unlock(kHome - 1, kHome + 2));
    EXPECT_EQ(finder.wait_signal(), 'f') << "the find gives T's slot after the move";
    EXPECT_EQ(finder.join(), 0) << "and reports nothing";
}

// The index holds A at H and B at H+1, and a node holds H+1. The moment the
// add's home slot is free, the node removes A from H under one lock over
// H-1..H+2. The add must then place T at H, the first free slot of its
// run: an add that lost its home lock while it waited claims H+2, behind
// the free slot H, where no find reaches it.
TEST_F(NameIndex, AnAddThatMustWaitForASlotNeverPlacesItsEntryBehindAFreeSlot) {
    const std::string a = name_at(kHome, "a"), b = name_at(kHome + 1, "b"), t = name_at(kHome, "t");
    write_file(users_file(), table({{kHome, a, 1}, {kHome + 1, b, 2}}));
    NodeOpen node(users_file());
    ASSERT_TRUE(node.is_open());
    ASSERT_TRUE(node.lock(kHome + 1, kHome + 1));
    Peer adder([&](Peer& self) {
        become_searcher(self, false);
        const std::int32_t s = usersidx.add(t.c_str(), 3);
        self.signal(s == kHome ? 'h' : s == kHome + 2 ? '2' : 'x');
        return toolkit_test::reported.empty() ? 0 : 1;
    });
    ASSERT_EQ(adder.wait_signal(), 'w') << "the add waits for the slot the node holds";
    node.await_free(kHome);
    ASSERT_TRUE(node.lock(kHome - 1, kHome + 2, true));
    ASSERT_TRUE(node.write_slot(kHome, slot_bytes("", 0)));
    ASSERT_TRUE(node.unlock(kHome - 1, kHome + 2));
    EXPECT_EQ(adder.wait_signal(), 'h') << "the add places T at its home slot";
    EXPECT_EQ(adder.join(), 0);
    const std::map<std::string, std::vector<int>> expected = {{b, {2}}, {t, {3}}};
    EXPECT_EQ(reachable_entries(read_file(users_file())), expected);
    usersidx.open_standard(0);
    EXPECT_EQ(usersidx.find(t.c_str()), kHome);
    expect_no_reports();
}

// A full table, and two lookups of absent names whose home slots are H and
// H+1. The first is held at its first pause, with whatever it holds then;
// the second must still walk the whole table and end without a pause of
// its own: a search that holds its home slot while it waits (the first,
// for H+1) and one that then waits for it (the second, for H) would stall
// each other for a full wait and more.
TEST_F(NameIndex, TwoSearchesOfAFullTableNeverWaitForEachOther) {
    std::string full;
    full.reserve(kTableBytes);
    for (int s = 1; s <= 65521; ++s) full += slot_bytes("Filler", s);
    write_file(users_file(), full);
    const std::string x = name_at(kHome, "x"), y = name_at(kHome + 1, "y");
    NodeOpen node(users_file());
    ASSERT_TRUE(node.is_open());
    ASSERT_TRUE(node.lock(kHome + 1, kHome + 1));
    auto search = [](const std::string& name) {
        return [name](Peer& self) {
            become_searcher(self, true);
            const std::int32_t s = usersidx.find(name.c_str());
            self.signal(s == 0 ? 'a' : 'x');
            if (!toolkit_test::reported.empty()) return 1;
            return g_search_pauses < kAttempts ? 0 : 2;  // 2: it waited a full wait
        };
    };
    Peer first(search(x));
    ASSERT_EQ(first.wait_signal(), 'w') << "the first search meets the slot the node holds";
    ASSERT_TRUE(node.unlock(kHome + 1, kHome + 1));
    Peer second(search(y));
    char answer = second.wait_signal();
    if (answer == 'w') {  // a pause of its own: let it go on, to be seen ending
        second.go();
        answer = second.wait_signal();
    }
    EXPECT_EQ(answer, 'a') << "the second search ends: the name is absent";
    EXPECT_EQ(second.join(), 0) << "with no report and no full wait";
    first.go();
    EXPECT_EQ(first.wait_signal(), 'a');
    EXPECT_EQ(first.join(), 0);
}

// A node holds a find's home slot through the whole wait. Each pass of the
// find tries the slot's lock once and pauses: the find gives up after one
// full wait of the retry policy, kEvenTries pauses, reported once. A pass
// that waited for the slot itself would make the find last kEvenTries full
// waits.
int g_pauses = 0;
void counted_pause(unsigned) { ++g_pauses; }

TEST_F(NameIndex, AFindWhoseHomeSlotStaysHeldGivesUpAfterOneFullWait) {
    const std::string a = name_at(kHome, "a");
    write_file(users_file(), table({{kHome, a, 1}}));
    NodeOpen node(users_file());
    ASSERT_TRUE(node.is_open());
    ASSERT_TRUE(node.lock(kHome, kHome));
    Peer finder([&](Peer& self) {
        g_pauses = 0;
        dos::set_delay_hook(counted_pause);  // the pauses counted, no time passing
        usersidx.open_standard(0);
        const std::int32_t s = usersidx.find(a.c_str());
        self.signal(s == 0 ? 'a' : 'x');
        if (toolkit_test::reported.size() != 1) return 1;
        return g_pauses == kEvenTries ? 0 : g_pauses < kEvenTries ? 2 : 3;  // 3: more than one full wait
    });
    EXPECT_EQ(finder.wait_signal(), 'a') << "the find gives up";
    EXPECT_EQ(finder.join(), 0) << "after one full wait, reported once (2: fewer pauses, 3: more)";
}

// ---------------------------------------------------------------- waits that go first

// A search's process whose pauses pass no time: at pause 1 and pause 10 it
// tells the test ('1', 'T') and goes on when told; after its search, 'e'.
test_support::Peer* g_marker = nullptr;
int g_marker_pauses = 0;
void marker_pause(unsigned) {
    ++g_marker_pauses;
    if (g_marker_pauses == 1 || g_marker_pauses == 10) {
        g_marker->signal(g_marker_pauses == 1 ? '1' : 'T');
        g_marker->wait_go();
    }
}

// A node holds the home slot of a find and of an add. A wait of a moment
// marks nothing; one that goes on holds the home slot's waiting mark, which
// a new search of another process sees, and lets go of it when it ends.
TEST_F(NameIndex, AWaitThatGoesOnHoldsItsHomeSlotsMarkUntilItEnds) {
    const std::string a = name_at(kHome, "a"), b = name_at(kHome, "b");
    struct Case {
        const char* what;
        bool add;
        std::int32_t slot;  // the answer once the node lets go
    };
    for (const Case& c : {Case{"find", false, kHome}, Case{"add", true, kHome + 1}}) {
        SCOPED_TRACE(c.what);
        write_file(users_file(), table({{kHome, a, 1}}));
        NodeOpen node(users_file());
        ASSERT_TRUE(node.is_open());
        ASSERT_TRUE(node.lock(kHome, kHome));
        Peer searcher([&](Peer& self) {
            g_marker = &self;
            g_marker_pauses = 0;
            dos::set_delay_hook(marker_pause);
            usersidx.open_standard(0);
            const std::int32_t s = c.add ? usersidx.add(b.c_str(), 2) : usersidx.find(a.c_str());
            self.signal(s == c.slot ? 'e' : 'x');
            self.wait_go();
            if (!toolkit_test::reported.empty()) return 1;
            return dos::holds_locks(dos::fileno(usersidx.stream)) ? 2 : 0;
        });
        ASSERT_EQ(searcher.wait_signal(), '1');
        EXPECT_FALSE(node.mark_held_elsewhere(kHome)) << "refused once, nothing is marked";
        searcher.go();
        ASSERT_EQ(searcher.wait_signal(), 'T');
        EXPECT_TRUE(node.mark_held_elsewhere(kHome)) << "refused again and again, the home slot is marked";
        EXPECT_FALSE(node.mark_held_elsewhere(kHome + 1)) << "and no other slot";
        ASSERT_TRUE(node.unlock(kHome, kHome));
        searcher.go();
        EXPECT_EQ(searcher.wait_signal(), 'e') << "the search ends with its answer";
        EXPECT_FALSE(node.mark_held_elsewhere(kHome)) << "and lets go of the mark";
        searcher.go();
        EXPECT_EQ(searcher.join(), 0) << "holding nothing, with no report";
        if (HasFailure()) break;
    }
}

// However a search that held waiting marks ends (its answer found, the
// name absent, an add placed, or the wait given up with the slot still
// held), it leaves no mark and no lock behind: another open, asking of
// every mark byte and of the whole file, sees nothing held by it.
TEST_F(NameIndex, ASearchThatMarkedItsWaitLeavesNoMarkHoweverItEnds) {
    const std::string a = name_at(kHome, "a"), b = name_at(kHome, "b"), absent = name_at(kHome, "z");
    struct Case {
        const char* what;
        bool add;
        const std::string* name;
        bool node_lets_go;    // false: the node holds the slot through the whole wait
        std::int32_t answer;  // the search's answer
        std::size_t reports;  // 1: the wait given up, and told
    };
    const Case cases[] = {
        {"a find that finds its name", false, &a, true, kHome, 0},
        {"a find of a name that is not there", false, &absent, true, 0, 0},
        {"an add that places its entry", true, &b, true, kHome + 1, 0},
        {"a find that gives up", false, &a, false, 0, 1},
        {"an add that gives up", true, &b, false, 0, 1},
    };
    // Whether another open holds any waiting mark, or any byte of the file.
    auto held_elsewhere = [](int fd, off_t start, off_t length) {
        struct flock fl = test_support::lock_region(F_WRLCK, start, length);
        return ::fcntl(fd, F_OFD_GETLK, &fl) != 0 || fl.l_type != F_UNLCK;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(users_file(), table({{kHome, a, 1}}));
        NodeOpen node(users_file());
        const int watcher = ::open(users_file().c_str(), O_RDONLY | O_CLOEXEC);  // holds nothing itself
        ASSERT_TRUE(node.is_open());
        ASSERT_GE(watcher, 0);
        ASSERT_TRUE(node.lock(kHome, kHome));
        Peer searcher([&](Peer& self) {
            g_marker = &self;
            g_marker_pauses = 0;
            dos::set_delay_hook(marker_pause);
            usersidx.open_standard(0);
            const std::int32_t s = c.add ? usersidx.add(c.name->c_str(), 2) : usersidx.find(c.name->c_str());
            self.signal(s == c.answer ? 'e' : 'x');
            self.wait_go();  // its open kept while the test looks
            return toolkit_test::reported.size() == c.reports ? 0 : 1;
        });
        ASSERT_EQ(searcher.wait_signal(), '1');
        searcher.go();
        ASSERT_EQ(searcher.wait_signal(), 'T');
        EXPECT_TRUE(held_elsewhere(watcher, kIndexWaitMarks, kIndexSlots)) << "the wait is marked";
        if (c.node_lets_go) {
            ASSERT_TRUE(node.unlock(kHome, kHome));
        }
        searcher.go();
        EXPECT_EQ(searcher.wait_signal(), 'e') << "the search ends with its answer";
        EXPECT_FALSE(held_elsewhere(watcher, kIndexWaitMarks, kIndexSlots)) << "no mark is left";
        if (!c.node_lets_go) {
            ASSERT_TRUE(node.unlock(kHome, kHome));
        }
        EXPECT_FALSE(held_elsewhere(watcher, 0, 0)) << "no byte of the index is held";
        searcher.go();
        EXPECT_EQ(searcher.join(), 0) << "reported as expected";
        ::close(watcher);
        if (HasFailure()) break;
    }
}

// Slot lock calls of the index made before the first pause, and pauses.
int g_slot_locks = 0, g_slot_locks_before_pause = -1, g_first_look_pauses = 0;
int counting_slot_lock(int fd, int command, struct flock* fl) {
    if ((command == F_OFD_SETLK || command == F_SETLK) && fl->l_type != F_UNLCK &&
        fl->l_start < static_cast<off_t>(kTableBytes))
        ++g_slot_locks;
    return dos::sys::real.fcntl_lock(fd, command, fl);
}
void counting_pause(unsigned) {
    if (g_first_look_pauses++ == 0) g_slot_locks_before_pause = g_slot_locks;
}

// Another process waits for the home slot (its mark held): a new find
// lets it go first, pausing before it touches a slot, and then finds the
// name. With no mark held the find goes straight on.
TEST_F(NameIndex, ANewSearchLetsOneThatWaitsGoFirst) {
    const std::string a = name_at(kHome, "a");
    for (const bool waiting : {true, false}) {
        SCOPED_TRACE(waiting ? "another waits" : "no one waits");
        write_file(users_file(), table({{kHome, a, 1}}));
        NodeOpen node(users_file());
        ASSERT_TRUE(node.is_open());
        if (waiting) {
            ASSERT_TRUE(node.hold_mark(kHome));
        }
        Peer finder([&](Peer&) {
            g_slot_locks = 0;
            g_slot_locks_before_pause = -1;
            g_first_look_pauses = 0;
            dos::set_delay_hook(counting_pause);
            usersidx.open_standard(0);
            dos::sys::Restore restore;
            dos::sys::table.fcntl_lock = counting_slot_lock;
            if (usersidx.find(a.c_str()) != kHome || !toolkit_test::reported.empty()) return 1;
            if (!waiting) return g_first_look_pauses == 0 ? 0 : 2;
            return g_first_look_pauses == 1 && g_slot_locks_before_pause == 0 ? 0 : 3;
        });
        EXPECT_EQ(finder.join(), 0) << "1: wrong answer, 2: paused with no one waiting, 3: went first";
    }
}

// Finders, renamers and a checking peer crowd one run of slots, each in
// its own process with its own open, the checker holding the whole run
// shared again and again: every find gives the right number or, for a name
// that is not there, 0; every rename lands; and afterwards every name is
// reachable with its number, once.
TEST_F(NameIndex, EveryAnswerStaysRightAmongCrowdingPeers) {
    constexpr int kStable = 24, kRenamers = 2, kFinders = 3, kFinds = 600, kRenames = 60;
    constexpr int kRunHome = 20000, kOtherHome = 40000;
    auto stable = [](int i) { return name_at(kRunHome, "s" + std::to_string(i)); };
    auto own = [](int k) { return name_at(kRunHome, "r" + std::to_string(k)); };
    auto moved = [](int k) { return name_at(kOtherHome, "q" + std::to_string(k)); };
    const std::string absent = name_at(kRunHome, "absent");
    std::vector<Entry> entries;
    std::map<std::string, std::vector<int>> expected;
    for (int k = 0; k < kRenamers; ++k) entries.push_back({kRunHome + k, own(k), 100 + k});
    for (int i = 0; i < kStable; ++i) entries.push_back({kRunHome + kRenamers + i, stable(i), 1 + i});
    for (const Entry& e : entries) expected[e.name] = {e.number};
    write_file(users_file(), table(entries));
    const int run_slots = kRenamers + kStable + 1;

    std::vector<std::unique_ptr<Peer>> crowd;
    for (int f = 0; f < kFinders; ++f)
        crowd.push_back(std::make_unique<Peer>([&, f](Peer& self) {
            dos::set_delay_hook(nullptr);  // real pauses: a wait gives up only after the policy's minute
            usersidx.open_standard(0);
            self.signal();
            self.wait_go();
            for (int n = 0; n < kFinds; ++n) {
                if (n % 10 == 9) {
                    if (usersidx.find(absent.c_str()) != 0) return 1;
                    continue;
                }
                const int i = (n * 7 + f) % kStable;
                if (usersidx.find(stable(i).c_str()) == 0) return 2;
                if (number_in(usersidx.record) != 1 + i) return 3;
            }
            return toolkit_test::reported.empty() ? 0 : 4;
        }));
    for (int k = 0; k < kRenamers; ++k)
        crowd.push_back(std::make_unique<Peer>([&, k](Peer& self) {
            dos::set_delay_hook(nullptr);
            usersidx.open_standard(0);
            self.signal();
            self.wait_go();
            for (int n = 0; n < kRenames; ++n) {
                const std::string from = n % 2 == 0 ? own(k) : moved(k), to = n % 2 == 0 ? moved(k) : own(k);
                if (usersidx.rename(from.c_str(), to.c_str()) == 0) return 5;
                if (usersidx.find(to.c_str()) == 0 || number_in(usersidx.record) != 100 + k) return 6;
                if (usersidx.find(from.c_str()) != 0) return 7;
            }
            return toolkit_test::reported.empty() ? 0 : 4;
        }));
    const std::string path = users_file();
    Peer checker([&](Peer& self) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string bytes(static_cast<std::size_t>(run_slots) * kSlot, '\0');
        const off_t at = static_cast<off_t>(kRunHome - 1) * kSlot;
        self.signal();
        for (;;) {  // until the test ends it
            struct flock fl = test_support::lock_region(F_RDLCK, at, static_cast<off_t>(bytes.size()));
            if (::fcntl(fd, F_OFD_SETLKW, &fl) != 0) continue;
            if (::pread(fd, bytes.data(), bytes.size(), at) < 0) return 1;
            fl.l_type = F_UNLCK;
            ::fcntl(fd, F_OFD_SETLK, &fl);
            sched_yield();
        }
    });
    ASSERT_EQ(checker.wait_signal(), '!');
    for (auto& p : crowd) ASSERT_EQ(p->wait_signal(), '!');
    for (auto& p : crowd) p->go();
    for (auto& p : crowd)
        EXPECT_EQ(p->join(), 0) << "1: an absent name found, 2: a name not found, 3: a wrong number, 4: a report, "
                                   "5: a rename refused, 6: a renamed name not found, 7: the old name still found";
    ::kill(checker.pid(), SIGKILL);
    checker.join();
    EXPECT_EQ(reachable_entries(read_file(users_file())), expected);
}

// ---------------------------------------------------------------- the gap closing's locks and failures

// The index's lock calls granted and its writes, with the byte ranges
// this process held at each write.
struct IndexCall {
    char kind;  // 'L', 'U', 'W'
    long long start, end;
    std::vector<std::pair<long long, long long>> held;  // for 'W'
};
std::vector<IndexCall> g_index_calls;
std::vector<std::pair<long long, long long>> g_index_held;
int g_writes_to_pass = -1;  // writes let through before every later one fails; -1: all pass
int g_index_fd = -1;

void index_cut(long long start, long long end) {
    std::vector<std::pair<long long, long long>> kept;
    for (auto [a, b] : g_index_held) {
        if (b <= start || a >= end) kept.push_back({a, b});
        else {
            if (a < start) kept.push_back({a, start});
            if (b > end) kept.push_back({end, b});
        }
    }
    g_index_held.swap(kept);
}

int index_lock(int fd, int command, struct flock* fl) {
    const int rc = dos::sys::real.fcntl_lock(fd, command, fl);
    if (fd == g_index_fd && rc == 0 && (command == F_OFD_SETLK || command == F_SETLK)) {
        const long long start = fl->l_start, end = fl->l_start + fl->l_len;
        index_cut(start, end);
        if (fl->l_type != F_UNLCK) g_index_held.push_back({start, end});
        g_index_calls.push_back({fl->l_type == F_UNLCK ? 'U' : 'L', start, end, {}});
    }
    return rc;
}

ssize_t index_pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    if (fd == g_index_fd) {
        g_index_calls.push_back({'W', static_cast<long long>(offset), static_cast<long long>(offset + n), g_index_held});
        if (g_writes_to_pass == 0) {
            errno = EIO;
            return -1;
        }
        if (g_writes_to_pass > 0) --g_writes_to_pass;
    }
    return dos::sys::real.pwrite(fd, buffer, n, offset);
}

bool covers(const std::vector<std::pair<long long, long long>>& held, long long start, long long end) {
    for (auto [a, b] : held)
        if (a <= start && end <= b) return true;
    return false;
}

long long slot_start(int slot) { return static_cast<long long>(slot - 1) * static_cast<long long>(kSlot); }

// A run that wraps past the last slot: X at 65521, Y and Z (both of home
// 65521) at 1 and 2. Renaming X frees 65521 and moves Y and Z back under
// one lock over the run with its free slot before (65520) and after (3),
// two regions: 65520..65521 and 1..3. Both are held at every write of the
// closing, and both are let go at the end.
TEST_F(NameIndex, AGapClosingThatWrapsPastTheLastSlotHoldsAndLetsGoOfBothParts) {
    const std::string x = name_at(65521, "x"), y = name_at(65521, "y"), z = name_at(65521, "z");
    const std::string renamed = name_at(30000, "r");
    open_with({{65521, x, 1}, {1, y, 2}, {2, z, 3}});
    g_index_fd = dos::fileno(usersidx.stream);
    g_index_calls.clear();
    g_index_held.clear();
    g_writes_to_pass = -1;
    std::int32_t s;
    {
        dos::sys::Restore restore;
        dos::sys::table.fcntl_lock = index_lock;
        dos::sys::table.pwrite = index_pwrite;
        s = usersidx.rename(x.c_str(), renamed.c_str());
    }
    EXPECT_EQ(s, 30000);
    expect_table(read_file(users_file()), {{65521, y, 2}, {1, z, 3}, {30000, renamed, 1}});
    int closing_writes = 0;
    for (const IndexCall& c : g_index_calls) {
        if (c.kind != 'W' || c.start == slot_start(30000)) continue;
        ++closing_writes;
        EXPECT_TRUE(covers(c.held, slot_start(65520), slot_start(65521) + static_cast<long long>(kSlot)))
            << "the part up to the last slot, at the write of " << c.start;
        EXPECT_TRUE(covers(c.held, 0, slot_start(4))) << "the part from slot 1, at the write of " << c.start;
    }
    EXPECT_EQ(closing_writes, 3) << "Y back to 65521, Z back to 1, slot 2 freed";
    EXPECT_TRUE(g_index_held.empty()) << "every part let go";
    EXPECT_FALSE(dos::holds_locks(g_index_fd));
    expect_no_reports();
}

// The same wrapping run, with a node holding slot 3 at the moment the gap
// closing tries the span's part from slot 1: refused there, the closing
// lets go of the part up to the last slot before its pause, so that it
// never pauses holding a lock; the node lets go, and the closing is made.
test_support::Peer* g_closer = nullptr;
bool g_second_part_tried = false;
int second_part_lock(int fd, int command, struct flock* fl) {
    if (fd == g_index_fd && !g_second_part_tried && fl->l_type == F_WRLCK && fl->l_start == 0 &&
        fl->l_len == static_cast<off_t>(3 * kSlot)) {
        g_second_part_tried = true;
        g_closer->signal('2');  // the node takes slot 3 now
        g_closer->wait_go();
    }
    return dos::sys::real.fcntl_lock(fd, command, fl);
}
void closer_pause(unsigned) {
    g_closer->signal('p');  // the node looks at what is held, then lets go
    g_closer->wait_go();
}

TEST_F(NameIndex, AWrappingGapClosingRefusedAtItsSecondPartPausesHoldingNothing) {
    const std::string x = name_at(65521, "x"), y = name_at(65521, "y"), z = name_at(65521, "z");
    const std::string renamed = name_at(30000, "r");
    write_file(users_file(), table({{65521, x, 1}, {1, y, 2}, {2, z, 3}}));
    NodeOpen node(users_file());
    ASSERT_TRUE(node.is_open());
    Peer renamer([&](Peer& self) {
        g_closer = &self;
        usersidx.open_standard(0);
        g_index_fd = dos::fileno(usersidx.stream);
        dos::set_delay_hook(closer_pause);
        dos::sys::Restore restore;
        dos::sys::table.fcntl_lock = second_part_lock;
        const std::int32_t s = usersidx.rename(x.c_str(), renamed.c_str());
        self.signal(s == 30000 ? 'r' : 'x');
        if (!toolkit_test::reported.empty()) return 1;
        return dos::holds_locks(g_index_fd) ? 2 : 0;
    });
    ASSERT_EQ(renamer.wait_signal(), '2') << "the closing tries the part from slot 1";
    ASSERT_TRUE(node.lock(3, 3));
    renamer.go();
    ASSERT_EQ(renamer.wait_signal(), 'p') << "refused, it pauses";
    EXPECT_FALSE(node.locked_elsewhere(65520)) << "the part up to the last slot held through the pause";
    EXPECT_FALSE(node.locked_elsewhere(65521)) << "the part up to the last slot held through the pause";
    ASSERT_TRUE(node.unlock(3, 3));
    renamer.go();
    EXPECT_EQ(renamer.wait_signal(), 'r') << "the rename is made once the node lets go";
    EXPECT_EQ(renamer.join(), 0) << "with no report, holding nothing";
    expect_table(read_file(users_file()), {{65521, y, 2}, {1, z, 3}, {30000, renamed, 1}});
}

// A node removes the old entry of a rename between the rename's add of the
// new one and its removal of the old: the node's removal stands, and the
// rename takes its new entry back and gives 0. Neither name is left.
test_support::Peer* g_adder = nullptr;
long long g_pause_after_write_at = -1;
ssize_t pause_after_write(int fd, const void* buffer, size_t n, off_t offset) {
    const ssize_t written = dos::sys::real.pwrite(fd, buffer, n, offset);
    if (fd == g_index_fd && offset == g_pause_after_write_at) {
        g_pause_after_write_at = -1;
        g_adder->signal('a');
        g_adder->wait_go();
    }
    return written;
}

TEST_F(NameIndex, ARenameWhoseOldEntryANodeRemovedMeanwhileTakesItsNewOneBack) {
    const std::string a = name_at(kHome, "a"), renamed = name_at(40000, "r");
    write_file(users_file(), table({{kHome, a, 1}}));
    NodeOpen node(users_file());
    ASSERT_TRUE(node.is_open());
    Peer renamer([&](Peer& self) {
        g_adder = &self;
        usersidx.open_standard(0);
        g_index_fd = dos::fileno(usersidx.stream);
        g_pause_after_write_at = slot_start(40000);
        dos::sys::Restore restore;
        dos::sys::table.pwrite = pause_after_write;
        const std::int32_t s = usersidx.rename(a.c_str(), renamed.c_str());
        self.signal(s == 0 ? '0' : 'x');
        return toolkit_test::reported.empty() ? 0 : 1;
    });
    ASSERT_EQ(renamer.wait_signal(), 'a') << "the rename has added the new entry";
    ASSERT_TRUE(node.lock(kHome - 1, kHome + 1, true));
    ASSERT_TRUE(node.write_slot(kHome, slot_bytes("", 0)));
    ASSERT_TRUE(node.unlock(kHome - 1, kHome + 1));
    renamer.go();
    EXPECT_EQ(renamer.wait_signal(), '0') << "the rename gives 0";
    EXPECT_EQ(renamer.join(), 0);
    expect_table(read_file(users_file()), {});
}

// A failure of the index is reported once, with the index's path named
// to the handler (datafile_error_path), so that the host's reason is
// printed beside it: a read of a slot that fails; a write of a new entry,
// and a write of the gap closing, that fail under their lock, each given
// up after it was made once more, not tried again over a slot it may have
// half written.
std::vector<std::string> g_error_paths;
void record_with_path(const char* format, ...) {
    g_error_paths.push_back(datafile_error_path != nullptr ? datafile_error_path : "(none)");
    std::va_list args;
    va_start(args, format);
    toolkit_test::reported.push_back(test_support::message_text(format, args));
    va_end(args);
}

int g_index_reads = 0;  // reads of the index that failed
ssize_t failing_index_pread(int fd, void* buffer, size_t n, off_t offset) {
    if (fd == g_index_fd) {
        ++g_index_reads;
        errno = EIO;
        return -1;
    }
    return dos::sys::real.pread(fd, buffer, n, offset);
}

TEST_F(NameIndex, AFailureIsReportedOnceWithTheIndexNamed) {
    enum class fault { slot_read, entry_write, closing_write };
    const std::string a = name_at(kHome, "a"), b = name_at(kHome, "b"), renamed = name_at(40000, "r");
    for (const fault f : {fault::slot_read, fault::entry_write, fault::closing_write}) {
        SCOPED_TRACE(f == fault::slot_read ? "a slot read" : f == fault::entry_write ? "a new entry's write" : "a write of the gap closing");
        open_with({{kHome, a, 1}, {kHome + 1, b, 2}});
        g_index_fd = dos::fileno(usersidx.stream);
        g_index_calls.clear();
        g_index_held.clear();
        g_error_paths.clear();
        g_index_reads = 0;
        toolkit_test::reported.clear();
        datafile_error = record_with_path;
        g_writes_to_pass = f == fault::closing_write ? 1 : 0;  // the new entry's write, or none
        std::int32_t s;
        {
            dos::sys::Restore restore;
            dos::sys::table.fcntl_lock = index_lock;
            if (f == fault::slot_read) dos::sys::table.pread = failing_index_pread;
            else dos::sys::table.pwrite = index_pwrite;
            s = f == fault::slot_read     ? usersidx.find(b.c_str())
                : f == fault::entry_write ? usersidx.add(renamed.c_str(), 9)
                                          : usersidx.rename(a.c_str(), renamed.c_str());
        }
        EXPECT_EQ(s, 0);
        const char* expected = f == fault::slot_read ? "Unable to read: " : "Unable to write: ";
        ASSERT_EQ(toolkit_test::reported.size(), 1u);
        EXPECT_EQ(toolkit_test::reported[0], expected + std::string(usersidx.path));
        EXPECT_EQ(g_error_paths, std::vector<std::string>{usersidx.path});
        // A pass whose read failed is made again as a record transfer is
        // tried again: each a read of the home slot, and no more.
        if (f == fault::slot_read) {
            EXPECT_EQ(g_index_reads, kTransferAttempts) << "passes over a failing read";
        }
        if (f != fault::slot_read) {
            int failed_writes = 0;
            for (const IndexCall& c : g_index_calls)
                if (c.kind == 'W' && (f == fault::entry_write || c.start != slot_start(40000))) ++failed_writes;
            EXPECT_EQ(failed_writes, 2) << "the write, made once more, then given up";
        }
        EXPECT_TRUE(g_index_held.empty());
        usersidx.close();
        if (HasFailure()) break;
    }
}

// A table with two free slots, 100 and 200: every other slot holds an
// entry of its own home, but for X (home 50) at 50, Y (home 50) at 51 and
// Z (home 51) at 52. Renaming X adds the new name at 200, leaving 100 the
// only free slot; X's run then reaches it both ways, and the gap closing
// spans the whole table from it: Y moves back to 50, Z to 51, 52 is freed.
TEST_F(NameIndex, ARenameInATableWithOneFreeSlotLeftClosesTheGap) {
    const std::string x = name_at(50, "x"), y = name_at(50, "y"), z = name_at(51, "z");
    const std::string renamed = name_at(150, "r");
    std::vector<Entry> entries = {{50, x, 1}, {51, y, 2}, {52, z, 3}};
    std::vector<Entry> expected = {{50, y, 2}, {51, z, 3}, {200, renamed, 1}};
    for (int slot = 1; slot <= 65521; ++slot) {
        if (slot == 100 || slot == 200 || (slot >= 50 && slot <= 52)) continue;
        const Entry own = {slot, "f" + std::to_string(slot), 4};
        entries.push_back(own);
        expected.push_back(own);
    }
    // A filler's home is its own slot: its name is found from there.
    for (Entry& e : entries)
        if (e.name[0] == 'f') e.name = name_at(e.slot, "f");
    for (Entry& e : expected)
        if (e.name[0] == 'f') e.name = name_at(e.slot, "f");
    open_with(entries);
    EXPECT_EQ(usersidx.rename(x.c_str(), renamed.c_str()), 200);
    expect_table(read_file(users_file()), expected);
    usersidx.open_standard(0);
    EXPECT_EQ(usersidx.find(y.c_str()), 50);
    EXPECT_EQ(usersidx.find(z.c_str()), 51);
    EXPECT_EQ(usersidx.find(x.c_str()), 0);
    EXPECT_FALSE(dos::holds_locks(dos::fileno(usersidx.stream)));
    expect_no_reports();
}

}  // namespace
