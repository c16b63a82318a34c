// kx_board run as a sysop runs it, over boards made byte by byte for each
// case; nodes are second processes with their own opens of the files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <kxboard/board/hostfiles.h>
#include <kxboard/board/name_index.h>
#include "tests/kx_board/fixture.h"

using namespace kxboard;

namespace tool_test {
namespace {

// ---------------------------------------------------------------- the files

std::string user(const std::string& name, std::int16_t level = 10, std::uint32_t counter = 0) {
    std::string record = user_record(name);
    record[408] = static_cast<char>(level & 0xFF);
    record[409] = static_cast<char>((level >> 8) & 0xFF);
    for (int i = 0; i < 4; ++i) record[448 + i] = static_cast<char>((counter >> (8 * i)) & 0xFF);
    return record;
}

// The home slot of a name, worked out here as the index's hash is defined:
// a..z upper-cased, the bytes a number in base 256, mod 65521, plus 1.
std::size_t home_of(const std::string& name) {
    // Reducing after each byte keeps h below 65521, so the product cannot overflow however long
    // the name is. "Ann" is folded to 65, 78, 78 and gives 65, then 16718, then 21021, so its home
    // is slot 21022.
    std::size_t h = 0;
    for (const char c : name) {
        // Names may hold bytes above 0x7F, which a signed char would make negative and so spoil
        // the sum.
        unsigned char b = static_cast<unsigned char>(c);
        if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 'a' + 'A');
        h = (h * 256 + b) % kSlots;
    }
    return h + 1;
}

// A USERS.IDX or ALIAS.IDX image, held as the bytes of the file. Slot 1 lies at offset 0; an entry
// has its name at byte 0 and its user number at bytes 61 and 62, low byte first. Slot arguments
// must be 1 to 65521, as home_of returns them.
struct Slots {
    std::string bytes = std::string(kSlots * kSlotSize, '\0');
    void put(std::size_t slot, const std::string& name, std::uint16_t number) {
        // All 65 bytes are replaced, so nothing of a longer name that stood in the slot before is
        // left behind the new one.
        std::string entry(kSlotSize, '\0');
        entry.replace(0, name.size(), name);
        entry[61] = static_cast<char>(number & 0xFF);
        entry[62] = static_cast<char>(number >> 8);
        bytes.replace((slot - 1) * kSlotSize, kSlotSize, entry);
    }
    // Makes the slot free by zeroing it. A search along a run ends at a free slot, so clearing one
    // inside a run also hides the entries behind it.
    void clear(std::size_t slot) { bytes.replace((slot - 1) * kSlotSize, kSlotSize, std::string(kSlotSize, '\0')); }
    std::uint16_t number_at(std::size_t slot) const {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + (slot - 1) * kSlotSize);
        return static_cast<std::uint16_t>(p[61] | (p[62] << 8));
    }
};

// "Ann" and "Bn?" share a home slot (65536 is 15 mod 65521: one more in
// the first of three bytes is fifteen less in the last), so Bn? sits in
// the slot after it.
const std::vector<std::string> kNames = {"Ann", "Bn?", "Carol", "Dave", "Eve"};

// Everything write_board needs for one board. A test changes these fields before the files exist,
// so it can describe states the tool itself would not write, such as a truncated index.
struct BoardFiles {
    std::vector<std::string> users;
    Slots index;
    std::string alias;  // empty: no ALIAS.IDX
    std::string whoson = std::string(2 * kNodeSize, '\0');
    std::string users_tail;  // bytes after the last whole user record
    // Only this many bytes of the index reach the disk; a value that is no multiple of 65 leaves a
    // partial slot at the end.
    std::size_t index_length = kSlots * kSlotSize;
};

// Five users, numbered 1 to 5 in the order of kNames, with levels 10 to 14 and an index that finds
// each of them. Other tests rely on these numbers, for instance Carol as user 3 and Dave as user
// 4.
BoardFiles sound_board() {
    BoardFiles files;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        files.users.push_back(user(kNames[i], static_cast<std::int16_t>(10 + i)));
        std::size_t slot = home_of(kNames[i]);
        // Ann already holds slot 21022, the home of both names, so Bn? goes to 21023. Put at its
        // own home it would overwrite Ann.
        if (kNames[i] == "Bn?") slot = home_of("Ann") + 1;
        files.index.put(slot, kNames[i], static_cast<std::uint16_t>(i + 1));
    }
    return files;
}

void write_board(Board& board, const BoardFiles& files) {
    std::string base;
    for (const std::string& record : files.users) base += record;
    write_file(board.users_path(), base + files.users_tail);
    write_file(mwork(board, "USERS.IDX"), files.index.bytes.substr(0, files.index_length));
    if (!files.alias.empty()) write_file(mwork(board, "ALIAS.IDX"), files.alias);
    write_file(mwork(board, "WHOSON.DAT"), files.whoson);
}

// The names in a directory, but . and ..
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return {"(cannot be listed)"};
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

// The kinds of problem a JSON report names, each as often as it is named.
std::multiset<std::string> kinds(const std::string& json) {
    std::multiset<std::string> found;
    // The match needs exactly one space after the colon, as the tool prints it. With other spacing
    // no kind would be found and a damaged board would look clean to the caller.
    const std::string key = "\"kind\": \"";
    for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at + 1)) {
        const std::size_t start = at + key.size();
        found.insert(json.substr(start, json.find('"', start) - start));
    }
    return found;
}

// Counts newlines, so a last line without one is not counted.
std::size_t lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Each user's name looked up in the index through the library, as a node
// looks it up: the users it does not find at their own number.
std::vector<std::string> not_findable(const Board& board, const std::vector<std::string>& names) {
    // Names must come in the order of the user base, since the name at position i is expected at
    // number i + 1. The record is looked at only after a successful find; a result of 0 means the
    // name is absent.
    USERS_IDX index;
    index.open((board.dos() + "\\MWORK\\USERS.IDX").c_str());
    std::vector<std::string> wrong;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (index.find(names[i].c_str()) == 0 || index.record.number.get() != i + 1) wrong.push_back(names[i]);
    index.close();
    return wrong;
}

// ---------------------------------------------------------------- check, then rebuild-index

struct Damage {
    const char* what;
    void (*damage)(BoardFiles&);
    // Before the rebuild these are a minimum, as one damage may cause further reports. Where the
    // rebuild does not mend the damage, the report after it must name exactly these.
    std::vector<std::string> found;  // kinds check must name
    bool mended;                     // by rebuild-index: check is then clean
};

// Dave entered as 5 gives two kinds: the name leads to the wrong number, and record 5 holds Eve.
// Clearing Ann's slot gives three: Ann is gone, and Bn? in the next slot is both unreachable and
// not found. "ANN" clashes with "Ann" because names are compared without regard to case.
const std::vector<Damage> kDamages = {
    {"an entry missing", [](BoardFiles& f) { f.index.clear(home_of("Carol")); }, {"not_found"}, true},
    {"an entry at another number", [](BoardFiles& f) { f.index.put(home_of("Dave"), "Dave", 5); },
     {"found_elsewhere", "wrong_record"}, true},
    {"an entry whose record holds another name", [](BoardFiles& f) { f.index.put(home_of("Eve"), "Zed", 5); },
     {"wrong_record", "not_found"}, true},
    {"an entry past the user base", [](BoardFiles& f) { f.index.put(home_of("Carol"), "Carol", 40); },
     {"past_user_base", "found_elsewhere"}, true},
    {"an entry behind a free slot of its run", [](BoardFiles& f) { f.index.clear(home_of("Ann")); },
     {"unreachable", "not_found", "not_found"}, true},
    {"an index cut inside a slot",
     [](BoardFiles& f) {
         // The cut comes after the last entry in use; the + 1 also covers Bn?, which sits one past
         // its home. All names stay in the file, and the 10 extra bytes are the start of a slot
         // that is not whole.
         std::size_t last = 0;
         for (const std::string& name : kNames) last = std::max(last, home_of(name) + 1);
         f.index_length = last * kSlotSize + 10;
     },
     {"partial_record"}, true},
    {"two users of one name", [](BoardFiles& f) { f.users.push_back(user("ANN", 30)); }, {"duplicate_name"}, false},
    {"an alias past the user base",
     [](BoardFiles& f) {
         Slots alias;
         // User 9 does not exist on a board of five. The entry stays after the rebuild, which
         // writes USERS.IDX and leaves ALIAS.IDX as it was.
         alias.put(home_of("Al"), "Al", 9);
         f.alias = alias.bytes;
     },
     {"past_user_base"}, false},
    {"a who's-on index outside its ring",
     [](BoardFiles& f) {
         // Node 2's record starts at byte 4096. The ring has 1024 places, numbered 0 to 1023, so
         // 1500, stored as DC 05, points outside it.
         f.whoson[kNodeSize + 1089] = static_cast<char>(1500 & 0xFF);
         f.whoson[kNodeSize + 1090] = static_cast<char>(1500 >> 8);
     },
     {"outside_ring"}, false},
    {"a user base cut inside a record", [](BoardFiles& f) { f.users_tail = std::string(100, 'x'); },
     {"partial_record"}, false},
};

