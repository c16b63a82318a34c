// The change engine as a library uses it: the journal's record lines of a
// general edit (the "edit" token) and of a level change read back, the
// bits an undo restores, and the board handle's change, undo and
// one-record change on a sample board beside a node: a node's change to
// another bit of a byte the run changed survives the undo.
// A binary of its own: its waits run on the real clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include <kxboard/board/board.h>
#include <kxboard/board/change_journal.h>
#include <kxboard/platform/dos.h>

using namespace kxboard;
using test_support::Peer;
using test_support::TempDir;

namespace {

constexpr long kUserRecord = 1024;
constexpr std::size_t kFlags = offsetof(USERSDATA, flags);

USERSDATA user_named(const char* name, std::int16_t level) {
    USERSDATA user{};
    std::snprintf(user.user_name, sizeof user.user_name, "%s", name);
    user.security_level = level;
    return user;
}

unsigned char* bytes_of(USERSDATA& user) { return reinterpret_cast<unsigned char*>(&user); }

// ---------------------------------------------------------------- lines

struct LineCase {
    const char* what;
    void (*edit)(USERSDATA&);
    const char* line;  // journal_record_line(7, before, after) without CR LF
};

// before: "Ann", level 10, flag bit 12 set (kept), a byte of the
// reserved tail set (kept), name tail garbage after its NUL.
USERSDATA case_before() {
    USERSDATA user = user_named("Ann", 10);
    bytes_of(user)[kFlags + 1] = 0x10;      // flag bit 12, one the run's preparation clears
    bytes_of(user)[600] = 0xAB;             // the reserved tail
    bytes_of(user)[5] = 'z';                // a byte of the name field after its NUL
    return user;
}

const LineCase kLineCases[] = {
    {"a level change: the line every journal has had", [](USERSDATA& u) { u.security_level = 20; }, ""},
    {"a flag bit the host keeps, set", [](USERSDATA& u) { u.flags[0] |= 0x08; }, nullptr},
    {"flag bit 9 and a kept bit of the same byte", [](USERSDATA& u) { u.flags[1] ^= 0x06; }, nullptr},
    {"two runs of bytes and the level", [](USERSDATA& u) {
         u.security_level = 30;
         u.user_name[5] = 'y';
         u.user_name[6] = 'x';
         u.user_name[9] = 'w';
     }, nullptr},
    {"a new name: the line names the record as the run left it", [](USERSDATA& u) {
         std::snprintf(u.user_name, 4, "%s", "Bob");
     }, nullptr},
    {"kept bits alone, as the write preparation clears them: the level change's line", [](USERSDATA& u) {
         u.flags[1] &= static_cast<std::uint8_t>(~0x10);
         bytes_of(u)[600] = 0;
     }, nullptr},
};

// What each edit's line must carry, besides its levels, kept bytes and name.
const char* const kTokens[] = {
    nullptr,
    " edit 458:00>08 name Ann",
    " edit 459:10>16 name Ann",
    " edit 5:7a00>7978,9:00>77 name Ann",
    " edit 0:416e6e>426f62 name Bob",
    nullptr,
};
static_assert(std::size(kTokens) == std::size(kLineCases));

TEST(ChangeJournal, EveryEditsLineReadsBackAsWritten) {
    for (std::size_t i = 0; i < std::size(kLineCases); ++i) {
        const LineCase& c = kLineCases[i];
        SCOPED_TRACE(c.what);
        const USERSDATA before = case_before();
        USERSDATA after = before;
        c.edit(after);
        std::string line = journal_record_line(7, before, after);
        ASSERT_GE(line.size(), 2u);
        ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
        line.resize(line.size() - 2);
        if (c.line != nullptr) {
            // The kept bytes from 458: 00, 10, 140 zeros, then ab at 600.
            EXPECT_EQ(line, "record 7 was 10 now 20 keep 0010" + std::string(280, '0') + "ab name Ann");
        }
        if (kTokens[i] != nullptr) {
            ASSERT_NE(line.find(kTokens[i]), std::string::npos) << line;
            EXPECT_EQ(line.substr(line.size() - std::strlen(kTokens[i])), kTokens[i]);
        } else {
            EXPECT_EQ(line.find(" edit "), std::string::npos);
            // The level change's line is the one the level-only call writes.
            EXPECT_EQ(line + "\r\n", journal_record_line(7, before, static_cast<std::int16_t>(after.security_level)));
        }

        JournalRecord record;
        ASSERT_EQ(read_record_line(line, record), "");
        EXPECT_EQ(record.n, 7);
        EXPECT_EQ(record.was, 10);
        EXPECT_EQ(record.now, static_cast<std::int16_t>(after.security_level));
        EXPECT_EQ(record.name, std::string(after.user_name));
        EXPECT_TRUE(record.kept_whole);
        EXPECT_EQ(record.has_edit, kTokens[i] != nullptr);
        // The undo of the record as the run left it is the record before,
        // but for what the preparation of the run's write cleared (kept).
        USERSDATA restored = after;
        restore_kept(restored, record);
        EXPECT_EQ(std::memcmp(&restored, &before, sizeof before), 0);
        EXPECT_TRUE(holds_edit(after, record));
        EXPECT_EQ(holds_edit(before, record), kTokens[i] == nullptr);
    }
}

// Lines that are not record lines, each with why; and a cut one.
TEST(ChangeJournal, ABadEditTokenIsToldAndACutOneIsACutLine) {
    const std::string start = "record 3 was 1 now 2 keep - ";
    const struct {
        const char* token;
        bool readable;
    } cases[] = {
        {"edit 460:00>01 name A", false},     // beyond the bytes a token names
        {"edit 5:0>01 name A", false},        // half a byte
        {"edit 5:00>0102 name A", false},     // after longer than before
        {"edit 5:00>01,5:00>01 name A", false},  // runs out of order
        {"edit 5:00>01,6:00>01 name A", false},  // runs that touch
        {"edit 5:00>01;7:00>01 name A", false},
        {"edit 5:00>0G name A", false},
        {"edit :00>01 name A", false},
        {"edit 5:>01 name A", false},
        {"edit 5:00>01,7:02>03 name A", true},
        {"edit 408:0a00>1400 name A", true},  // the level's bytes: "was" and "now" say them
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        JournalRecord record;
        const std::string why = read_record_line(start + c.token, record);
        EXPECT_EQ(why.empty(), c.readable) << why;
    }
    JournalRecord level_bytes;
    ASSERT_EQ(read_record_line(start + "edit 408:0a00>1400 name A", level_bytes), "");
    EXPECT_FALSE(level_bytes.has_edit);

    // Cut inside the token: a cut line whose edit is not whole.
    JournalRecord cut;
    EXPECT_NE(read_record_line(start + "edit 5:00>0", cut), "");
    ASSERT_EQ(read_record_line(start + "edit 5:00>0", cut, true, 1, 2), "");
    EXPECT_TRUE(cut.cut);
    EXPECT_FALSE(cut.kept_whole);
    EXPECT_EQ(cut.n, 3);
}

// An undo sets back only the bits the run changed: a node's later change
// to another bit of the same byte, or to a byte the run did not touch, stays.
TEST(ChangeJournal, TheUndoSetsBackOnlyTheRunsBits) {
    const USERSDATA before = user_named("Cy", 5);
    USERSDATA after = before;
    after.flags[0] |= 0x08;  // the run sets flag bit 3
    std::string line = journal_record_line(2, before, after);
    line.resize(line.size() - 2);
    JournalRecord record;
    ASSERT_EQ(read_record_line(line, record), "");

    USERSDATA now = after;
    now.flags[0] |= 0x20;   // a node sets flag bit 5
    now.user_name[300] = 'q';  // and a byte of the name field's tail
    ASSERT_TRUE(holds_edit(now, record));
    restore_kept(now, record);
    USERSDATA expected = before;
    expected.flags[0] |= 0x20;
    expected.user_name[300] = 'q';
    EXPECT_EQ(std::memcmp(&now, &expected, sizeof now), 0);

    // A node that cleared the run's bit: the record is not as the run left it.
    USERSDATA cleared = after;
    cleared.flags[0] &= static_cast<unsigned char>(~0x08);
    EXPECT_FALSE(holds_edit(cleared, record));
}

// ---------------------------------------------------------------- the handle

// A sample board (32 users) under a fresh directory.
struct SampleBoard {
    TempDir top;
    std::string board() const { return top.file("bbs"); }
    std::string file(const std::string& name) const { return board() + "/" + name; }
    SampleBoard() {
        const std::string command = std::string(SAMPLE_BOARD_PATH) + " --full " + board() + " " + top.path() + " >/dev/null";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
};

std::string record_bytes(const std::string& users_dat, long n) {
    return test_support::read_file(users_dat).substr(static_cast<std::size_t>((n - 1) * kUserRecord), kUserRecord);
}

// Sets flag bit `bit` of every user at `level`.
class set_flag_at_level final : public change_rule {
public:
    set_flag_at_level(std::int16_t level, int bit) : level_(level), bit_(bit) {}
    bool selects(const USERSDATA& user) const override {
        return user.security_level == level_ && (user.flags[bit_ / 8] & (1u << (bit_ % 8))) == 0;
    }
    void edit(USERSDATA& user) const override { user.flags[bit_ / 8] |= static_cast<std::uint8_t>(1u << (bit_ % 8)); }
    std::string description() const override { return "set flag " + std::to_string(bit_) + " in level " + std::to_string(level_); }

private:
    std::int16_t level_;
    int bit_;
};

class listed_numbers final : public change_listing {
public:
    std::vector<std::int32_t> numbers;
    void listed(std::int32_t n, const USERSDATA& before, const USERSDATA& after) override {
        numbers.push_back(n);
        EXPECT_NE(std::memcmp(&before, &after, sizeof before), 0);
    }
};

// A node: a second process with its own open of USERS.DAT that, under the
// record's lock, sets flag bit `bit` of user n and says 'W' once written.
Peer node_setting_flag(const std::string& users_dat, long n, int bit) {
    const std::string dos_path = users_dat;
    return Peer([dos_path, n, bit](Peer& self) {
        self.wait_go();
        dos::Stream* stream = dos::fsopen(dos_path.c_str(), "r+b", dos::SH_DENYNO);
        if (stream == nullptr) return 1;
        const long at = (n - 1) * kUserRecord;
        if (dos::lock(dos::fileno(stream), static_cast<std::uint32_t>(at), kUserRecord) != 0) return 2;
        unsigned char record[kUserRecord];
        if (dos::fseek(stream, at, dos::FROM_START) != 0 || dos::fread(record, 1, kUserRecord, stream) != kUserRecord)
            return 3;
        record[kFlags + bit / 8] |= static_cast<unsigned char>(1u << (bit % 8));
        if (dos::fseek(stream, at, dos::FROM_START) != 0 || dos::fwrite(record, 1, kUserRecord, stream) != kUserRecord)
            return 4;
        if (dos::fflush(stream) != 0 || dos::unlock(dos::fileno(stream), static_cast<std::uint32_t>(at), kUserRecord) != 0)
            return 5;
        self.signal('W');
        return dos::fclose(stream) == 0 ? 0 : 6;
    });
}

TEST(ChangeEngineHandle, ARunIsListedJournalledAndUndoneKeepingANodesBitOfTheSameByte) {
    SampleBoard sample;
    const std::string users_dat = sample.file("MWORK/USERS.DAT");
    const std::string original = test_support::read_file(users_dat);
    ASSERT_FALSE(original.empty());
    // The users at the first user's level, from the file itself.
    const auto level_of = [&](long n) {
        return static_cast<std::int16_t>(test_support::le_i16(original, static_cast<std::size_t>((n - 1) * kUserRecord + 408)));
    };
    const std::int16_t level = level_of(1);
    const long count = static_cast<long>(original.size()) / kUserRecord;
    std::vector<std::int32_t> at_level;
    for (long n = 1; n <= count; ++n)
        if (level_of(n) == level && (static_cast<unsigned char>(original[static_cast<std::size_t>((n - 1) * kUserRecord) + kFlags]) & 0x08) == 0)
            at_level.push_back(static_cast<std::int32_t>(n));
    ASSERT_FALSE(at_level.empty());
    const long node_user = at_level.front();

    Peer node = node_setting_flag(users_dat, node_user, 5);
    {
        auto board = Board::open(sample.board().c_str());
        ASSERT_TRUE(board) << board.message();
        const set_flag_at_level rule(level, 3);

        listed_numbers listing;
        auto dry = board->change(rule, true, &listing);
        ASSERT_TRUE(dry) << dry.message();
        EXPECT_EQ(listing.numbers, at_level);
        EXPECT_EQ(test_support::read_file(users_dat), original);  // the dry run wrote nothing

        auto run = board->change(rule);
        ASSERT_TRUE(run) << run.message();
        EXPECT_EQ(run->changed, static_cast<std::int32_t>(at_level.size()));
        EXPECT_EQ(run->run_number, 1);
        const std::string journal = test_support::read_file(sample.file("KX_BOARD.UND"));
        EXPECT_NE(journal.find(" change set flag 3\\x20in level "), std::string::npos) << journal;
        EXPECT_NE(journal.find(" edit 458:"), std::string::npos);
        EXPECT_NE(test_support::read_file(sample.file("KX_BOARD.LOG")).find("Change Security Level Report"),
                  std::string::npos);
        for (long n = 1; n <= count; ++n) {
            const bool selected = std::find(at_level.begin(), at_level.end(), n) != at_level.end();
            std::string expected = original.substr(static_cast<std::size_t>((n - 1) * kUserRecord), kUserRecord);
            if (selected) {
                USERSDATA user;
                std::memcpy(&user, expected.data(), sizeof user);
                user.flags[0] |= 0x08;
                prepare_user_record(user);
                expected.assign(reinterpret_cast<const char*>(&user), sizeof user);
            }
            EXPECT_EQ(record_bytes(users_dat, n), expected) << "user " << n;
        }

        // The node sets flag bit 5, in the same byte as the run's bit 3.
        node.go();
        ASSERT_EQ(node.wait_signal(), 'W');
        EXPECT_EQ(node.join(), 0);

        auto undone = board->undo();
        ASSERT_TRUE(undone) << undone.message();
        EXPECT_EQ(undone->changed, static_cast<std::int32_t>(at_level.size()));
        auto again = board->undo();
        EXPECT_EQ(again.status(), status::not_found) << again.message();
    }
    // Every record as before the run, but the node's bit and what the run's
    // write preparation cleared and the undo brought back (the same bytes).
    for (long n = 1; n <= count; ++n) {
        std::string expected = original.substr(static_cast<std::size_t>((n - 1) * kUserRecord), kUserRecord);
        if (n == node_user) expected[kFlags] = static_cast<char>(expected[kFlags] | 0x20);
        EXPECT_EQ(record_bytes(users_dat, n), expected) << "user " << n;
    }
}

// change_user: one record through the engine, judged under its lock; a
// run of its own in the journal, undone as any run.
TEST(ChangeEngineHandle, OneRecordsChangeIsARunOfItsOwn) {
    SampleBoard sample;
    const std::string users_dat = sample.file("MWORK/USERS.DAT");
    const std::string original = test_support::read_file(users_dat);
    auto board = Board::open(sample.board().c_str());
    ASSERT_TRUE(board) << board.message();
    int calls = 0;
    auto written = board->change_user(3, [&calls](USERSDATA& user) {
        ++calls;
        user.security_level = 77;
        return true;
    });
    ASSERT_TRUE(written) << written.message();
    EXPECT_EQ(*written, update_outcome::written);
    EXPECT_GE(calls, 2);  // judged on a copy, then edited
    EXPECT_EQ(test_support::le_i16(test_support::read_file(users_dat), 2 * kUserRecord + 408), 77);
    for (long n : {1L, 2L, 4L}) EXPECT_EQ(record_bytes(users_dat, n), original.substr(static_cast<std::size_t>((n - 1) * kUserRecord), kUserRecord));

    auto unchanged = board->change_user(3, [](USERSDATA&) { return false; });
    ASSERT_TRUE(unchanged) << unchanged.message();
    EXPECT_EQ(*unchanged, update_outcome::unchanged);
    EXPECT_EQ(board->change_user(100000, [](USERSDATA&) { return true; }).status(), status::not_found);

    // The undo of the one-record run: what the run's write preparation
    // cleared comes back from the kept bytes.
    auto undone = board->undo();
    ASSERT_TRUE(undone) << undone.message();
    EXPECT_EQ(record_bytes(users_dat, 3), original.substr(2 * kUserRecord, kUserRecord));
}

// undo(N) undoes run N itself, the later run's records kept; a run undone
// or never written is refused with its message, and nothing is written.
TEST(ChangeEngineHandle, ANamedRunIsUndoneAloneAndRefusedOnceUndone) {
    SampleBoard sample;
    const std::string users_dat = sample.file("MWORK/USERS.DAT");
    const std::string original = test_support::read_file(users_dat);
    auto board = Board::open(sample.board().c_str());
    ASSERT_TRUE(board) << board.message();
    const auto set_level = [&](std::int32_t n, std::int16_t level) {
        auto done = board->change_user(n, [level](USERSDATA& user) {
            user.security_level = level;
            return true;
        });
        ASSERT_TRUE(done) << done.message();
    };
    set_level(2, 61);  // run 1
    set_level(5, 62);  // run 2
    const std::string after_runs = test_support::read_file(users_dat);
    const std::string journal = test_support::read_file(sample.file("KX_BOARD.UND"));
    EXPECT_NE(journal.find(" change user 5 in "), std::string::npos) << journal;
    EXPECT_EQ(journal.find("change change"), std::string::npos) << journal;

    auto never = board->undo(9);
    EXPECT_EQ(never.status(), status::not_found);
    EXPECT_EQ(never.message(), "No run 9 to undo in KX_BOARD.UND.");
    EXPECT_EQ(test_support::read_file(users_dat), after_runs);

    auto first = board->undo(1);
    ASSERT_TRUE(first) << first.message();
    EXPECT_EQ(first->run_number, 1);
    EXPECT_EQ(record_bytes(users_dat, 2), original.substr(kUserRecord, kUserRecord));
    EXPECT_EQ(test_support::le_i16(test_support::read_file(users_dat), 4 * kUserRecord + 408), 62);

    auto again = board->undo(1);
    EXPECT_FALSE(again);
    EXPECT_EQ(again.message(), "Run 1 of KX_BOARD.UND is undone already.");
    // The last run not undone is run 2.
    auto last = board->undo();
    ASSERT_TRUE(last) << last.message();
    EXPECT_EQ(last->run_number, 2);
    EXPECT_EQ(test_support::read_file(users_dat), original);
}

// A board handle's run killed after its journal lines and writes but
// before its rows and footer reached KX_BOARD.LOG (made so by cutting the
// log back to its heading and the journal's "ended" line off): the next
// run makes that report whole from KX_BOARD.UND, a row recovered for
// each record as the run left it, before its own report.
TEST(ChangeEngineHandle, TheNextRunMakesABoardsCutReportWhole) {
    SampleBoard sample;
    const std::string log_path = sample.file("KX_BOARD.LOG");
    const std::string journal_path = sample.file("KX_BOARD.UND");
    std::int32_t changed = 0;
    {
        auto board = Board::open(sample.board().c_str());
        ASSERT_TRUE(board) << board.message();
        auto level = board->user(1);
        ASSERT_TRUE(level) << level.message();
        auto run = board->change(set_flag_at_level(level->security_level, 3));
        ASSERT_TRUE(run) << run.message();
        changed = run->changed;
        ASSERT_GT(changed, 0);
    }
    std::string log = test_support::read_file(log_path);
    const std::string titles = "User Name                  Old Level     New Level\r\n";
    const std::size_t rows_at = log.find(titles);
    ASSERT_NE(rows_at, std::string::npos) << log;
    const std::size_t rule_end = log.find("\r\n", rows_at + titles.size());
    ASSERT_NE(rule_end, std::string::npos);
    log.resize(rule_end + 2);  // the heading and titles alone
    test_support::write_file(log_path, log);
    std::string journal = test_support::read_file(journal_path);
    const std::size_t ended = journal.rfind("ended 1 ");
    ASSERT_NE(ended, std::string::npos) << journal;
    journal.resize(ended);
    test_support::write_file(journal_path, journal);

    {
        auto board = Board::open(sample.board().c_str());
        ASSERT_TRUE(board) << board.message();
        auto nothing = board->change(set_flag_at_level(-32768, 3));
        ASSERT_TRUE(nothing) << nothing.message();
        EXPECT_EQ(nothing->changed, 0);
        EXPECT_NE(nothing->message.find("KX_BOARD.LOG's last report was cut short: made whole, "), std::string::npos)
            << nothing->message;
    }
    const std::string whole = test_support::read_file(log_path);
    std::size_t recovered = 0;
    for (std::size_t at = whole.find("  (recovered)\r\n"); at != std::string::npos;
         at = whole.find("  (recovered)\r\n", at + 1))
        ++recovered;
    EXPECT_EQ(recovered, static_cast<std::size_t>(changed)) << whole;
    EXPECT_NE(whole.find(" rows recovered from KX_BOARD.UND"), std::string::npos);
    EXPECT_NE(test_support::read_file(journal_path).find("ended 1 "), std::string::npos);
}

// A general edit's last record line cut short (a crash in its write):
// what the run did to that record is not known from it, so the undo names
// the line, changes nothing of that record and leaves the run unmarked,
// wherever the line was cut.
TEST(ChangeEngineHandle, AGeneralRunsCutLineIsNamedAndTheRunLeftUnmarked) {
    const struct {
        const char* what;
        std::size_t keep;  // bytes of the record line kept
        const char* said;
    } cases[] = {
        {"cut before its record number", 7, "was cut short before its record number: the run is not marked undone"},
        {"cut in its levels", 15, "cannot be restored from it: the run is not marked undone"},
        {"cut in its kept bytes", 40, "cannot be restored from it: the run is not marked undone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SampleBoard sample;
        const std::string users_dat = sample.file("MWORK/USERS.DAT");
        const std::string journal_path = sample.file("KX_BOARD.UND");
        auto board = Board::open(sample.board().c_str());
        ASSERT_TRUE(board) << board.message();
        auto done = board->change_user(4, [](USERSDATA& user) {
            user.flags[0] ^= 0x01;
            return true;
        });
        ASSERT_TRUE(done) << done.message();
        std::string journal = test_support::read_file(journal_path);
        const std::size_t record_at = journal.find("record 4 ");
        ASSERT_NE(record_at, std::string::npos) << journal;
        journal.resize(record_at + c.keep);
        test_support::write_file(journal_path, journal);
        const std::string after_run = test_support::read_file(users_dat);

        auto undone = board->undo();
        EXPECT_FALSE(undone);
        EXPECT_NE(undone.message().find(c.said), std::string::npos) << undone.message();
        EXPECT_EQ(test_support::read_file(users_dat), after_run);
        EXPECT_EQ(test_support::read_file(journal_path).find("undone "), std::string::npos);
    }
}

// Sets flag bit 3 of every user that lacks it.
class set_flag_three final : public change_rule {
public:
    bool selects(const USERSDATA& user) const override { return (user.flags[0] & 0x08) == 0; }
    void edit(USERSDATA& user) const override { user.flags[0] |= 0x08; }
    std::string description() const override { return "set flag 3"; }
};

// A stop asked for once `after` records were visited, as a signal would.
class stop_after final : public change_hooks {
public:
    explicit stop_after(int after) : after_(after) {}
    void step() override { ++steps_; }
    int stop_signal() override { return steps_ >= after_ ? 15 : 0; }

private:
    int after_;
    int steps_ = 0;
};

// A run stopped between two records through the caller's hooks: cancelled,
// with the engine's line; every record it wrote is journalled, the others
// untouched, and the undo brings back the user base byte for byte.
TEST(ChangeEngineHandle, AStopThroughTheHooksEndsTheRunBetweenRecordsAndItIsUndone) {
    SampleBoard sample;
    const std::string users_dat = sample.file("MWORK/USERS.DAT");
    const std::string original = test_support::read_file(users_dat);
    const long count = static_cast<long>(original.size()) / kUserRecord;
    ASSERT_GT(count, 10);
    auto board = Board::open(sample.board().c_str());
    ASSERT_TRUE(board) << board.message();
    stop_after stop(10);
    auto run = board->change(set_flag_three(), false, nullptr, &stop);
    EXPECT_EQ(run.status(), status::cancelled);
    EXPECT_EQ(run.message(), "Stopped by signal 15: 10 of " + std::to_string(count) + " user records visited")
        << run.message();
    const std::string stopped = test_support::read_file(users_dat);
    const std::string journal = test_support::read_file(sample.file("KX_BOARD.UND"));
    for (long n = 1; n <= count; ++n) {
        const bool changed = record_bytes(users_dat, n) != original.substr(static_cast<std::size_t>((n - 1) * kUserRecord), kUserRecord);
        const bool journalled = journal.find("record " + std::to_string(n) + " was ") != std::string::npos;
        EXPECT_TRUE(journalled || !changed) << "user " << n;
        EXPECT_TRUE(n <= 10 || !changed) << "user " << n;
    }
    EXPECT_NE(stopped, original);
    auto undone = board->undo();
    ASSERT_TRUE(undone) << undone.message();
    EXPECT_EQ(test_support::read_file(users_dat), original);
}

}  // namespace
