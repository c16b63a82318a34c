// The who's-on queue: each operation's result and the record it leaves in
// the file and in the buffer, the wrap of both indexes, a full ring, stored
// indexes of 1024 or more, a closed file, a write-back that fails, and real
// processes putting into and taking from one queue at once.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kxboard/board/whoson.h>
#include "tests/support/support.h"
#include "tests/board/fixture.h"

using namespace kxboard;

namespace toolkit_test {
namespace {

using test_support::Peer;
using test_support::exists;
using test_support::read_file;
using test_support::write_file;

constexpr std::size_t kRecord = 4096;
constexpr std::size_t kRing = 61, kPut = 1089, kTake = 1091, kTail = 1093;
constexpr int kNodes = 3;

using test_support::put_le16;

int le16(const std::string& bytes, std::size_t at) { return static_cast<int>(test_support::le_u16(bytes, at)); }

// A node's record as the host might leave it: its own bytes before and
// after the ring, a ring of known bytes, the indexes, and junk in the
// reserved tail that a write-back must clear.
std::string node_record(int node, int put, int take) {
    std::string bytes(kRecord, '\0');
    for (std::size_t i = 0; i < kRing; ++i) bytes[i] = static_cast<char>(0xC0 + node + i);
    for (std::size_t i = 0; i < 1024; ++i) bytes[kRing + i] = static_cast<char>(i * 7 + node);
    for (std::size_t i = 1085; i < kPut; ++i) bytes[i] = static_cast<char>(0xE0 + node + i);
    put_le16(bytes, kPut, put);
    put_le16(bytes, kTake, take);
    for (std::size_t i = kTail; i < kRecord; ++i) bytes[i] = static_cast<char>(0xA5 ^ i);
    return bytes;
}

std::string buffer_of(const WHOSON_DAT& file) {
    return std::string(reinterpret_cast<const char*>(&file.record), sizeof file.record);
}

class WhosOn : public board_test::HostFilesTest {
protected:
    std::vector<std::string> records;  // as written to the file, node 1 first