TEST(Check, TheSoundBoardIsClean) {
    Board board;
    write_board(board, sound_board());
    const ToolRun run = kx_board(board, {"check"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "No problems found in 5 users.\n");
    EXPECT_TRUE(not_findable(board, kNames).empty());
}

TEST(Check, FindsEachDamageAndRebuildIndexMendsTheIndex) {
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.what);
        Board board;
        BoardFiles files = sound_board();
        d.damage(files);
        write_board(board, files);
        const std::string damaged_index = read_file(mwork(board, "USERS.IDX"));
        const std::string alias_before = files.alias;

        const ToolRun json = kx_board(board, {"check", "--json"});
        EXPECT_EQ(json.status, 1) << json.out << json.err;
        const std::multiset<std::string> found = kinds(json.out);
        for (const std::string& kind : d.found) {
            const auto wanted = static_cast<std::size_t>(std::count(d.found.begin(), d.found.end(), kind));
            EXPECT_GE(found.count(kind), wanted) << kind << "\n" << json.out;
        }
        // The same problems, one line each, and a line that counts them.
        const ToolRun text = kx_board(board, {"check"});
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(lines(text.out), found.size() + 1) << text.out;

        const ToolRun rebuilt = kx_board(board, {"rebuild-index"});
        ASSERT_EQ(rebuilt.status, 0) << rebuilt.out << rebuilt.err;
        // An index that was the table already is left alone, and so is
        // the backup; any other is kept byte for byte.
        const std::string rebuilt_index = read_file(mwork(board, "USERS.IDX"));
        if (rebuilt_index == damaged_index) EXPECT_FALSE(exists(mwork(board, "USERSIDX.BAK")));
        else EXPECT_TRUE(read_file(mwork(board, "USERSIDX.BAK")) == damaged_index);
        EXPECT_EQ(rebuilt_index.size(), kSlots * kSlotSize);
        EXPECT_TRUE(not_findable(board, kNames).empty());
        if (!files.alias.empty()) {
            EXPECT_EQ(read_file(mwork(board, "ALIAS.IDX")), alias_before);
        }

        const ToolRun after = kx_board(board, {"check", "--json"});
        if (d.mended) {
            EXPECT_EQ(after.status, 0) << after.out;
            EXPECT_TRUE(kinds(after.out).empty()) << after.out;
        } else {
            EXPECT_EQ(after.status, 1) << after.out;
            EXPECT_EQ(kinds(after.out), std::multiset<std::string>(d.found.begin(), d.found.end())) << after.out;
        }
    }
}

// Each limit check holds to, met on both sides: the table's last slot, the
// longest name USERS.IDX holds, the first and last user an alias may name,
// and the ring's last slot. "Okzo" and "Pkko" share the last slot, 65521,
// as their home; "Okzn" and "Pkkn" share slot 65520.
struct Edge {
    const char* what;
    void (*change)(BoardFiles&);
    std::vector<std::string> found;  // the kinds check names, all of them
    std::string line;                // a line the text report holds, when it finds any
};

const std::string kLongestName = "Lancelot of the Lake, Knight of the Round Table, Joyous Gard";

void set_whoson(BoardFiles& f, std::size_t node, std::size_t offset, std::uint16_t value) {
    f.whoson[(node - 1) * kNodeSize + offset] = static_cast<char>(value & 0xFF);
    f.whoson[(node - 1) * kNodeSize + offset + 1] = static_cast<char>(value >> 8);
}

void add_user(BoardFiles& f, const std::string& name, std::size_t slot) {
    f.users.push_back(user(name));
    f.index.put(slot, name, static_cast<std::uint16_t>(f.users.size()));
}

const std::vector<Edge> kEdges = {
    {"a user homed at the last slot, in it", [](BoardFiles& f) { add_user(f, "Okzo", kSlots); }, {}, ""},
    {"a user homed at the last slot, wrapped round to the first",
     [](BoardFiles& f) {
         add_user(f, "Okzo", kSlots);
         add_user(f, "Pkko", 1);
     },
     {}, ""},
    {"a user homed before the last slot, run on into it",
     [](BoardFiles& f) {
         add_user(f, "Okzn", kSlots - 1);
         add_user(f, "Pkkn", kSlots);
     },
     {}, ""},
    {"a name as long as USERS.IDX holds", [](BoardFiles& f) { add_user(f, kLongestName, home_of(kLongestName)); }, {},
     ""},
    {"a name one longer than USERS.IDX holds", [](BoardFiles& f) { f.users.push_back(user(kLongestName + "e")); },
     {"name_too_long"},
     "USERS.DAT user 6 \"" + kLongestName + "e\": longer than USERS.IDX holds (60 characters)\n"},
    {"an alias of the last user",
     [](BoardFiles& f) {
         Slots alias;
         alias.put(home_of("Al"), "Al", 5);
         f.alias = alias.bytes;
     },
     {}, ""},
    {"an alias of user 0",
     [](BoardFiles& f) {
         Slots alias;
         alias.put(home_of("Al"), "Al", 0);
         f.alias = alias.bytes;
     },
     {"past_user_base"}, "ALIAS.IDX slot 16717 \"Al\": user 0 lies past the user base of 5\n"},
    {"put and take at the ring's last slot",
     [](BoardFiles& f) {
         set_whoson(f, 1, 1089, 1023);
         set_whoson(f, 2, 1091, 1023);
     },
     {}, ""},
    {"a put index of the ring's size", [](BoardFiles& f) { set_whoson(f, 2, 1089, 1024); }, {"outside_ring"},
     "WHOSON.DAT node 2: put index 1024 lies outside the ring of 1024 slots\n"},
    {"a take index of the ring's size", [](BoardFiles& f) { set_whoson(f, 1, 1091, 1024); }, {"outside_ring"},
     "WHOSON.DAT node 1: take index 1024 lies outside the ring of 1024 slots\n"},
};

std::string name_of(const std::string& record) { return record.substr(0, record.find('\0')); }

