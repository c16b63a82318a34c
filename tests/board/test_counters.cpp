// The message counters: record numbers, the clamped addition, the write
// preparation, count_message with unknown and repeated names, conference
// counts over USERS.DAT, conferences out of range, saturation, a short
// USERS.SPM, more users than user numbers, and two processes counting at
// once.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kxboard/board/counters.h>
#include <kxboard/board/name_index.h>
#include "tests/board/fixture.h"
#include <kxboard/board/hostfiles.h>

using namespace kxboard;

namespace {

using test_support::Peer;
using test_support::read_file;
using test_support::write_file;

constexpr std::size_t kCounter = 13;
constexpr std::size_t kUser = 1024;
constexpr std::size_t kUserCounterAt = 448;

using test_support::le_i16;
using test_support::le_i32;
using test_support::put_le16;
using test_support::put_le32;

// Counter records with non-zero bytes everywhere, flags 03h, counts 0.
std::string counters(std::size_t records) {
    std::string bytes(records * kCounter, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251 + 1);
    for (std::size_t r = 0; r < records; ++r) {
        put_le16(bytes, r * kCounter + 8, 0);
        bytes[r * kCounter + 12] = 0x03;
    }
    return bytes;
}
int count_of(const std::string& spm, std::int32_t record) { return le_i16(spm, (record - 1) * kCounter + 8); }

void short_pause(unsigned) { ::usleep(2000); }

// A board with mconf_count 10 and the named users, user i + 1 for name i;
// "Alias Only" is in ALIAS.IDX for user 2. Every file is open, as after
// toolkit_startup().
class Counters : public board_test::HostFilesTest {
protected:
    const std::vector<std::string> names = {"Joe Sysop", "Ann Author", "Carl Reader", "Dora Quiet"};

    void SetUp() override {
        HostFilesTest::SetUp();
        mconf_count = 10;
        std::string base;
        for (std::size_t i = 0; i < names.size(); ++i) {
            std::string user = toolkit_test::user_record(names[i], 10, std::string(1024, '\x5A'));
            put_le32(user, kUserCounterAt, 100 + static_cast<int>(i));
            base += user;
        }
        write_file(users_file(), base);
        write_file(spm_file(), counters(names.size() * 10));
        open_all();
        for (std::size_t i = 0; i < names.size(); ++i) ASSERT_NE(usersidx.add(names[i].c_str(), static_cast<int>(i) + 1), 0);
        ASSERT_NE(aliasidx.add("Alias Only", 2), 0);
    }
    void open_all() {
        users.open_standard();
        usersspm.open_standard();
        usersidx.open_standard(0);
        aliasidx.open_standard(1);
    }
    std::string users_file() const { return host("MWORK/USERS.DAT"); }
    std::string spm_file() const { return host("MWORK/USERS.SPM"); }
    std::int32_t user_counter(int user) { return le_i32(read_file(users_file()), (user - 1) * kUser + kUserCounterAt); }
    void expect_no_reports() {
        EXPECT_TRUE(toolkit_test::reported.empty()) << toolkit_test::reported.front();
    }
};

// ---------------------------------------------------------------- records

TEST(CounterRecord, IsUserBlockThenConference) {
    struct Case {
        std::int16_t mconf;
        std::int64_t user;
        std::int16_t conference;
        std::int32_t record;
    };
    const Case cases[] = {
        {10, 1, 1, 1},
        {10, 3, 4, 24},
        {10, 1, 10, 10},
        {10, 2, 1, 11},
        {10, 65535, 10, 655350},
        {10, 65536, 1, 655351},          // past the 16-bit user numbers, no wrap
        {10, 1, 0, 0},                   // conferences outside 1 to mconf_count
        {10, 1, 11, 0},
        {10, 1, -1, 0},
        {0, 1, 1, 0},
        {10, 0, 1, 0},                   // no user 0
        {10, 16519105, 9, 165191049},    // the last record within 32-bit file offsets
        {10, 16519105, 10, 0},
        {32767, 65536, 1, 0},
    };
    const std::int16_t saved = mconf_count;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mconf " << c.mconf << ", user " << c.user << ", conference " << c.conference);
        mconf_count = c.mconf;
        EXPECT_EQ(counter_record(c.user, c.conference), c.record);
    }
    mconf_count = saved;
}