    void SetUp() override {
        HostFilesTest::SetUp();
        for (int node = 1; node <= kNodes; ++node) records.push_back(node_record(node, 0, 0));
        write_records();
    }
    void write_records() {
        std::string file;
        for (const std::string& r : records) file += r;
        write_file(path(), file);
        whoson.open_standard();
        ASSERT_EQ(whoson.is_open, 1);
    }
    std::string path() const { return host("MWORK/WHOSON.DAT"); }
    // Made by a concurrent writer once it has put all its bytes.
    std::string done_marker(int writer) const { return host("writer" + std::to_string(writer) + ".done"); }
    std::string in_file(int node) const { return read_file(path()).substr((node - 1) * kRecord, kRecord); }
    int put_index(int node) const { return le16(in_file(node), kPut); }
    int take_index(int node) const { return le16(in_file(node), kTake); }
};

// ---------------------------------------------------------------- one operation

struct Slot {
    int slot;
    int byte;
};

struct OperationCase {
    const char* name;
    int put_before, take_before;
    std::vector<Slot> ring_before;  // slots set before the operation
    std::function<int()> operation;  // on node 2
    int result;
    int put_after, take_after;      // in the file
    std::vector<Slot> ring_after;   // slots the put filled
    bool written;
};

int has_data() { return whoson_has_data(whoson, 2); }
int take() { return whoson_getc(whoson, 2); }
std::function<int()> put_byte(int c) {
    return [c] { return whoson_putc(whoson, 2, static_cast<std::int16_t>(c)); };
}
std::function<int()> put_text(std::string text) {
    return [text] { return whoson_puts(whoson, 2, text.c_str()); };
}
std::string g_line;  // what the last get_line took
std::function<int()> get_line(int size) {
    return [size] {
        std::vector<char> buffer(static_cast<std::size_t>(size), 'x');
        const int taken = whoson_gets(whoson, 2, buffer.data(), size);
        g_line = buffer.data();
        return taken;
    };
}
std::vector<Slot> filled(int from, int count, char c) {
    std::vector<Slot> slots;
    for (int i = 0; i < count; ++i) slots.push_back({(from + i) % 1024, c});
    return slots;
}

// Each case on node 2 between nodes 1 and 3, which must stay untouched.
// A record written back keeps bytes 0..60 and 1085..1088 and every ring
// slot the operation did not fill, carries the new indexes, and has its
// bytes 1093..4095 zeroed; a record not written is the file's as it was.
TEST_F(WhosOn, EachOperationOnOneRecord) {
    const OperationCase cases[] = {
        {"has_data, empty", 0, 0, {}, has_data, 0, 0, 0, {}, false},
        {"has_data, one unread", 1, 0, {}, has_data, 1, 1, 0, {}, false},
        {"has_data, one unread across the wrap", 0, 1023, {}, has_data, 1, 0, 1023, {}, false},
        {"take, empty", 7, 7, {}, take, -1, 7, 7, {}, false},
        {"take, one unread", 1, 0, {{0, 'x'}}, take, 'x', 1, 1, {}, true},
        {"getc delivers 200, not a negative value", 1, 0, {{0, 200}}, take, 200, 1, 1, {}, true},
        {"getc at take_index 1023 wraps to 0", 5, 1023, {{1023, 'w'}}, take, 'w', 5, 0, {}, true},
        {"putc 65 into an empty queue", 0, 0, {}, put_byte(65), 1, 1, 0, {{0, 65}}, true},
        {"putc 200", 0, 0, {}, put_byte(200), 1, 1, 0, {{0, 200}}, true},
        {"putc 321 stores its low byte, 65", 0, 0, {}, put_byte(321), 1, 1, 0, {{0, 65}}, true},
        {"putc -1 stores 255", 0, 0, {}, put_byte(-1), 1, 1, 0, {{0, 255}}, true},
        {"putc at put_index 1023 wraps to 0", 1023, 1023, {}, put_byte('p'), 1, 0, 1023, {{1023, 'p'}}, true},
        {"puts of an empty string still writes", 9, 4, {}, put_text(""), 0, 9, 4, {}, true},
        {"puts across the wrap", 1022, 1022, {}, put_text("abc"), 3, 1, 1022, {{1022, 'a'}, {1023, 'b'}, {0, 'c'}}, true},
        {"puts of 1023 characters fills the ring", 0, 0, {}, put_text(std::string(1023, 'q')), 1023, 1023, 0, filled(0, 1023, 'q'), true},
        // A full ring drops what does not fit and never overwrites unread bytes.
        {"putc into a full ring", 1023, 0, {}, put_byte('z'), 0, 1023, 0, {}, true},
        {"putc into a full ring across the wrap", 499, 500, {}, put_byte('z'), 0, 499, 500, {}, true},
        {"puts into a ring with two free slots", 1021, 0, {}, put_text("abcdef"), 2, 1023, 0, {{1021, 'a'}, {1022, 'b'}}, true},
        {"puts of 1024 characters into an empty queue", 3, 3, {}, put_text(std::string(1024, 'r')), 1023, 2, 3, filled(3, 1023, 'r'), true},
        // Stored indexes of 1024 or more count modulo 1024.
        {"has_data, indexes 1029 and 5 are equal", 1029, 5, {}, has_data, 0, 1029, 5, {}, false},
        {"getc at take_index 65535 delivers slot 1023", 2, 65535, {{1023, 'm'}}, take, 'm', 2, 0, {}, true},
        {"putc at put_index 2000 fills slot 976", 2000, 0, {}, put_byte('n'), 1, 977, 0, {{976, 'n'}}, true},
        {"getc at take_index 1024 delivers slot 0", 3, 1024, {{0, 'o'}}, take, 'o', 3, 1, {}, true},
        {"gets, empty", 7, 7, {}, get_line(16), 0, 7, 7, {}, false},
        {"gets with room for the NUL alone", 3, 0, {}, get_line(1), 0, 3, 0, {}, false},
        {"gets takes every unread byte", 3, 0, {{0, 'a'}, {1, 'b'}, {2, 'c'}}, get_line(16), 3, 3, 3, {}, true},
        {"gets stops after a line end", 4, 0, {{0, 'a'}, {1, '\n'}, {2, 'b'}}, get_line(16), 2, 4, 2, {}, true},
        {"gets stops at size - 1", 3, 0, {{0, 'a'}, {1, 'b'}, {2, 'c'}}, get_line(3), 2, 3, 2, {}, true},
        {"gets across the wrap", 1, 1023, {{1023, 'y'}, {0, 'z'}}, get_line(16), 2, 1, 1, {}, true},
    };
    for (const OperationCase& c : cases) {
        SCOPED_TRACE(c.name);
        records[1] = node_record(2, c.put_before, c.take_before);
        for (const Slot& s : c.ring_before) records[1][kRing + s.slot] = static_cast<char>(s.byte);
        write_records();
        const std::string before = records[1];

        EXPECT_EQ(c.operation(), c.result);

        const std::string after = in_file(2);
        if (c.written) {
            std::string expected = before;
            put_le16(expected, kPut, c.put_after);
            put_le16(expected, kTake, c.take_after);
            for (const Slot& s : c.ring_after) expected[kRing + s.slot] = static_cast<char>(s.byte);
            std::memset(expected.data() + kTail, 0, kRecord - kTail);
            EXPECT_EQ(after, expected);
        } else {
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(le16(after, kPut), c.put_after);
        EXPECT_EQ(le16(after, kTake), c.take_after);
        EXPECT_EQ(buffer_of(whoson), after) << "the buffer holds the record as last read or written";
        EXPECT_EQ(in_file(1), records[0]);
        EXPECT_EQ(in_file(3), records[2]);
    }
    EXPECT_TRUE(reported.empty());
    EXPECT_EQ(pauses, 0);
}

// ---------------------------------------------------------------- sequences

// 1001 bytes put, then taken by gets in one read, one write-back and one
// lock over both, in their order; the string ends at a line end.
TEST_F(WhosOn, GetsTakesWhatIsThereUnderOneLock) {
    std::string text;
    for (int i = 0; i < 1001; ++i) text += static_cast<char>('a' + i % 26);
    ASSERT_EQ(whoson_puts(whoson, 2, text.c_str()), 1001);
    ASSERT_EQ(whoson_puts(whoson, 2, "line\nnext"), 9);
    std::vector<char> buffer(2048);
    std::vector<FileCall> calls;
    {
        WatchedFile file(path());
        EXPECT_EQ(whoson_gets(whoson, 2, buffer.data(), static_cast<int>(buffer.size())), 1006);
        calls = file.calls;
    }
    EXPECT_EQ(std::string(buffer.data()), text + "line\n");
    EXPECT_EQ(to_string(calls), "L 4096+4096; R 4096+4096; W 4096+4096; U 4096+4096; ");
    EXPECT_EQ(whoson_gets(whoson, 2, buffer.data(), static_cast<int>(buffer.size())), 4);
    EXPECT_EQ(std::string(buffer.data()), "next");
    EXPECT_EQ(whoson_gets(whoson, 2, buffer.data(), static_cast<int>(buffer.size())), 0);
    EXPECT_EQ(std::string(buffer.data()), "");
    EXPECT_TRUE(reported.empty());
}

TEST_F(WhosOn, RecordOfZerosIsAnEmptyQueue) {
    records[1] = std::string(kRecord, '\0');
    write_records();
    EXPECT_EQ(whoson_has_data(whoson, 2), 0);
    EXPECT_EQ(whoson_getc(whoson, 2), -1);
    EXPECT_EQ(in_file(2), records[1]);
}

TEST_F(WhosOn, PutOneThenTakeTwice) {
    records[1] = std::string(kRecord, '\0');
    write_records();
    EXPECT_EQ(whoson_putc(whoson, 2, 65), 1);
    EXPECT_EQ(whoson_has_data(whoson, 2), 1);
    EXPECT_EQ(whoson_getc(whoson, 2), 65);
    EXPECT_EQ(whoson_getc(whoson, 2), -1);
    EXPECT_EQ(put_index(2), 1);
    EXPECT_EQ(take_index(2), 1);
}

TEST_F(WhosOn, RingOf1023CharactersIsDeliveredInOrder) {
    std::string text;
    for (int i = 0; i < 1023; ++i) text += static_cast<char>('!' + i % 90);
    records[1] = node_record(2, 700, 700);
    write_records();
    EXPECT_EQ(whoson_puts(whoson, 2, text.c_str()), 1023);
    EXPECT_EQ(whoson_putc(whoson, 2, 'X'), 0) << "full";
    std::string taken;
    for (int c; (c = whoson_getc(whoson, 2)) >= 0;) taken += static_cast<char>(c);
    EXPECT_EQ(taken, text);
    EXPECT_EQ(whoson_has_data(whoson, 2), 0);
    EXPECT_EQ(put_index(2), 699);
    EXPECT_EQ(take_index(2), 699);
}

// Closed, the file transfers nothing: each operation is reported as a
// failure and gives its failure result, the buffer untouched.
TEST_F(WhosOn, ClosedFileIsReportedAndChangesNothing) {
    const std::string file_before = read_file(path());
    whoson.close();
    std::memset(&whoson.record, 0, sizeof whoson.record);
    char line[8] = "x";
    EXPECT_EQ(whoson_has_data(whoson, 2), 0);
    EXPECT_EQ(whoson_puts(whoson, 2, "hi"), 0);
    EXPECT_EQ(whoson_putc(whoson, 2, 'h'), 0);
    EXPECT_EQ(whoson_getc(whoson, 2), -1);
    EXPECT_EQ(whoson_gets(whoson, 2, line, sizeof line), -1);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(whoson.record.put_index.get(), 0);
    EXPECT_EQ(read_file(path()), file_before);
    EXPECT_EQ(reported, std::vector<std::string>(5, "Not open: " + reported_path("MWORK\\WHOSON.DAT")));
}

TEST_F(WhosOn, MissingNodeRecordIsReportedAndNothingIsWritten) {
    const std::string file_before = read_file(path());
    EXPECT_EQ(whoson_putc(whoson, kNodes + 1, 'a'), 0);
    EXPECT_EQ(whoson_getc(whoson, kNodes + 1), -1);
    EXPECT_EQ(reported, std::vector<std::string>(2, "Unable to read: " + reported_path("MWORK\\WHOSON.DAT")));
    EXPECT_EQ(read_file(path()), file_before) << "no record appended from a stale buffer";
}

// A write-back that fails every time: each operation that changes the
// queue reports it and gives what it gives for nothing done, and the
// record stays as it was.
TEST_F(WhosOn, FailedWriteBackIsReportedAndGivesNothingStored) {
    struct Case {
        const char* name;
        std::function<int()> operation;  // on node 2, which holds one unread 'u'
        int result;
    };
    const Case cases[] = {
        {"putc", put_byte('a'), 0},
        {"puts", put_text("abc"), 0},
        {"getc", take, -1},
        {"gets", get_line(16), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reported.clear();
        records[1] = node_record(2, 1, 0);
        records[1][kRing] = 'u';
        write_records();
        const std::string before = read_file(path());
        {
            WatchedFile file(path());
            file.fail_writes = true;
            EXPECT_EQ(c.operation(), c.result);
        }
        ASSERT_FALSE(reported.empty());
        for (const std::string& message : reported)
            EXPECT_EQ(message, "Unable to write: " + reported_path("MWORK\\WHOSON.DAT"));
        EXPECT_EQ(read_file(path()), before);
    }
}

// ---------------------------------------------------------------- concurrency

// A writer's byte for its n-th put: writers 0 and 1 use disjoint values,
// none of them NUL, so every byte tells whose it is and where it stood.
char writer_byte(int writer, int n) { return static_cast<char>(1 + writer * 127 + n % 127); }

void short_pause(unsigned) { ::usleep(500); }

// Two processes put 10000 bytes each into node 1's queue, in strings of
// varying length and single bytes, putting again whatever did not fit,
// while this process takes. Every byte reported stored is taken exactly
// once, in its writer's order, and none is lost. The taker stops when it
// has every byte, or when both writers have said they are done and the
// queue is empty: a lost byte is then a failure at once, however slowly
// the processes ran.
TEST_F(WhosOn, TwoWritersAndATakerLoseNothing) {
    constexpr int kBytesEach = 10000;
    records[0] = std::string(kRecord, '\0');
    write_records();
    whoson.close();  // each process opens the file itself, so its locks are its own

    std::vector<std::unique_ptr<Peer>> writers;
    for (int writer = 0; writer < 2; ++writer) {
        const std::string done = done_marker(writer);
        writers.push_back(std::make_unique<Peer>([writer, done](Peer& self) {
            dos::set_delay_hook(short_pause);
            whoson.open_standard();
            self.signal();
            self.wait_go();
            int sent = 0;
            for (int round = 0; sent < kBytesEach; ++round) {
                const int length = std::min(1 + round % 37, kBytesEach - sent);
                std::string text;
                for (int i = 0; i < length; ++i) text += writer_byte(writer, sent + i);
                sent += round % 5 == 0 ? whoson_putc(whoson, 1, static_cast<unsigned char>(text[0]))
                                       : whoson_puts(whoson, 1, text.c_str());
            }
            write_file(done, "");
            return reported.empty() ? 0 : 1;
        }));
    }
    dos::set_delay_hook(short_pause);
    whoson.open_standard();
    for (auto& w : writers) ASSERT_EQ(w->wait_signal(), '!');
    for (auto& w : writers) w->go();

    std::string taken[2];
    while (taken[0].size() + taken[1].size() < 2u * kBytesEach) {
        // Both done before the look, so an empty queue then is the end.
        const bool writers_done = exists(done_marker(0)) && exists(done_marker(1));
        const int c = whoson_getc(whoson, 1);
        if (c >= 0) taken[c < 128 ? 0 : 1] += static_cast<char>(c);
        else if (writers_done) break;
    }
    for (auto& w : writers) EXPECT_EQ(w->join(), 0);
    EXPECT_EQ(whoson_getc(whoson, 1), -1) << "nothing delivered twice";
    for (int writer = 0; writer < 2; ++writer) {
        SCOPED_TRACE(testing::Message() << "writer " << writer);
        std::string expected;
        for (int n = 0; n < kBytesEach; ++n) expected += writer_byte(writer, n);
        ASSERT_EQ(taken[writer].size(), expected.size());
        EXPECT_EQ(taken[writer], expected);
    }
    EXPECT_TRUE(reported.empty());
}

// A node holding node 2's record locked holds up a put until it lets go;
// the put then lands whole, after the node's own change.
TEST_F(WhosOn, PutWaitsForANodeHoldingTheRecord) {
    LockHolder holder(path(), kRecord, kRecord);
    ASSERT_TRUE(holder.held());
    release_at_pause(holder, 3);
    EXPECT_EQ(whoson_puts(whoson, 2, "late"), 4);
    on_pause = nullptr;
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(in_file(2).substr(kRing, 4), "late");
    EXPECT_EQ(put_index(2), 4);
    EXPECT_TRUE(reported.empty());
}

}  // namespace
}  // namespace toolkit_test