// A board file that is a FIFO (a node's or an intruder's) is refused by
// every command at its open, naming it, and never waited on: a blocking
// open or read of it would hang the command for good.
TEST(SpecialFiles, AFifoForAUserBaseIsRefusedByEveryCommand) {
    const struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"check"}, 3}, {{"check", "--json"}, 3}, {{"users"}, 1}, {{"users", "--csv"}, 1},
        {{"export"}, 1}, {{"rebuild-index", "--dry-run"}, 1}, {{"rebuild-index"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Board board;
        write_board(board, sound_board());
        ASSERT_EQ(::unlink(board.users_path().c_str()), 0);
        ASSERT_EQ(::mkfifo(board.users_path().c_str(), 0600), 0);
        const ToolRun run = kx_board(board, c.args);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(board.users_path() + " (a FIFO, not a regular file)"), std::string::npos)
            << run.out << run.err;
        struct stat st;
        ASSERT_EQ(::lstat(board.users_path().c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "left as it was";
    }
}

TEST(Check, HoldsToEachLimitOnBothSides) {
    ASSERT_EQ(home_of("Okzo"), kSlots);
    ASSERT_EQ(home_of("Pkko"), kSlots);
    ASSERT_EQ(home_of("Okzn"), kSlots - 1);
    ASSERT_EQ(home_of("Pkkn"), kSlots - 1);
    ASSERT_EQ(kLongestName.size(), 60u);
    for (const Edge& e : kEdges) {
        SCOPED_TRACE(e.what);
        Board board;
        BoardFiles files = sound_board();
        e.change(files);
        write_board(board, files);

        const ToolRun json = kx_board(board, {"check", "--json"});
        EXPECT_EQ(json.status, e.found.empty() ? 0 : 1) << json.out << json.err;
        EXPECT_EQ(kinds(json.out), std::multiset<std::string>(e.found.begin(), e.found.end())) << json.out;
        const ToolRun text = kx_board(board, {"check"});
        if (e.found.empty()) {
            EXPECT_EQ(text.out, "No problems found in " + std::to_string(files.users.size()) + " users.\n");
            // The index a clean check passes is one a node finds each user in.
            std::vector<std::string> names;
            for (const std::string& record : files.users) names.push_back(name_of(record));
            EXPECT_TRUE(not_findable(board, names).empty());
        } else {
            EXPECT_NE(text.out.find(e.line), std::string::npos) << text.out;
        }
    }
}

// Both later users must be reported against user 3, not user 7 against user 6: the holder of the
// name is the first one in the user base, whatever the case of its letters.
TEST(RebuildIndex, TheFirstOfTwoUsersOfOneNameKeepsItAndTheRestAreListed) {
    Board board;
    BoardFiles files = sound_board();
    files.users.push_back(user("carol", 1));
    files.users.push_back(user("CAROL", 2));
    write_board(board, files);
    const ToolRun run = kx_board(board, {"rebuild-index"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("user 6 \"carol\": the name of user 3 as well; the index keeps user 3\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("user 7 \"CAROL\": the name of user 3 as well; the index keeps user 3\n"), std::string::npos);
    USERS_IDX index;
    index.open((board.dos() + "\\MWORK\\USERS.IDX").c_str());
    ASSERT_NE(index.find("Carol"), 0);
    EXPECT_EQ(index.record.number.get(), 3);
}

TEST(RebuildIndex, DryRunListsWhatWouldChangeAndWritesNothing) {
    Board board;
    BoardFiles files = sound_board();
    files.index.put(home_of("Dave"), "Dave", 5);
    write_board(board, files);
    const std::string before = read_file(mwork(board, "USERS.IDX"));
    const ToolRun run = kx_board(board, {"rebuild-index", "--dry-run"});
    EXPECT_EQ(run.status, 0) << run.err;
    // One wrong number means one slot changes. The line shows the entry as it stands and as it
    // would become, and the count of 5 names covers the whole table, not just the changed part.
    EXPECT_EQ(run.out, "slot " + std::to_string(home_of("Dave")) +
                           ": \"Dave\" (user 5) -> \"Dave\" (user 4)\n"
                           "Would write 5 names into USERS.IDX: 1 slot changes; nothing was written.\n");
    EXPECT_EQ(read_file(mwork(board, "USERS.IDX")), before);
    EXPECT_FALSE(exists(mwork(board, "USERSIDX.BAK")));
}

// ---------------------------------------------------------------- beside a node

// Names of four bytes that all share one home slot, so that they fill one
// long run: 15 * c2 + 256 * c3 + c4 is the same for each (65536 is 15 mod
// 65521); the first byte sets the run's place (3840 slots a step).
std::vector<std::string> one_run_names(char first) {
    std::vector<std::string> names;
    for (int c2 = 0x21; c2 <= 0xFF; ++c2) {
        // Since c2 adds 15 * c2 to the hash, the last two bytes together give up as much. For c2 =
        // 0x21 the rest is 45056 - 495 = 44561, so c3 is 174 and c4 is 17; for 0xFF they are 161
        // and 15.
        const int rest = 0xB000 - 15 * c2;
        const int c3 = rest / 256, c4 = rest % 256;
        // A zero byte would end the name early, and a lower-case letter would be folded and change
        // the hash. c3 needs no test, as it stays between 161 and 174.
        if (c4 == 0 || (c4 >= 'a' && c4 <= 'z') || (c2 >= 'a' && c2 <= 'z')) continue;
        names.push_back(std::string(1, first) + static_cast<char>(c2) + static_cast<char>(c3) + static_cast<char>(c4));
    }
    return names;
}

// The table add() makes of names taken last to first: every name findable,
// few where a rebuild puts them.
std::vector<USERSINDEX> reversed_table(const std::vector<std::string>& names) {
    std::vector<index_name> entries;
    // Only the order is reversed; each entry keeps its true number, i + 1. The entries point into
    // names, which must therefore outlive the call that builds the table.
    for (std::size_t i = names.size(); i-- > 0;)
        entries.push_back({names[i].c_str(), static_cast<std::uint16_t>(i + 1)});
    std::vector<USERSINDEX> table(kSlots);
    build_index_table(entries.data(), static_cast<std::int32_t>(entries.size()), table.data());
    return table;
}

TEST(RebuildIndex, ANodeLookingNamesUpMeanwhileFindsEachAtItsNumber) {
    Board board;
    // One long run, taken in the other order: a table written slot by slot
    // would lose names of the run from a node's search for a while.
    const std::vector<std::string> names = one_run_names('R');
    // The test means something only if the names compete for the same slots, so this is settled
    // before any process starts.
    for (const std::string& name : names) ASSERT_EQ(home_of(name), home_of(names[0]));
    BoardFiles files;
    for (const std::string& name : names) files.users.push_back(user(name));
    write_board(board, files);
    const std::vector<USERSINDEX> reversed = reversed_table(names);
    // Replaces the empty index that write_board put there. The table is written as raw memory, so
    // a USERSINDEX must be exactly 65 bytes.
    write_file(mwork(board, "USERS.IDX"), std::string(reinterpret_cast<const char*>(reversed.data()), kSlots * kSlotSize));
    ASSERT_TRUE(not_findable(board, names).empty());
    const std::string index_dos = board.dos() + "\\MWORK\\USERS.IDX";
    const std::string stop = board.file("stop");

    // The node searches without pause between passes until the stop file appears, counting each
    // failed lookup instead of ending at the first. It returns 1 for failed lookups and 2 if the
    // final table is not the rebuilt one.
    Peer node([&](Peer& self) {
        USERS_IDX index;
        index.open(index_dos.c_str());
        long wrong = 0;
        for (long pass = 0; !exists(stop); ++pass) {
            for (std::size_t i = 0; i < names.size(); ++i) {
                const std::int32_t slot = index.find(names[i].c_str());
                if (slot == 0 || index.record.number.get() != i + 1) {
                    ++wrong;
                    std::fprintf(stderr, "node: %s %s\n", names[i].c_str(), slot == 0 ? "absent" : "at a wrong number");
                }
                // A node looks a name up when a caller logs in, not back to
                // back: the rebuild's lock over the whole index must find
                // a moment between two searches. (A pace, not a wait for
                // anything: no result depends on it.)
                ::usleep(200);
            }
            // Sent after one full pass, so the rebuilds start only when the node has its index
            // open and is searching.
            if (pass == 0) self.signal('L');
        }
        // Its open of the index, made before the rebuilds, sees the table
        // they wrote: the first user first in the run, where the other
        // order had the last.
        if (index.find(names[0].c_str()) != static_cast<std::int32_t>(home_of(names[0]))) return 2;
        return wrong == 0 ? 0 : 1;
    });
    // The node stops however the test leaves, also on a failed assertion.
    struct StopNode {
        std::string path;
        ~StopNode() {
            if (!exists(path)) write_file(path, "");
        }
    } stop_node{stop};
    ASSERT_EQ(node.wait_signal(), 'L');
    // The first round starts from the table written above; each later one restores the reversed
    // order first, since a second rebuild in a row would find nothing to change. The last step is
    // a rebuild, which the node's final check depends on.
    for (int round = 0; round < 6; ++round) {
        if (round > 0) {  // the other order again, written as the library writes a whole table
            USERS_IDX index;
            index.open(index_dos.c_str());
            ASSERT_TRUE(rewrite_index(index, reversed.data()));
        }
        const ToolRun run = kx_board(board, {"rebuild-index"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        // A rebuild that changed no slot would put the node's searches to no test.
        EXPECT_EQ(run.out.find(": 0 slots changed"), std::string::npos) << run.out;
    }
    write_file(stop, "");
    EXPECT_EQ(node.join(), 0);
    EXPECT_TRUE(not_findable(board, names).empty());
}

// ---------------------------------------------------------------- what a check could not read

// A board of n users named "Caller NNNN", every one in the index at their
// own number, as rebuild-index would write it.
BoardFiles board_of(std::size_t n, std::vector<std::string>& names) {
    BoardFiles files;
    std::vector<index_name> entries;
    names.clear();
    for (std::size_t i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Caller %04zu", i + 1);
        names.push_back(name);
        files.users.push_back(user(name, 10));
    }
    for (std::size_t i = 0; i < n; ++i) entries.push_back({names[i].c_str(), static_cast<std::uint16_t>(i + 1)});
    std::vector<USERSINDEX> table(kSlots);
    build_index_table(entries.data(), static_cast<std::int32_t>(entries.size()), table.data());
    files.index.bytes.assign(reinterpret_cast<const char*>(table.data()), kSlots * kSlotSize);
    return files;
}

// A node holds user 3's record throughout the check, which waits for it
// and is stopped while it waits: the check reports nothing it did not
// see (the old one listed every user as a problem), says what it could
// not read, and ends with the status of a check that could not check,
// also in JSON. The library's own tests hold a record past every try of
// the retry policy; a stop while waiting leaves the same part unread.
TEST(Check, ARecordItCouldNotReadInventsNoProblem) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json);
        Board board;
        std::vector<std::string> names;
        write_board(board, board_of(5, names));
        Peer node = node_holding(board.users_path(), 3, F_WRLCK);
        ASSERT_EQ(node.wait_signal(), 'L');
        RunOptions options;
        options.args = {"check", board.file("bbs")};
        if (json) options.args.push_back("--json");
        ToolProcess check(board.root(), options);
        const bool waiting = check.wait_until([](const ToolRun& so_far) {
            return so_far.err.find("Waiting: record 3 of " ) != std::string::npos;
        });
        check.signal(SIGTERM);
        const ToolRun run = check.finish();
        node.go();
        EXPECT_EQ(node.join(), 0);
        ASSERT_TRUE(waiting) << run.err;
        EXPECT_EQ(run.status, 3) << run.out << run.err;
        EXPECT_EQ(run.err.find("Waiting: record 3 of " + board.users_path() + " ("), run.err.find("Waiting: "))
            << run.err;
        EXPECT_NE(run.err.find("Stopped while waiting for record 3 of "), std::string::npos) << run.err;
        if (json) {
            EXPECT_NE(run.out.find("\"complete\": false, \"reason\": \"could not read records 3 to 5 of "),
                      std::string::npos) << run.out;
            EXPECT_TRUE(kinds(run.out).empty()) << run.out;
            EXPECT_EQ(run.out.back(), '\n');
            const std::string ending = "], \"holders\": {\"known\": false, \"why\": \"the check was stopped\"}}\n";
            EXPECT_EQ(run.out.substr(run.out.size() - ending.size()), ending) << run.out;
        } else {
            EXPECT_EQ(run.out, "Could not read records 3 to 5 of " + board.users_path() + " (" + board.dos_upper() +
                                   "\\MWORK\\USERS.DAT): the scan was stopped\n"
                                   "The check is incomplete: 0 problems found in what could be read.\n");
        }
    }
}

// A node that always holds one record of the user base or another, moving
// from record to record, leaves no moment when the whole file is free: a
// check or a listing that took one lock over all of it never got it. Read
// a block at a time, each held record waited for on its own, they finish.
TEST(Check, AndUsersFinishBesideANodeThatAlwaysHoldsARecord) {
    Board board;
    std::vector<std::string> names;
    write_board(board, board_of(600, names));
    const std::string users_path = board.users_path(), stop = board.file("stop");
    Peer node([&](Peer& self) {
        const int fd = ::open(users_path.c_str(), O_RDWR);
        if (fd < 0) return 1;
        std::size_t held = 0;
        for (std::size_t round = 0; !exists(stop); ++round) {
            const std::size_t next = round * 37 % 600 + 1;
            struct flock lock = user_region(next, F_WRLCK);
            if (next != held && ::fcntl(fd, F_OFD_SETLKW, &lock) != 0) return 2;
            if (held != 0 && next != held) {
                struct flock free = user_region(held, F_UNLCK);
                ::fcntl(fd, F_OFD_SETLK, &free);
            }
            held = next;
            if (round == 0) self.signal('L');
            ::usleep(1000);  // a pace, not a wait for anything: no result depends on it
        }
        ::close(fd);
        return 0;
    });
    struct StopNode {
        std::string path;
        ~StopNode() {
            if (!exists(path)) write_file(path, "");
        }
    } stop_node{stop};
    ASSERT_EQ(node.wait_signal(), 'L');
    const pid_t node_pid = node.pid();
    const ToolRun check = kx_board(board, {"check"});
    const ToolRun listed = kx_board(board, {"users", "--csv"});
    write_file(stop, "");
    EXPECT_EQ(node.join(), 0);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // The node is named after the findings, as a holder that takes locks.
    EXPECT_EQ(check.out.substr(0, check.out.find("Processes with the board's files open:\n")),
              "No problems found in 600 users.\n");
    EXPECT_NE(check.out.find("pid " + std::to_string(node_pid) + " "), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("took locks on MWORK\\USERS.DAT\n"), std::string::npos) << check.out;
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(lines(listed.out), 601u);
}

TEST(Check, AMissingOrEmptyIndexIsOneProblem) {
    struct Case {
        const char* what;
        std::size_t index_length;  // bytes of USERS.IDX kept; npos: none at all
        const char* kind;
    };
    const std::vector<Case> cases = {{"missing", std::string::npos, "missing_index"},
                                     {"empty", 0, "empty_index"},
                                     {"all slots free", kSlots * kSlotSize, "empty_index"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Board board;
        std::vector<std::string> names;
        BoardFiles files = board_of(300, names);
        if (std::string(c.what) == "all slots free") files.index = Slots();
        files.index_length = c.index_length == std::string::npos ? 0 : c.index_length;
        write_board(board, files);
        if (c.index_length == std::string::npos) {
            ASSERT_EQ(::unlink(mwork(board, "USERS.IDX").c_str()), 0);
        }
        const ToolRun text = kx_board(board, {"check"});
        EXPECT_EQ(text.status, 1) << text.err;
        EXPECT_EQ(lines(text.out), 2u) << text.out;
        const ToolRun json = kx_board(board, {"check", "--json"});
        EXPECT_EQ(json.status, 1);
        EXPECT_EQ(kinds(json.out), std::multiset<std::string>{c.kind}) << json.out;
    }
}

// Users past the 65535 an index entry can name are checked as they are
// read, with only a hash of each earlier one's name kept: a namesake far
// back is still found (made sure of by reading its record again), and two
// different names of one hash are not taken for one. The two "Far
// Collider" names share the hash the check keeps of a long name (FNV-1a
// of the folded bytes, 10B1D942h). The base is 70000 records, most of
// them not in use, and the same problems show in text and in JSON, both
// streamed: JSON's problems wait in a scratch file in TMPDIR, of which
// nothing is left, and where none can be made, all users are kept and the
// document is the same.
TEST(Check, UsersPastTheIndexsReachAreCheckedAsTheRest) {
    Board board;
    write_board(board, sound_board());
    const std::vector<std::pair<long, std::string>> far_users = {
        {65535, "Edge"}, {66000, "Far Twin"}, {67000, "carol"}, {68000, "Far Collider 139599"},
        {69000, "Far Collider 322382"}, {69500, "EDGE"}, {69999, "FAR TWIN"}, {70000, ""}};
    const int fd = ::open(board.users_path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (const auto& [number, name] : far_users) {
        const std::string record = user(name);
        ASSERT_EQ(::pwrite(fd, record.data(), record.size(), static_cast<off_t>(number - 1) * kUserSize),
                  static_cast<ssize_t>(record.size()));
    }
    ASSERT_EQ(::close(fd), 0);

    const ToolRun text = kx_board(board, {"check"});
    EXPECT_EQ(text.status, 1) << text.err;
    EXPECT_EQ(text.out,
              "USERS.DAT user 65535 \"Edge\": USERS.IDX does not find the name\n"
              "USERS.DAT user 66000 \"Far Twin\": USERS.IDX does not find the name\n"
              "USERS.DAT user 67000 \"carol\": the name of user 3 as well\n"
              "USERS.DAT user 68000 \"Far Collider 139599\": USERS.IDX does not find the name\n"
              "USERS.DAT user 69000 \"Far Collider 322382\": USERS.IDX does not find the name\n"
              "USERS.DAT user 69500 \"EDGE\": the name of user 65535 as well\n"
              "USERS.DAT user 69999 \"FAR TWIN\": the name of user 66000 as well\n"
              "7 problems found.\n");
    const std::string scratch = board.file("scratch");
    test_support::make_dir(scratch);
    RunOptions in_scratch, nowhere;
    in_scratch.env = {{"TMPDIR", scratch}};
    nowhere.env = {{"TMPDIR", board.file("missing")}};
    const ToolRun json = kx_board(board, {"check", "--json"}, in_scratch);
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(kinds(json.out), (std::multiset<std::string>{"not_found", "not_found", "not_found", "not_found",
                                                            "duplicate_name", "duplicate_name", "duplicate_name"}))
        << json.out;
    EXPECT_NE(json.out.find("\"users\": 70000, \"complete\": true, \"problems\": [\n"), std::string::npos) << json.out;
    // Each problem's message is the text's line, in the text's order.
    std::string messages;
    const std::string key = "\"message\": \"";
    for (std::size_t at = json.out.find(key); at != std::string::npos; at = json.out.find(key, at + 1)) {
        std::string message;
        for (std::size_t i = at + key.size(); i < json.out.size() && json.out[i] != '"'; ++i) {
            if (json.out[i] == '\\') ++i;
            message += json.out[i];
        }
        messages += message + "\n";
    }
    EXPECT_EQ(messages + "7 problems found.\n", text.out);
    EXPECT_EQ(names_in(scratch), std::vector<std::string>{});
    const ToolRun kept = kx_board(board, {"check", "--json"}, nowhere);
    EXPECT_EQ(kept.status, 1) << kept.err;
    EXPECT_EQ(kept.out, json.out);
}

// A check of a user base past the index's reach, stopped while it waits
// for a record a node holds there: JSON, whose problems waited in a
// scratch file for the head, says the check is incomplete from that
// record on and lists the problems of the users before it, the same as
// the text lists, and nothing of the scratch file is left.
TEST(Check, StoppedPastTheIndexsReachJsonListsWhatWasSeenFirst) {
    Board board;
    write_board(board, sound_board());
    const std::vector<std::pair<long, std::string>> far_users = {
        {66000, "Far One"}, {67000, "carol"}, {68000, "Held"}, {69000, "Never Seen"}, {70000, "Far One"}};
    const int fd = ::open(board.users_path().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (const auto& [number, name] : far_users) {
        const std::string record = user(name);
        ASSERT_EQ(::pwrite(fd, record.data(), record.size(), static_cast<off_t>(number - 1) * kUserSize),
                  static_cast<ssize_t>(record.size()));
    }
    ASSERT_EQ(::close(fd), 0);
    const std::string scratch = board.file("scratch");
    test_support::make_dir(scratch);
    std::map<bool, ToolRun> runs;
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json);
        Peer node = node_holding(board.users_path(), 68000, F_WRLCK);
        ASSERT_EQ(node.wait_signal(), 'L');
        RunOptions options;
        options.args = {"check", board.file("bbs")};
        if (json) options.args.push_back("--json");
        options.env = {{"TMPDIR", scratch}};
        ToolProcess check(board.root(), options);
        const bool waiting = check.wait_until([](const ToolRun& so_far) {
            return so_far.err.find("Waiting: record 68000 of ") != std::string::npos;
        });
        check.signal(SIGTERM);
        runs[json] = check.finish();
        node.go();
        EXPECT_EQ(node.join(), 0);
        ASSERT_TRUE(waiting) << runs[json].err;
        EXPECT_EQ(runs[json].status, 3) << runs[json].out << runs[json].err;
    }
    const std::string& text = runs[false].out;
    EXPECT_EQ(text, "USERS.DAT user 66000 \"Far One\": USERS.IDX does not find the name\n"
                    "USERS.DAT user 67000 \"carol\": the name of user 3 as well\n"
                    "Could not read records 68000 to 70000 of " + board.users_path() + " (" + board.dos_upper() +
                        "\\MWORK\\USERS.DAT): the scan was stopped\n"
                    "The check is incomplete: 2 problems found in what could be read.\n");
    const std::string& json = runs[true].out;
    EXPECT_EQ(json.rfind("{\"system_dir\": ", 0), 0u) << json;
    EXPECT_NE(json.find("\"users\": 70000, \"complete\": false, \"reason\": \"could not read records 68000 to 70000 of "),
              std::string::npos) << json;
    EXPECT_EQ(kinds(json), (std::multiset<std::string>{"not_found", "duplicate_name"})) << json;
    EXPECT_NE(json.find("\"message\": \"USERS.DAT user 66000 \\\"Far One\\\": USERS.IDX does not find the name\"},\n"
                        "  {\"kind\": \"duplicate_name\", \"file\": \"USERS.DAT\", \"user\": 67000"),
              std::string::npos) << json;
    const std::string ending = "\n], \"holders\": {\"known\": false, \"why\": \"the check was stopped\"}}\n";
    ASSERT_GE(json.size(), ending.size());
    EXPECT_EQ(json.substr(json.size() - ending.size()), ending) << json;
    EXPECT_EQ(names_in(scratch), std::vector<std::string>{});
}

// The message of a problem in JSON is the same text as its name, decoded
// from code page 437 once, in any locale.
TEST(Check, JsonMessageCarriesTheNamesOwnText) {
    Board board;
    BoardFiles files = sound_board();
    files.users.push_back(user("\x9B" "31m\x1b", 10));  // not in the index: not found
    write_board(board, files);
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        RunOptions options;
        options.args = {"check", board.file("bbs"), "--json"};
        options.env = {{"LC_ALL", locale}};
        const ToolRun run = run_tool(board.root(), options);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.out.find("\"name\": \"\xC2\xA2" "31m\\u001B\", \"message\": \"USERS.DAT user 6 \\\"\xC2\xA2"
                               "31m\\u001B\\\": USERS.IDX does not find the name\"}"),
                  std::string::npos)
            << run.out;
    }
}

