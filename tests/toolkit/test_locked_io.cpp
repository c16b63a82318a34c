// Locked stream operations: the whole-file lock of each, what it gives
// without the lock, the NUL-terminated string read, the count of a long
// write, and that no byte of a transfer crosses the unlock in a buffer.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "tests/support/support.h"
#include "tests/toolkit/fixture.h"
#include <kxboard/toolkit/locked_io.h>

using namespace kxboard;

namespace toolkit_test {
namespace {

using test_support::read_file;
using test_support::write_file;

// Every data byte. A lock to the end of the file and beyond would also
// cover the byte where deny-write streams keep their mark, and refuse
// every open for writing.
constexpr long kWholeFile = 1L << 31;

class LockedIo : public BoardTest {
protected:
    void TearDown() override {
        if (stream != nullptr) dos::fclose(stream);
        BoardTest::TearDown();
    }
    dos::Stream* open(const std::string& content, const char* mode = "r+b") {
        write_file(host("DATA.TXT"), content);
        stream = shared_open((dos_dir() + "DATA.TXT").c_str(), mode, dos::SH_DENYNO);
        EXPECT_NE(stream, nullptr);
        return stream;
    }
    std::string path() const { return host("DATA.TXT"); }
    struct Expected {
        std::string result;
        std::string file;  // the file's content afterwards
    };
    void expect_transfers_without_lock(const std::string& content, const Expected (&expected)[6]);