TEST(ClampedCount, StaysWithin0And32767) {
    struct Case {
        std::int16_t count, delta, result;
    };
    const Case cases[] = {
        {5, -10, 0}, {5, 3, 8}, {0, 0, 0}, {32767, 1, 32767}, {32000, 1000, 32767},
        {-5, 3, 0}, {-5, 10, 5}, {-32768, -32768, 0}, {32767, 32767, 32767}, {100, -100, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(clamped_count(c.count, c.delta), c.result) << c.count << " + " << c.delta;
}

// ---------------------------------------------------------------- adjust_message_count

// User 3 in conference 4 of 10 is record 24: bytes 299 to 311, the count at
// 307 and 308. Only those two bytes change, and the flags lose bits 2..7.
TEST_F(Counters, AdjustChangesTheOneCountInPlace) {
    std::string spm = counters(40);
    put_le16(spm, 307, 5);
    spm[311] = static_cast<char>(0xFF);
    write_file(spm_file(), spm);
    EXPECT_EQ(adjust_message_count("carl reader", 4, 3), 8);
    std::string expected = spm;
    put_le16(expected, 307, 8);
    expected[311] = 0x03;
    EXPECT_EQ(read_file(spm_file()), expected);

    EXPECT_EQ(adjust_message_count("Carl Reader", 4, -10), 0);
    put_le16(expected, 307, 0);
    EXPECT_EQ(read_file(spm_file()), expected);
    EXPECT_EQ(usersspm.record.message_count.get(), 0);
    expect_no_reports();
}

TEST_F(Counters, AdjustFindsAliasesAndLeavesUnknownNamesOut) {
    const std::string before = read_file(spm_file());
    EXPECT_EQ(adjust_message_count("Nobody", 1, 5), -1);
    EXPECT_EQ(read_file(spm_file()), before);
    EXPECT_EQ(adjust_message_count("alias only", 2, 5), 5);
    EXPECT_EQ(count_of(read_file(spm_file()), 12), 5);
}

// ---------------------------------------------------------------- message_count

// A count as stored, 0 for a counter whose record lies beyond the end of a
// short USERS.SPM (never raised), -1 for a name neither index holds; the
// file is only read.
TEST_F(Counters, MessageCountReadsTheCountAndANeverRaisedOneAs0) {
    std::string spm = counters(12);  // users 1 and 2 (conferences 1 and 2 of user 2)
    put_le16(spm, 10 * kCounter + 8, 41);  // user 2, conference 1: record 11
    write_file(spm_file(), spm);
    struct Case {
        const char* name;
        std::int16_t conference;
        std::int16_t count;
    };
    const Case cases[] = {
        {"Ann Author", 1, 41}, {"alias only", 1, 41}, {"Ann Author", 2, 0}, {"Carl Reader", 4, 0},
        {"Dora Quiet", 10, 0}, {"Nobody", 1, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(message_count(c.name, c.conference), c.count) << c.name << " " << c.conference;
    EXPECT_EQ(read_file(spm_file()), spm) << "a read made the file longer or changed it";
    expect_no_reports();
    EXPECT_EQ(adjust_message_count("Carl Reader", 4, 2), 2);
    EXPECT_EQ(message_count("Carl Reader", 4), 2);
}

// ---------------------------------------------------------------- count_message

TEST_F(Counters, CountMessageRaisesTheSenderAndTheReceiver) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        int sender;         // user whose user_counter rises, or 0
        std::int32_t record; // counter record that rises in conference 3, or 0
    };
    const Case cases[] = {
        {"two users", "Joe Sysop", "Ann Author", 1, 13},
        {"unknown sender", "Nobody", "Ann Author", 0, 13},
        {"unknown receiver", "Joe Sysop", "Nobody", 1, 0},
        {"same name twice", "Dora Quiet", "dora quiet", 4, 33},
        {"alias", "Alias Only", "Alias Only", 2, 13},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string users_before = read_file(users_file());
        const std::string spm_before = read_file(spm_file());
        count_message(c.from, c.to, 3);
        const std::string users_after = read_file(users_file());
        const std::string spm_after = read_file(spm_file());

        std::string users_expected = users_before;
        if (c.sender != 0) {
            const std::size_t at = (c.sender - 1) * kUser;
            put_le32(users_expected, at + kUserCounterAt, le_i32(users_before, at + kUserCounterAt) + 1);
            std::fill(users_expected.begin() + at + 460, users_expected.begin() + at + 1024, '\0');
            users_expected[at + 459] = static_cast<char>(users_expected[at + 459] & 0x03);
        }
        EXPECT_TRUE(users_after == users_expected) << "USERS.DAT: only the sender's counter and its preparation";
        std::string spm_expected = spm_before;
        if (c.record != 0) put_le16(spm_expected, (c.record - 1) * kCounter + 8, count_of(spm_before, c.record) + 1);
        EXPECT_EQ(spm_after, spm_expected);
    }
    expect_no_reports();
}

TEST_F(Counters, CountsSaturateAndNeverWrap) {
    std::string base = read_file(users_file());
    put_le32(base, kUserCounterAt, INT32_MAX);
    write_file(users_file(), base);
    std::string spm = read_file(spm_file());
    put_le16(spm, 12 * kCounter + 8, 32767);   // user 2, conference 3
    put_le16(spm, 13 * kCounter + 8, -3);      // user 2, conference 4
    write_file(spm_file(), spm);

    count_message("Joe Sysop", "Ann Author", 3);
    count_message("Joe Sysop", "Ann Author", 4);
    EXPECT_EQ(user_counter(1), INT32_MAX);
    EXPECT_EQ(count_of(read_file(spm_file()), 13), 32767);
    EXPECT_EQ(count_of(read_file(spm_file()), 14), -2) << "count_message adds 1 without the clamp to 0";
    adjust_message_count("Ann Author", 3, 1);
    EXPECT_EQ(count_of(read_file(spm_file()), 13), 32767);
}

// ---------------------------------------------------------------- ranges

TEST_F(Counters, ConferencesOutOfRangeChangeNothing) {
    const std::string users_before = read_file(users_file());
    const std::string spm_before = read_file(spm_file());
    for (std::int16_t conference : {0, -1, 11, 32767, -32768}) {
        SCOPED_TRACE(conference);
        count_message("Joe Sysop", "Ann Author", conference);
        EXPECT_EQ(adjust_message_count("Ann Author", conference, 5), -1);
        EXPECT_EQ(message_count("Ann Author", conference), -1);
        adjust_conference_counts(conference, 5);
        EXPECT_TRUE(read_file(users_file()) == users_before);
        EXPECT_EQ(read_file(spm_file()), spm_before);
    }
    expect_no_reports();
}

// ---------------------------------------------------------------- adjust_conference_counts

TEST_F(Counters, ConferenceCountsVisitEveryUserRecord) {
    std::string spm = read_file(spm_file());
    put_le16(spm, (2 - 1) * kCounter + 8, 1);    // user 1, conference 2
    put_le16(spm, (12 - 1) * kCounter + 8, 7);   // user 2
    spm[(32 - 1) * kCounter + 12] = static_cast<char>(0xFF);
    write_file(spm_file(), spm);
    adjust_conference_counts(2, -3);
    std::string expected = spm;
    put_le16(expected, (12 - 1) * kCounter + 8, 4);
    put_le16(expected, (2 - 1) * kCounter + 8, 0);
    expected[(32 - 1) * kCounter + 12] = 0x03;
    EXPECT_EQ(read_file(spm_file()), expected);
    expect_no_reports();
}

TEST_F(Counters, EmptyUserBaseReadsAndWritesNothing) {
    write_file(users_file(), "");
    write_file(spm_file(), "");
    adjust_conference_counts(1, 5);
    EXPECT_EQ(read_file(spm_file()), "");
    expect_no_reports();
}

// A counter record beyond the end of USERS.SPM: the file grows with zeroed
// records up to it; what was there stays.
TEST_F(Counters, ShortCounterFileGrowsWithZeroedRecords) {
    const std::string head = counters(3).substr(0, 3 * kCounter + 5);  // three records and a piece
    struct Case {
        const char* name;
        void (*operation)();
        std::int32_t counted;  // the record that holds 1 afterwards, or 0 for all of user 1..4
    };
    const Case cases[] = {
        {"count_message", [] { count_message("Nobody", "Dora Quiet", 10); }, 40},
        {"adjust_message_count", [] { adjust_message_count("Dora Quiet", 7, 1); }, 37},
        {"adjust_conference_counts", [] { adjust_conference_counts(5, 1); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(spm_file(), head);
        c.operation();
        const std::string spm = read_file(spm_file());
        std::string expected = head.substr(0, 3 * kCounter) + std::string(40 * kCounter - 3 * kCounter, '\0');
        if (c.counted != 0) put_le16(expected, (c.counted - 1) * kCounter + 8, 1);
        else
            for (int user = 1; user <= 4; ++user) put_le16(expected, ((user - 1) * 10 + 5 - 1) * kCounter + 8, 1);
        const std::size_t size = c.counted != 0 ? c.counted * kCounter : 35 * kCounter;
        expected.resize(size);
        EXPECT_EQ(spm, expected);
    }
    expect_no_reports();
}

// A USERS.DAT of more records than user numbers reach: every record takes
// part once under its own number, with no 16-bit wrap onto user 1.
TEST_F(Counters, MoreUsersThanUserNumbersAreCountedOnce) {
    mconf_count = 1;
    users.close();
    const int fd = ::open(users_file().c_str(), O_RDWR | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 65537L * kUser), 0);  // sparse: all zero records
    ::close(fd);
    users.open_standard();
    write_file(spm_file(), "");
    adjust_conference_counts(1, 2);
    const std::string spm = read_file(spm_file());
    ASSERT_EQ(spm.size(), 65537 * kCounter);
    for (std::int32_t record : {1, 2, 65535, 65536, 65537}) EXPECT_EQ(count_of(spm, record), 2) << record;
    expect_no_reports();
}

// Users whose counter record would end beyond the 32-bit file range are
// left out. USERS.SPM is made sparse to that length, so nothing is written
// beyond it.
TEST_F(Counters, UsersPastTheFileRangeAreLeftOut) {
    mconf_count = 32767;
    constexpr std::int64_t kLastRecord = INT32_MAX / 13;  // 165191049
    const std::int64_t last_user = (kLastRecord - 1) / 32767 + 1;  // 5042: conference 1 still fits
    users.close();
    usersspm.close();
    for (const auto& [file, size] : {std::pair{users_file(), (last_user + 3) * 1024L},
                                     std::pair{spm_file(), kLastRecord * 13}}) {
        const int fd = ::open(file.c_str(), O_RDWR | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
    }
    users.open_standard();
    usersspm.open_standard();
    adjust_conference_counts(1, 1);
    expect_no_reports();
    usersspm.close();
    const int fd = ::open(spm_file().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto count_at = [fd](std::int64_t record) {
        unsigned char b[2] = {0, 0};
        EXPECT_EQ(::pread(fd, b, 2, (record - 1) * 13 + 8), 2);
        return b[0] | b[1] << 8;
    };
    EXPECT_EQ(count_at(1), 1);
    EXPECT_EQ(count_at((last_user - 1) * 32767 + 1), 1);
    EXPECT_EQ(::lseek(fd, 0, SEEK_END), kLastRecord * 13);
    ::close(fd);
}

// ---------------------------------------------------------------- one lock

// Seen through the system calls: each counter change reads its record and
// writes it back under one region lock on the record, never letting go of
// it in between, whatever runs before (a file extended up to the record).
TEST_F(Counters, EachChangeReadsAndWritesBackUnderOneLock) {
    struct Case {
        const char* name;
        std::size_t spm_records;  // USERS.SPM's length before the change
        void (*operation)();
        bool users_file;          // the record watched is in USERS.DAT, not USERS.SPM
        std::vector<std::int32_t> records;
    };
    const Case cases[] = {
        {"adjust_message_count", 40, [] { adjust_message_count("Carl Reader", 4, 1); }, false, {24}},
        {"count_message, the receiver's count", 40, [] { count_message("Joe Sysop", "Ann Author", 3); }, false, {13}},
        {"count_message, the sender's counter", 40, [] { count_message("Joe Sysop", "Ann Author", 3); }, true, {1}},
        {"count_message beyond the end of USERS.SPM", 3, [] { count_message("Nobody", "Dora Quiet", 10); }, false, {40}},
        {"adjust_conference_counts", 40, [] { adjust_conference_counts(2, 1); }, false, {2, 12, 22, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        usersspm.close();
        write_file(spm_file(), counters(c.spm_records));
        usersspm.open_standard();
        const std::string spm_before = read_file(spm_file());
        const std::string users_before = read_file(users_file());
        const auto size = static_cast<std::int64_t>(c.users_file ? kUser : kCounter);
        std::vector<toolkit_test::FileCall> calls;
        {
            toolkit_test::WatchedFile file(c.users_file ? users_file() : spm_file());
            c.operation();
            calls = file.calls;
        }
        for (std::int32_t record : c.records) {
            SCOPED_TRACE(testing::Message() << "record " << record);
            EXPECT_TRUE(toolkit_test::read_and_written_under_one_lock(calls, (record - 1) * size, size));
            if (c.users_file) {
                EXPECT_EQ(user_counter(record), le_i32(users_before, (record - 1) * kUser + kUserCounterAt) + 1);
            } else {
                const std::string spm = read_file(spm_file());
                const int before = spm_before.size() >= record * kCounter ? count_of(spm_before, record) : 0;
                EXPECT_EQ(count_of(spm, record), before + 1);
            }
        }
    }
    expect_no_reports();
}

// ---------------------------------------------------------------- two processes

// Both processes count 2000 messages from and to the same user: neither
// count loses a change of the other.
TEST_F(Counters, TwoProcessesCountingLoseNothing) {
    constexpr int kEach = 2000;
    std::vector<std::unique_ptr<Peer>> peers;
    for (int process = 0; process < 2; ++process) {
        peers.push_back(std::make_unique<Peer>([&](Peer& p) {
            dos::set_delay_hook(short_pause);
            open_all();  // its own opens, so its locks are its own
            p.signal();
            p.wait_go();
            for (int i = 0; i < kEach; ++i) count_message("Ann Author", "ann author", 7);
            return toolkit_test::reported.empty() ? 0 : 2;
        }));
    }
    for (auto& p : peers) ASSERT_EQ(p->wait_signal(), '!');
    for (auto& p : peers) p->go();
    for (auto& p : peers) EXPECT_EQ(p->join(), 0);
    EXPECT_EQ(count_of(read_file(spm_file()), 17), 2 * kEach);
    EXPECT_EQ(user_counter(2), 101 + 2 * kEach);
}

// From an empty USERS.SPM, both processes count one message for each of 300
// users in turn, each count growing the file: every user ends with 2.
TEST_F(Counters, TwoProcessesGrowingTheFileLoseNothing) {
    constexpr int kUsers = 300;
    for (int user = 5; user <= kUsers; ++user)
        ASSERT_NE(usersidx.add(("User " + std::to_string(user)).c_str(), user), 0);
    std::string base;
    for (int user = 1; user <= kUsers; ++user) base += toolkit_test::user_record("U", 10);
    write_file(users_file(), base);
    write_file(spm_file(), "");
    std::vector<std::string> names_by_user(kUsers + 1);
    for (int user = 1; user <= kUsers; ++user)
        names_by_user[user] = user <= 4 ? names[user - 1] : "User " + std::to_string(user);

    std::vector<std::unique_ptr<Peer>> peers;
    for (int process = 0; process < 2; ++process) {
        peers.push_back(std::make_unique<Peer>([&](Peer& p) {
            dos::set_delay_hook(short_pause);
            open_all();
            p.signal();
            p.wait_go();
            for (int user = 1; user <= kUsers; ++user) count_message("Nobody", names_by_user[user].c_str(), 10);
            return toolkit_test::reported.empty() ? 0 : 2;
        }));
    }
    for (auto& p : peers) ASSERT_EQ(p->wait_signal(), '!');
    for (auto& p : peers) p->go();
    for (auto& p : peers) EXPECT_EQ(p->join(), 0);
    const std::string spm = read_file(spm_file());
    ASSERT_EQ(spm.size(), kUsers * 10 * kCounter);
    for (int user = 1; user <= kUsers; ++user) ASSERT_EQ(count_of(spm, user * 10), 2) << "user " << user;
}

}  // namespace