// A board that cannot be opened still gives a JSON document.
TEST(Check, JsonIsJsonWhenTheBoardCannotBeOpened) {
    Board board;
    write_board(board, sound_board());
    ASSERT_EQ(::unlink(board.file("bbs/SYSDAT1.DAT").c_str()), 0);
    const ToolRun run = kx_board(board, {"check", "--json"});
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.out.rfind("{\"system_dir\": ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\"complete\": false, \"reason\": \"Unable to open: " + board.file("bbs/SYSDAT1.DAT")),
              std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(run.out.size() - 16), "\"problems\": []}\n");
}

// ---------------------------------------------------------------- users

// CSV gives every byte of a name as its code page 437 character, the
// control bytes as the code page's pictures of them, so that no control
// reaches a terminal and a name holding ESC differs from one holding the
// four characters \x1B; JSON escapes the controls.
TEST(Users, CsvAndJsonDecodeCodePage437AndKeepEveryNameApart) {
    Board board;
    BoardFiles files;
    files.users = {user("Jos\x82 \x9A", 10, 7), user("\x1b[2JWipe", 20, 70000), user("Say \"hi\", \x7f", 30, 1),
                   user("", 10), user("Gone\r\nFake,1,1,1", 40, 2), user("\\x1B[2JWipe", 20, 3)};
    write_board(board, files);
    const ToolRun csv = kx_board(board, {"users", "--csv"});
    EXPECT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out,
              "number,name,level,counter\n"
              "1,\"Jos\xC3\xA9 \xC3\x9C\",10,7\n"
              "2,\"\xE2\x86\x90[2JWipe\",20,70000\n"
              "3,\"Say \"\"hi\"\", \xE2\x8C\x82\",30,1\n"
              "5,\"Gone\xE2\x99\xAA\xE2\x97\x99" "Fake,1,1,1\",40,2\n"
              "6,\"\\x1B[2JWipe\",20,3\n");
    // The same in any locale: nothing here asks the locale.
    RunOptions in_c;
    in_c.args = {"users", board.file("bbs"), "--csv"};
    in_c.env = {{"LC_ALL", "C"}, {"LANG", "C"}};
    EXPECT_EQ(run_tool(board.root(), in_c).out, csv.out);

    struct Selection {
        std::string level;
        std::string numbers;  // first column of the rows
    };
    const std::vector<Selection> selections = {{"10", "1"}, {"20-30", "236"}, {"31-40", "5"}, {"41", ""}};
    for (const Selection& s : selections) {
        SCOPED_TRACE(s.level);
        const ToolRun run = kx_board(board, {"users", "--level", s.level, "--csv"});
        EXPECT_EQ(run.status, 0);
        std::string numbers;
        for (std::size_t at = run.out.find('\n'); at + 1 < run.out.size(); at = run.out.find('\n', at + 1))
            numbers += run.out[at + 1];
        EXPECT_EQ(numbers, s.numbers) << run.out;
    }
    const ToolRun json = kx_board(board, {"users", "--level", "20", "--json"});
    EXPECT_EQ(json.out,
              "[\n  {\"number\": 2, \"name\": \"\\u001B[2JWipe\", \"level\": 20, \"counter\": 70000},\n"
              "  {\"number\": 6, \"name\": \"\\\\x1B[2JWipe\", \"level\": 20, \"counter\": 3}\n]\n");
    const ToolRun controls = kx_board(board, {"users", "--level", "40", "--json"});
    EXPECT_NE(controls.out.find("\"name\": \"Gone\\u000D\\u000AFake,1,1,1\""), std::string::npos) << controls.out;
}