    dos::Stream* stream = nullptr;
};

// One operation on the stream, its result written as text.
struct Operation {
    const char* name;
    std::function<std::string(dos::Stream*)> run;
};

std::string text_of(const char* line) { return line == nullptr ? "none" : "\"" + std::string(line) + "\""; }

const Operation kOperations[] = {
    {"locked_getc", [](dos::Stream* s) { return std::to_string(locked_getc(s)); }},
    {"locked_putc", [](dos::Stream* s) { return std::to_string(locked_putc(0x15A, s)); }},
    {"locked_gets",
     [](dos::Stream* s) {
         char buf[16];
         return text_of(locked_gets(buf, sizeof buf, s));
     }},
    {"locked_puts", [](dos::Stream* s) { return std::to_string(locked_puts("PQ", s) >= 0 ? 0 : -1); }},
    {"locked_printf", [](dos::Stream* s) { return std::to_string(locked_printf(s, "<%d>", 42)); }},
    {"locked_read_string",
     [](dos::Stream* s) {
         char buf[8] = "xxxxxxx";
         char* end = locked_read_string(buf, 7, s);
         return text_of(buf) + " at " + std::to_string(end - buf);
     }},
};

// With nothing locked (no sharing support, or an empty file), a peer that
// holds the whole file does not delay a transfer.
void LockedIo::expect_transfers_without_lock(const std::string& content, const Expected (&expected)[6]) {
    write_file(path(), content);
    LockHolder holder(path(), 0, kWholeFile);
    ASSERT_TRUE(holder.held());
    for (std::size_t i = 0; i < std::size(kOperations); ++i) {
        dos::Stream* s = open(content);
        EXPECT_EQ(kOperations[i].run(s), expected[i].result) << kOperations[i].name;
        dos::fclose(s);
        stream = nullptr;
        EXPECT_EQ(read_file(host("DATA.TXT")), expected[i].file) << kOperations[i].name;
    }
    EXPECT_EQ(pauses, 0);
    holder.release();
}

TEST_F(LockedIo, WithoutSharingSupportNothingIsLocked) {
    share_installed = 0;
    const Expected expected[] = {
        {"97", "ab\ncd"},      {"90", "Zb\ncd"}, {"\"ab\n\"", "ab\ncd"},
        {"0", "PQ\ncd"},       {"4", "<42>d"},   {"\"ab\ncd\" at 5", "ab\ncd"},
    };
    expect_transfers_without_lock("ab\ncd", expected);
}

TEST_F(LockedIo, AnEmptyFileIsNotLocked) {
    const Expected expected[] = {
        {"-1", ""}, {"90", "Z"}, {"none", ""}, {"0", "PQ"}, {"4", "<42>"}, {"\"\" at 0", ""},
    };
    expect_transfers_without_lock("", expected);
}

TEST_F(LockedIo, APeerHoldingTheWholeFileGivesEachFailureValueAfterSixtyAttempts) {
    const std::string content = "ab\ncd";
    const char* failure[] = {"-1", "-1", "none", "-1", "-1", "\"\" at 0"};
    write_file(path(), content);
    LockHolder holder(path(), 0, kWholeFile);
    ASSERT_TRUE(holder.held());
    for (std::size_t i = 0; i < std::size(kOperations); ++i) {
        pauses = 0;
        dos::Stream* s = open(content);
        EXPECT_EQ(kOperations[i].run(s), failure[i]) << kOperations[i].name;
        EXPECT_EQ(pauses, kAttempts) << kOperations[i].name;
        EXPECT_EQ(dos::ftell(s), 0) << kOperations[i].name << ": the stream moved";
        dos::fclose(s);
        stream = nullptr;
        EXPECT_EQ(read_file(path()), content) << kOperations[i].name;
    }
    holder.release();
}

// The lock covers [0, length) with the length measured when the operation
// starts: a peer's lock on any byte of it delays the transfer, one beyond
// it does not, not even a write that appends there.
TEST_F(LockedIo, TheLockCoversTheFileAsLongAsItIsAtTheStart) {
    struct Case {
        const char* label;
        long peer_offset;
        bool append;  // locked_putc at the end, else locked_getc at the start
        bool delays;
    };
    const Case cases[] = {
        {"read, peer on the first byte", 0, false, true},
        {"read, peer on the last byte", 5, false, true},
        {"read, peer beyond the end", 6, false, false},
        {"append, peer on the last byte", 5, true, true},
        {"append, peer on the appended byte", 6, true, false},
    };
    for (const auto& c : cases) {
        pauses = 0;
        dos::Stream* s = open("abcdef");
        LockHolder holder(path(), c.peer_offset, 1);
        ASSERT_TRUE(holder.held());
        release_at_next_pause(holder);
        if (c.append) {
            ASSERT_EQ(dos::fseek(s, 0, dos::FROM_END), 0);
            EXPECT_EQ(locked_putc('g', s), 'g') << c.label;
        } else {
            EXPECT_EQ(locked_getc(s), 'a') << c.label;
        }
        EXPECT_EQ(pauses, c.delays ? 1 : 0) << c.label;
        holder.release();
        dos::fclose(s);
        stream = nullptr;
    }
}

TEST_F(LockedIo, EachOperationMeasuresTheFileAgain) {
    dos::Stream* s = open("abc");
    ASSERT_EQ(dos::fseek(s, 0, dos::FROM_END), 0);
    EXPECT_EQ(locked_putc('d', s), 'd');
    EXPECT_EQ(file_length(s), 4);
    EXPECT_EQ(dos::ftell(s), 4);
    ASSERT_EQ(dos::fseek(s, 0, dos::FROM_START), 0);
    LockHolder holder(path(), 3, 1);  // the byte appended by the last operation
    ASSERT_TRUE(holder.held());
    release_at_next_pause(holder);
    EXPECT_EQ(locked_getc(s), 'a');
    EXPECT_EQ(pauses, 1);
    holder.release();
}

TEST_F(LockedIo, ReadStringStopsAtItsNulItsMaximumOrTheEndOfTheFile) {
    using namespace std::string_literals;
    struct Case {
        std::uint16_t max;
        std::string content;
        std::string string;
        std::int32_t stands_at;
    };
    const Case cases[] = {
        {10, "ab\0cd"s, "ab", 3},  // after the NUL
        {3, "abcde\0"s, "abc", 3},
        {0, "abc", "", 0},
        {10, "abc", "abc", 3},  // the end of the file ends the string: no byte 255
        {5, "abcde", "abcde", 5},
        {10, "", "", 0},
    };
    for (const auto& c : cases) {
        const std::string label = "max " + std::to_string(c.max) + " on \"" + c.content + "\"";
        dos::Stream* s = open(c.content);
        char buf[16];
        std::memset(buf, 'x', sizeof buf);
        char* end = locked_read_string(buf, c.max, s);
        EXPECT_EQ(std::string(buf), c.string) << label;
        EXPECT_EQ(end, buf + c.string.size()) << label;
        EXPECT_EQ(buf[c.string.size() + 1], 'x') << label << ": written beyond the string";
        EXPECT_EQ(dos::ftell(s), c.stands_at) << label;
        dos::fclose(s);
        stream = nullptr;
    }
    EXPECT_EQ(pauses, 0);
}

// A peer that waits for the whole file's lock, then reads the file.
int peer_reads_under_lock(const std::string& path, const std::string& expected, test_support::Peer& self) {
    int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) return 2;
    self.signal();
    struct flock whole = test_support::lock_region(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLKW, &whole) != 0) return 3;
    char bytes[64];
    const ssize_t n = ::pread(fd, bytes, sizeof bytes, 0);
    return n >= 0 && std::string(bytes, static_cast<std::size_t>(n)) == expected ? 0 : 1;
}