// A byte that must be escaped is found wherever it lies in a name of
// any length from 1 to 25 bytes (names are tested eight bytes at a
// time): first, last or in the middle, the plain bytes around it as they
// are, in JSON and in CSV.
TEST(Users, ABytesEscapeIsFoundAnywhereInANameOfAnyLength) {
    struct Escape {
        char byte;
        const char* json;
        const char* csv;
    };
    const Escape escapes[] = {{'"', "\\\"", "\"\""},
                              {'\\', "\\\\", "\\"},
                              {'\x1b', "\\u001B", "\xE2\x86\x90"},
                              {'\x7f', "\\u007F", "\xE2\x8C\x82"},
                              {'\x9a', "\xC3\x9C", "\xC3\x9C"}};
    Board board;
    BoardFiles files;
    std::string json = "[", csv = "number,name,level,counter\n";
    for (const Escape& e : escapes)
        for (std::size_t length = 1; length <= 25; ++length)
            for (const std::size_t at : {std::size_t{0}, length / 2, length - 1}) {
                std::string name(length, 'a');
                name[at] = e.byte;
                files.users.push_back(user(name, 10, 0));
                const std::string number = std::to_string(files.users.size());
                const std::string before(at, 'a'), after(length - at - 1, 'a');
                json += std::string(json.size() == 1 ? "\n" : ",\n") + "  {\"number\": " + number + ", \"name\": \"" +
                        before + e.json + after + "\", \"level\": 10, \"counter\": 0}";
                csv += number + ",\"" + before + e.csv + after + "\",10,0\n";
            }
    write_board(board, files);
    EXPECT_EQ(kx_board(board, {"users", "--json"}).out, json + "\n]\n");
    EXPECT_EQ(kx_board(board, {"users", "--csv"}).out, csv);
}

// A name a spreadsheet would run as a formula gets a leading ' in CSV,
// unless --raw asks for the fields as they are.
TEST(Users, CsvNeutralisesFormulaPrefixesUnlessRaw) {
    struct Case {
        std::string name, csv, raw;
    };
    const std::vector<Case> cases = {
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\"", "\"=HYPERLINK(\"\"x\"\")\""},
        {"+1", "\"'+1\"", "\"+1\""},
        {"-1", "\"'-1\"", "\"-1\""},
        {"@SUM(A1)", "\"'@SUM(A1)\"", "\"@SUM(A1)\""},
        {"\tTab", "\"'\xE2\x97\x8BTab\"", "\"\xE2\x97\x8BTab\""},
        {"\rCr", "\"'\xE2\x99\xAA" "Cr\"", "\"\xE2\x99\xAA" "Cr\""},
        {"Ann=1", "\"Ann=1\"", "\"Ann=1\""},
    };
    Board board;
    BoardFiles files;
    for (const Case& c : cases) files.users.push_back(user(c.name, 10));
    write_board(board, files);
    const ToolRun csv = kx_board(board, {"users", "--csv"});
    const ToolRun raw = kx_board(board, {"users", "--csv", "--raw"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    ASSERT_EQ(raw.status, 0) << raw.err;
    std::string want_csv = "number,name,level,counter\n", want_raw = want_csv;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        want_csv += std::to_string(i + 1) + "," + cases[i].csv + ",10,0\n";
        want_raw += std::to_string(i + 1) + "," + cases[i].raw + ",10,0\n";
    }
    EXPECT_EQ(csv.out, want_csv);
    EXPECT_EQ(raw.out, want_raw);
}

// Levels are signed 16-bit, alone or as ranges, in either spelling.
TEST(Users, LevelTakesSignedLevelsAndRanges) {
    Board board;
    BoardFiles files;
    files.users = {user("Neg", -5), user("Low", -32768), user("Zero", 0), user("High", 32767)};
    write_board(board, files);
    struct Selection {
        std::vector<std::string> args;
        std::string numbers;
    };
    const std::vector<Selection> selections = {
        {{"--level", "-5"}, "1"},          {{"--level=-5"}, "1"},
        {{"--level", "-32768--5"}, "12"}, {{"--level", "-5-0"}, "13"},
        {{"--level=32767"}, "4"},          {{"--level", "-32768-32767"}, "1234"},
    };
    for (const Selection& s : selections) {
        SCOPED_TRACE(s.args.back());
        std::vector<std::string> args = {"users"};
        args.insert(args.end(), s.args.begin(), s.args.end());
        args.push_back("--csv");
        const ToolRun run = kx_board(board, args);
        EXPECT_EQ(run.status, 0) << run.err;
        std::string numbers;
        for (std::size_t at = run.out.find('\n'); at + 1 < run.out.size(); at = run.out.find('\n', at + 1))
            numbers += run.out[at + 1];
        EXPECT_EQ(numbers, s.numbers) << run.out;
    }
    // A range given backwards is refused, saying what form a range takes.
    const ToolRun backwards = kx_board(board, {"users", "--level", "20-10"});
    EXPECT_EQ(backwards.status, 2);
    EXPECT_NE(backwards.err.find("give the lower first (10-20)"), std::string::npos) << backwards.err;
    const ToolRun beyond = kx_board(board, {"users", "--level", "-32769"});
    EXPECT_EQ(beyond.status, 2);
    EXPECT_NE(beyond.err.find("each from -32768 to 32767"), std::string::npos) << beyond.err;
}

// ---------------------------------------------------------------- page and take

// A node process that holds the whole of node n's record of WHOSON.DAT
// with its own open, from its 'L' to the test's go.
Peer node_holding_record(const std::string& path, std::size_t n) {
    // The lock belongs to a second process for a reason: closing a descriptor of a file drops all
    // fcntl locks the process has on it, so the test could not read WHOSON.DAT meanwhile and still
    // hold the lock. F_SETLK does not wait; if the region is taken, the peer returns 1 without
    // signalling.
    return Peer([path, n](Peer& self) {
        const int fd = ::open(path.c_str(), O_RDWR);
        struct flock lock =
            test_support::lock_region(F_WRLCK, static_cast<off_t>((n - 1) * kNodeSize), static_cast<off_t>(kNodeSize));
        if (fd < 0 || ::fcntl(fd, F_SETLK, &lock) != 0) return 1;
        self.signal('L');
        self.wait_go();
        ::close(fd);
        return 0;
    });
}

// Reads what waits in node n's queue without taking it out. The 1024-byte ring starts at byte 61
// of the record; reading goes from the index at 1091 up to the one at 1089, and equal indices mean
// empty. From 1022 to 2 it visits 1022, 1023, 0 and 1. Both must be below 1024, or the walk never
// meets its end.
std::string queue_of(const std::string& whoson, std::size_t n) {
    const std::string record = whoson.substr((n - 1) * kNodeSize, kNodeSize);
    const auto index = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(record[at]) | static_cast<unsigned char>(record[at + 1]) << 8);
    };
    std::string text;
    for (std::size_t at = index(1091); at != index(1089); at = (at + 1) % 1024) text += record[61 + at];
    return text;
}

TEST(Page, WaitsForAPeerHoldingTheNodesRecordAndThenPuts) {
    Board board;
    write_board(board, sound_board());
    const std::string whoson = mwork(board, "WHOSON.DAT");
    Peer peer = node_holding_record(whoson, 2);
    ASSERT_EQ(peer.wait_signal(), 'L');

    RunOptions options;
    options.args = {"page", board.file("bbs"), "2", "Shutdown in 5 minutes"};
    ToolProcess page(board.root(), options);
    const std::string waiting = "kx_board: Waiting: record 2 of " + whoson + " (";
    const bool told = page.wait_until([&](const ToolRun& so_far) {
        return so_far.err.find("is locked by another process") != std::string::npos;
    });
    if (!told) peer.go();
    ASSERT_TRUE(told);
    EXPECT_EQ(queue_of(read_file(whoson), 2), "");  // nothing put past the peer's lock
    peer.go();
    EXPECT_EQ(peer.join(), 0);
    const ToolRun run = page.finish();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find(waiting), 0u) << run.err;
    EXPECT_NE(run.err.find("kx_board: Waited "), std::string::npos) << run.err;
    EXPECT_EQ(queue_of(read_file(whoson), 2), "Shutdown in 5 minutes\r\n");
    EXPECT_EQ(queue_of(read_file(whoson), 1), "");
}

TEST(Take, PrintsWhatTheQueueHoldsEscapedAndEmptiesIt) {
    Board board;
    write_board(board, sound_board());
    ASSERT_EQ(kx_board(board, {"page", "1", "first"}).status, 0);
    ASSERT_EQ(kx_board(board, {"page", "1", "bell\x07 and \x1b[2J"}).status, 0);
    const ToolRun taken = kx_board(board, {"take", "1"});
    EXPECT_EQ(taken.status, 0) << taken.err;
    // Each page was queued with CR LF, which comes out as a plain newline, while the control bytes
    // inside the text are shown as escapes.
    EXPECT_EQ(taken.out, "first\nbell\\x07 and \\x1B[2J\n");
    EXPECT_EQ(queue_of(read_file(mwork(board, "WHOSON.DAT")), 1), "");
    EXPECT_EQ(kx_board(board, {"take", "1"}).out, "");
    // WHOSON.DAT was written with two records, so 3 is the first number past its end.
    const ToolRun no_node = kx_board(board, {"take", "3"});
    EXPECT_EQ(no_node.status, 1);
    EXPECT_NE(no_node.err.find("node 3 has no record in "), std::string::npos) << no_node.err;
}

// Text is put into the queue as the node shows it: code page 437.
TEST(Page, TextIsStoredInCodePage437) {
    Board board;
    write_board(board, sound_board());
    struct Case {
        std::vector<std::string> args;
        const char* locale;
        int status;
        std::string queued;    // node 1's queue after it
        std::string refusal;   // in standard error
    };
    const std::vector<Case> cases = {
        {{"J\xC3\xBCrgen \xE2\x94\x80"}, "C.UTF-8", 0, "J\x81rgen \xC4\r\n", ""},
        {{"price \xE2\x82\xAC"}, "C.UTF-8", 1, "", "has no \"\xE2\x82\xAC\" U+20AC"},
        {{"J\xC3\xBCrgen", "--raw"}, "C.UTF-8", 0, "J\xC3\xBCrgen\r\n", ""},
        {{"J\xC3\xBCrgen"}, "C", 1, "", "the locale's character set is not UTF-8"},
        {{"plain"}, "C", 0, "plain\r\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunOptions options;
        options.args = {"page", board.file("bbs"), "1"};
        options.args.insert(options.args.end(), c.args.begin(), c.args.end());
        options.env = {{"LC_ALL", c.locale}};
        const ToolRun run = run_tool(board.root(), options);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(queue_of(read_file(mwork(board, "WHOSON.DAT")), 1), c.queued);
        if (!c.refusal.empty()) {
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
        }
        ASSERT_EQ(kx_board(board, {"take", "1"}).status, 0);
    }
}

// ---------------------------------------------------------------- rights

// Every file and directory under dir with its bytes and mode.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const std::string& entry : tree(dir)) {
        const std::string path = dir + "/" + entry.substr(0, entry.find(' '));
        struct stat st = {};
        ::lstat(path.c_str(), &st);
        files[entry] = std::to_string(st.st_mode) + (S_ISREG(st.st_mode) ? read_file(path) : "");
    }
    return files;
}