// A write of more than 32767 characters is written whole; its count is
// reported as 32767, never wrapped to a negative or smaller one.
TEST_F(LockedIo, WritesOfMoreThan32767CharactersGive32767) {
    struct Case {
        std::size_t length;
        std::int16_t result;
    };
    const Case cases[] = {{32766, 32766}, {32767, 32767}, {32768, 32767}, {40000, 32767}, {65536 + 5, 32767}};
    for (const Case& c : cases) {
        const std::string text(c.length, 'w');
        for (int printf_form = 0; printf_form < 2; ++printf_form) {
            SCOPED_TRACE(testing::Message() << (printf_form ? "locked_printf" : "locked_puts") << " of " << c.length);
            dos::Stream* s = open("log\n", "a+");
            const std::int16_t result =
                printf_form ? locked_printf(s, "%s", text.c_str()) : locked_puts(text.c_str(), s);
            EXPECT_EQ(result, c.result);
            dos::fclose(s);
            stream = nullptr;
            EXPECT_TRUE(read_file(path()) == "log\n" + text) << "the text was not written whole";
        }
    }
}

// On a text stream, which buffers what it writes, every written byte is in
// the file once the operation has let go of its lock.
TEST_F(LockedIo, WrittenTextIsInTheFileAtTheUnlock) {
    const Operation writes[] = {kOperations[1], kOperations[3], kOperations[4]};
    const char* expected[] = {"xZ", "xPQ", "x<42>"};
    for (std::size_t i = 0; i < std::size(writes); ++i) {
        dos::Stream* s = open("x", "a+");
        writes[i].run(s);
        test_support::Peer peer([&](test_support::Peer& self) { return peer_reads_under_lock(path(), expected[i], self); });
        peer.wait_signal();
        EXPECT_EQ(peer.join(), 0) << writes[i].name << ": the peer did not find the text in the file";
        dos::fclose(s);
        stream = nullptr;
    }
}

// On a text stream, which reads ahead, nothing read ahead under one lock is
// delivered after it: a peer's change made in between is seen.
TEST_F(LockedIo, NothingReadAheadIsDeliveredAfterTheUnlock) {
    dos::Stream* s = open("abcdef", "r");
    EXPECT_EQ(locked_getc(s), 'a');
    const std::string file = path();
    test_support::Peer peer([&](test_support::Peer&) {
        int fd = ::open(file.c_str(), O_RDWR);
        struct flock whole = test_support::lock_region(F_WRLCK);
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLKW, &whole) != 0) return 2;
        return ::pwrite(fd, "XYZ", 3, 1) == 3 ? 0 : 1;
    });
    ASSERT_EQ(peer.join(), 0);
    EXPECT_EQ(dos::fgetc(s), 'X');
    char line[16];
    EXPECT_EQ(text_of(locked_gets(line, sizeof line, s)), "\"YZef\"");
}

}  // namespace
}  // namespace toolkit_test