TEST(Check, RunsAsAnUnprivilegedUserOnABoardItMayOnlyRead) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run the check as another user";
    Board board;
    BoardFiles files = sound_board();
    files.index.clear(home_of("Carol"));
    write_board(board, files);
    // Root's board: others may read it, and nothing more (whatever the umask
    // made of its directories).
    ASSERT_EQ(::chmod(board.root().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(board.file("bbs").c_str(), 0755), 0);
    for (const std::string& entry : tree(board.file("bbs"))) {
        const std::string path = board.file("bbs/" + entry.substr(0, entry.find(' ')));
        struct stat st = {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        ASSERT_EQ(::chmod(path.c_str(), S_ISDIR(st.st_mode) ? 0755 : 0644), 0);
    }
    const auto before = snapshot(board.file("bbs"));
    const ToolRun run = kx_board(board, {"check"}, as_unprivileged());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.out, "USERS.DAT user 3 \"Carol\": USERS.IDX does not find the name\n1 problem found.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(snapshot(board.file("bbs")), before);
    // What it may not do, it says it cannot do, and leaves as it was.
    const ToolRun rebuild = kx_board(board, {"rebuild-index"}, as_unprivileged());
    EXPECT_EQ(rebuild.status, 1);
    EXPECT_EQ(snapshot(board.file("bbs")), before);
}

TEST(RebuildIndex, RootWorksAsTheBoardsOwner) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root";
    Board board;
    BoardFiles files = sound_board();
    files.index.clear(home_of("Carol"));
    write_board(board, files);
    // Everything under bbs changes owner, while the process stays root, so the tool has to find
    // the owner from the board.
    ASSERT_TRUE(give_to_unprivileged(board.file("bbs")));
    ASSERT_EQ(::chmod(board.root().c_str(), 0755), 0);
    const ToolRun run = kx_board(board, {"rebuild-index"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("kx_board: working as user nobody (uid 65534), the owner of "), std::string::npos) << run.err;
    struct stat st = {};
    ASSERT_EQ(::stat(mwork(board, "USERSIDX.BAK").c_str(), &st), 0);
    // The backup is a new file; had the tool created it as root, it would belong to root and not
    // to the board's owner.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_TRUE(not_findable(board, kNames).empty());
}

// From root's crontab over a board another account owns: a clean board
// gives nothing at all with --quiet, a damaged one its problems.
TEST(Quiet, PrintsNothingOnACleanBoardAsRootOverAnotherAccountsBoard) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to run over another account's board";
    Board board;
    write_board(board, sound_board());
    ASSERT_TRUE(give_to_unprivileged(board.file("bbs")));
    ASSERT_EQ(::chmod(board.root().c_str(), 0755), 0);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"check", "--quiet"}, {"check", "--quiet", "--json"}}) {
        const ToolRun run = kx_board(board, args);
        EXPECT_EQ(run.status, 0) << run.err;
        if (args.size() == 2) {
            EXPECT_EQ(run.out, "");
        }
        EXPECT_EQ(run.err, "");
    }
    const ToolRun loud = kx_board(board, {"check"});
    EXPECT_NE(loud.err.find("working as user nobody"), std::string::npos) << loud.err;
    BoardFiles damaged = sound_board();
    damaged.index.clear(home_of("Carol"));
    write_board(board, damaged);
    ASSERT_TRUE(give_to_unprivileged(board.file("bbs")));
    const ToolRun found = kx_board(board, {"check", "--quiet"});
    EXPECT_EQ(found.status, 1);
    EXPECT_EQ(found.out, "USERS.DAT user 3 \"Carol\": USERS.IDX does not find the name\n1 problem found.\n");
    EXPECT_EQ(found.err, "");
}

TEST(Usage, VersionIsTheProjects) {
    RunOptions options;
    options.args = {"--version"};
    options.program = KX_GRD10_PATH;
    Board board;
    const ToolRun run = run_tool(board.root(), options);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, std::string("kx_board ") + KX_PROJECT_VERSION + "\n");
}

// ---------------------------------------------------------------- usage

// A failure during start-up that does not stop it (a counted file too
// long to count: MCONF.DAT of 3 GiB, sparse) is told, and the command ends
// with status 1 even though its own work went well.
TEST(Status, AFailureCountedAtStartUpEndsWith1) {
    Board board;
    write_board(board, sound_board());
    const std::string mconf = mwork(board, "MCONF.DAT");
    write_file(mconf, "");
    ASSERT_EQ(::truncate(mconf.c_str(), 3LL << 30), 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"users"}, {"users", "--csv"}}) {
        SCOPED_TRACE(args.back());
        const ToolRun run = kx_board(board, args);
        EXPECT_EQ(run.status, 1) << run.err;
        EXPECT_NE(run.err.find("MCONF.DAT"), std::string::npos) << run.err;
        EXPECT_NE(run.out.find("Carol"), std::string::npos) << "the users are listed all the same";
    }
}

TEST(Usage, ErrorsEndWith2AndHelpWith0) {
    Board board;
    write_board(board, sound_board());
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {"check"},
        {"vacuum", "x"},
        {"check", "x", "--csv"},
        {"users", "x", "--csv", "--json"},
        {"users", "x", "--level", "ten"},
        {"users", "x", "--level", "20-10"},
        {"page", "x", "1"},
        {"page", "x", "0", "hello"},
        {"take", "x", "node"},
        {"rebuild-index", "x", "extra"},
    };
    for (const auto& args : wrong) {
        // The arguments go in as they are, without the kx_board helper, which would add a
        // directory and cannot take the empty list.
        RunOptions options;
        options.args = args;
        const ToolRun run = run_tool(board.root(), options);
        EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args[0]) << " " << run.err;
        EXPECT_NE(run.err.find("usage: kx_board COMMAND SYSTEM_DIR"), std::string::npos);
        EXPECT_EQ(run.out, "");
    }
    RunOptions help;
    // Help wins over the command: the check does not run on x, the status is 0, and the text goes
    // to standard output where usage errors leave nothing.
    help.args = {"check", "x", "--help"};
    const ToolRun run = run_tool(board.root(), help);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("rebuild-index SYSTEM_DIR [--dry-run]"), std::string::npos);
}

// ---------------------------------------------------------------- nodes

// A node process with its own open of path that takes a lock of its own
// through it (none, a classic or an OFD read lock on record 1, or a shared
// flock on the whole file: the check still reads), sets its program name
// (prctl), signals 'H' and holds until the test's go.
enum class Takes { nothing, classic_lock, ofd_lock, flock };

Peer holder(const std::string& path, Takes takes, const std::string& name) {
    return Peer([path, takes, name](Peer& self) {
        if (::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) != 0) return 1;
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return 2;
        struct flock lock = test_support::lock_region(F_RDLCK, 0, static_cast<off_t>(kUserSize));
        const bool held = takes == Takes::nothing        ? true
                          : takes == Takes::classic_lock ? ::fcntl(fd, F_SETLK, &lock) == 0
                          : takes == Takes::ofd_lock     ? ::fcntl(fd, F_OFD_SETLK, &lock) == 0
                                                         : ::flock(fd, LOCK_SH | LOCK_NB) == 0;
        if (!held) return 3;
        self.signal('H');
        self.wait_go();
        ::close(fd);
        return 0;
    });
}

std::string line_about(const std::string& report, pid_t pid) {
    const std::string start = "  pid " + std::to_string(pid) + " (";
    for (std::size_t at = 0; at < report.size();) {
        std::size_t end = report.find('\n', at);
        if (end == std::string::npos) end = report.size();
        if (report.compare(at, start.size(), start) == 0) return report.substr(at, end - at);
        at = end + 1;
    }
    return {};
}

std::string account_name() {
    const struct passwd* pw = ::getpwuid(::getuid());
    return pw != nullptr ? pw->pw_name : "uid " + std::to_string(::getuid());
}

struct HolderCase {
    const char* what;
    Takes takes;
    const char* name;   // as the process names its program
    const char* shown;  // as the report shows it
    bool locks;
};
const HolderCase kHolderCases[] = {
    {"a node that takes no lock", Takes::nothing, "dosnode", "dosnode", false},
    {"a node with classic locks", Takes::classic_lock, "posixnode", "posixnode", true},
    {"a node with OFD locks", Takes::ofd_lock, "ofdnode", "ofdnode", true},
    {"a node with flock", Takes::flock, "flocknode", "flocknode", true},
    {"a name that would drive the terminal", Takes::nothing, "n\x1b]0;x\x07\xc3\xa9", "n\\x1B]0;x\\x07\\xC3\\xA9", false},
};

TEST(Nodes, EachHolderIsNamedWithWhetherItTookALock) {
    for (const HolderCase& c : kHolderCases) {
        SCOPED_TRACE(c.what);
        Board board;
        write_board(board, sound_board());
        Peer node = holder(board.users_path(), c.takes, c.name);
        ASSERT_EQ(node.wait_signal(), 'H');
        const std::string who = "  pid " + std::to_string(node.pid()) + " (" + c.shown + ", user " + account_name() + ")";
        const std::string line =
            who + (c.locks ? " has MWORK\\USERS.DAT open and took locks on MWORK\\USERS.DAT"
                           : " holds MWORK\\USERS.DAT open and took no lock while watched: if it is a DOS emulator "
                             "that drops DOS locks, stop its nodes before changing the board");

        const ToolRun nodes = kx_board(board, {"nodes", "--watch", "0"});
        EXPECT_EQ(nodes.status, c.locks ? 0 : 1) << nodes.out << nodes.err;
        EXPECT_EQ(nodes.out.rfind("Processes with the board's files open:\n", 0), 0u) << nodes.out;
        EXPECT_EQ(line_about(nodes.out, node.pid()), line) << nodes.out;

        // The check says the same after its findings, and its status stays
        // the files' own.
        const ToolRun check = kx_board(board, {"check"});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(check.out.rfind("No problems found in 5 users.\nProcesses with the board's files open", 0), 0u)
            << check.out;
        EXPECT_EQ(line_about(check.out, node.pid()), line) << check.out;
        const ToolRun json = kx_board(board, {"check", "--json"});
        std::string json_shown;  // the shown name as a JSON string's text: its backslashes doubled
        for (const char ch : std::string(c.shown)) json_shown += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        EXPECT_NE(json.out.find("{\"pid\": " + std::to_string(node.pid()) + ", \"program\": \"" + json_shown + "\""),
                  std::string::npos)
            << json.out;
        EXPECT_NE(json.out.find(c.locks ? "\"locked\": [\"MWORK\\\\USERS.DAT\"]" : "\"locked\": []"), std::string::npos)
            << json.out;
        node.go();
        EXPECT_EQ(node.join(), 0);
    }
}

// Eight files are named; those past them are counted once, however many
// times the watch looks; the heading gives how long it watched.
TEST(Nodes, AHolderOfManyFilesHasEightNamedAndTheRestCounted) {
    Board board;
    write_board(board, sound_board());
    const std::string dir = board.file("bbs");
    Peer node([&dir](Peer& self) {
        for (int i = 1; i <= 11; ++i) {
            const std::string name = dir + "/NODE" + std::to_string(i < 10 ? 0 : 1) + std::to_string(i % 10) + ".TMP";
            if (::open(name.c_str(), O_RDWR | O_CREAT, 0644) < 0) return 1;
        }
        self.signal('H');
        self.wait_go();
        return 0;
    });
    ASSERT_EQ(node.wait_signal(), 'H');
    const ToolRun nodes = kx_board(board, {"nodes", "--watch", "1"});
    EXPECT_EQ(nodes.status, 1) << nodes.err;
    // The watch ran its second in full: its looks a tenth of a second apart.
    EXPECT_EQ(nodes.out.rfind("Processes with the board's files open (watched 1.0 s):\n", 0), 0u) << nodes.out;
    const std::string line = line_about(nodes.out, node.pid());
    EXPECT_NE(line.find(" holds NODE01.TMP, NODE02.TMP, NODE03.TMP, NODE04.TMP, NODE05.TMP, NODE06.TMP, NODE07.TMP, "
                        "NODE08.TMP and 3 more open and took no lock while watched"),
              std::string::npos)
        << nodes.out;
    node.go();
    EXPECT_EQ(node.join(), 0);
}

// Root at a board owned by another account works as that account, which
// sees its own processes' files and not root's: a node of the owner's is
// named, and the processes it could not look into are counted.
TEST(Nodes, AsTheBoardsOwnerItsNodesAreNamedAndTheOthersCounted) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root, to work as a second account";
    Board board;
    write_board(board, sound_board());
    ASSERT_TRUE(give_to_unprivileged(board.file("bbs")));
    ASSERT_EQ(::chmod(board.root().c_str(), 0755), 0);
    const std::string path = board.users_path();
    Peer node([path](Peer& self) {
        if (::prctl(PR_SET_NAME, "ownernode", 0, 0, 0) != 0) return 1;
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 2;
        // Its files may be looked into by its account again, as a node started by it would be.
        if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return 3;
        self.signal('H');
        self.wait_go();
        ::close(fd);
        return 0;
    });
    ASSERT_EQ(node.wait_signal(), 'H');
    const struct passwd* owner = ::getpwuid(65534);
    const std::string owner_name = owner != nullptr ? owner->pw_name : "uid 65534";
    const ToolRun nodes = kx_board(board, {"nodes", "--watch", "0"});
    EXPECT_EQ(nodes.status, 1) << nodes.out << nodes.err;
    EXPECT_EQ(line_about(nodes.out, node.pid()),
              "  pid " + std::to_string(node.pid()) + " (ownernode, user " + owner_name +
                  ") holds MWORK\\USERS.DAT open and took no lock while watched: if it is a DOS emulator that drops "
                  "DOS locks, stop its nodes before changing the board")
        << nodes.out;
    // This test's own process, root's, is one it could not see.
    const std::size_t last = nodes.out.rfind('\n', nodes.out.size() - 2);
    const std::string last_line = nodes.out.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_EQ(last_line.rfind("The open files of ", 0), 0u) << nodes.out;
    EXPECT_NE(last_line.find(" could not be seen: that needs their accounts' rights or root's.\n"), std::string::npos)
        << nodes.out;
    node.go();
    EXPECT_EQ(node.join(), 0);
}

// A watch that could not look (the board's directory may not be read, by
// its owner's account either) is no all-clear: the line says why, and the
// status is 1.
TEST(Nodes, AWatchThatCouldNotLookIsNotAllWell) {
    Board board;
    write_board(board, sound_board());
    if (::getuid() == 0) {  // root works as the owner, who may not read it either
        ASSERT_TRUE(give_to_unprivileged(board.file("bbs")));
        ASSERT_EQ(::chmod(board.root().c_str(), 0755), 0);
    }
    ASSERT_EQ(::chmod(board.file("bbs").c_str(), 0), 0);
    const ToolRun nodes = kx_board(board, {"nodes", "--watch", "0"});
    ASSERT_EQ(::chmod(board.file("bbs").c_str(), 0755), 0);
    EXPECT_EQ(nodes.status, 1) << nodes.out << nodes.err;
    EXPECT_EQ(nodes.out.rfind("Processes with the board's files open: not known. ", 0), 0u) << nodes.out;
}

TEST(Nodes, NoHolderIsAllWellAndTheCheckSaysNothingOfIt) {
    Board board;
    write_board(board, sound_board());
    const ToolRun nodes = kx_board(board, {"nodes", "--watch", "0"});
    EXPECT_EQ(nodes.status, 0) << nodes.err;
    // Without root's rights the processes of other accounts cannot be seen, and the line says so.
    EXPECT_TRUE(nodes.out == "No other process has the board's files open.\n" ||
                nodes.out.rfind("No other process seen has the board's files open; the open files of ", 0) == 0)
        << nodes.out;
    EXPECT_EQ(kx_board(board, {"check"}).out, "No problems found in 5 users.\n");
}

TEST(Nodes, WrongWatchesAreUsageErrorsAndAMissingDirectoryIsNamed) {
    Board board;
    write_board(board, sound_board());
    const std::vector<std::vector<std::string>> wrong = {
        {"nodes", "--watch"}, {"nodes", "--watch", "ten"}, {"nodes", "--watch", "3601"},
        {"check", "--watch", "1"}, {"nodes", "extra"}};
    for (const auto& args : wrong) {
        const ToolRun run = kx_board(board, args);
        EXPECT_EQ(run.status, 2) << args.back() << " " << run.err;
        EXPECT_EQ(run.out, "");
    }
    RunOptions missing;
    missing.args = {"nodes", board.file("nothing"), "--watch", "0"};
    const ToolRun run = run_tool(board.root(), missing);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("no system directory"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace tool_test
