// The buffered text reader: blocks and their locks, the CR, LF and Ctrl-Z
// rules (also across blocks and at the end of a short last block), line
// reads, and the table of slots.
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/toolkit/fixture.h"
#include <kxboard/toolkit/reader.h>

using namespace kxboard;

namespace toolkit_test {
namespace {

using test_support::write_file;

// open writes the file and then opens it, so a second open under the same name replaces the
// content. path names the default file only, which is the one the lock and truncate tests work on.
class Reader : public BoardTest {
protected:
    void TearDown() override {
        // Some tests end with a reader still open. Closing them here leaves the shared slot table
        // empty for the next test; the slot tests count on that. It has to come before the base
        // class takes down the rest.
        reader_close_all();
        BoardTest::TearDown();
    }
    TEXTREADER* open(const std::string& content, const std::string& name = "TEXT.TXT") {
        write_file(host(name), content);
        TEXTREADER* r = reader_open((dos_dir() + name).c_str());
        EXPECT_NE(r, nullptr);
        return r;
    }
    std::string path() const { return host("TEXT.TXT"); }
};

// reader_getc until -1, then once more.
std::vector<int> all_chars(TEXTREADER* r) {
    // The -1 that ends the loop is stored too, so the result should end in two of them: the second
    // shows that the end is reported again on a further call. chars_of builds the same shape.
    std::vector<int> out;
    for (;;) {
        const int c = reader_getc(r);
        out.push_back(c);
        if (c < 0) break;
    }
    out.push_back(reader_getc(r));
    return out;
}

std::vector<int> chars_of(const std::string& text) {
    std::vector<int> out(text.begin(), text.end());
    // Where char is signed, a byte 0xff would otherwise become -1 and look like the end of the
    // text. With the cast it is 255, as reader_getc is expected to give it.
    for (int& c : out) c = static_cast<unsigned char>(c);
    out.push_back(-1);
    out.push_back(-1);
    return out;
}

const std::string kBlockLessOne(kReaderBlock - 1, 'a');
const std::string kBlockLessTwo(kReaderBlock - 2, 'a');

struct CharCase {
    const char* label;
    std::string content;
    std::string delivered;  // then -1 on every call
};

TEST_F(Reader, CrLfAndCtrlZRules) {
    using namespace std::string_literals;
    // 70000 bytes are two full blocks of 30720 and 8560 bytes of a third, so the byte that decides
    // what the run of CRs becomes lies two blocks further on.
    const std::string many_crs(70000, '\r');
    // A run of CRs directly before an LF shrinks to the LF; before another byte, a Ctrl-Z or the
    // end of the file it is delivered whole. Some literals are split after \x1a because a
    // following a or c would be taken as a further hex digit.
    const CharCase cases[] = {
        {"CR LF", "a\r\nb", "a\nb"},
        {"CR CR LF", "\r\r\nz", "\nz"},
        {"CR CR X", "\r\rX", "\r\rX"},
        {"CR and another byte", "a\rb\r", "a\rb\r"},
        {"LF CR", "\n\r", "\n\r"},
        {"CR at the end of the file", "ab\r", "ab\r"},
        {"CR before a Ctrl-Z", "a\r\x1a\r\n", "a\r"},
        {"Ctrl-Z mid-file", "ab\x1a" "cd\n", "ab"},
        {"Ctrl-Z first", "\x1a" "abc", ""},
        {"Ctrl-Z in the first block of a longer file", "ab\x1a" + std::string(40000, 'c'), "ab"},
        {"NUL and high bytes pass", "\0\xff\x80"s, "\0\xff\x80"s},
        {"empty file", "", ""},
        {"CR at the end of a block, LF at the start of the next", kBlockLessOne + "\r\nb", kBlockLessOne + "\nb"},
        {"CR CR across blocks, then LF", kBlockLessTwo + "\r\r\nb", kBlockLessTwo + "\nb"},
        {"CR | CR LF across blocks", kBlockLessOne + "\r\r\nb", kBlockLessOne + "\nb"},
        {"CR | CR X across blocks", kBlockLessOne + "\r\rX", kBlockLessOne + "\r\rX"},
        {"CR at a block end, then Ctrl-Z", kBlockLessOne + "\r\x1a", kBlockLessOne + "\r"},
        {"a run of CRs over three blocks, then LF", many_crs + "\n", "\n"},
        {"a run of CRs over three blocks, then X", many_crs + "X", many_crs + "X"},
    };
    for (const auto& c : cases) {
        TEXTREADER* r = open(c.content);
        EXPECT_EQ(all_chars(r), chars_of(c.delivered)) << c.label;
        reader_close(r);
    }
    EXPECT_EQ(pauses, 0);
}

// The lines reader_gets(count) gives for delivered text.
std::vector<std::string> lines_of(const std::string& delivered, int count) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : delivered) {
        line += c;
        // A line holds at most count - 1 characters, as the last place in the buffer is for the
        // NUL. With count 5, "abcdefg\n" gives "abcd" and "efg\n".
        if (c == '\n' || static_cast<int>(line.size()) == count - 1) {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

// A short last block that ends in a lone CR: the CR is delivered as a CR.
// The buffer still holds the first block's bytes beyond the short block,
// LFs and CRs there; none of them is taken for what follows the CR.
TEST_F(Reader, LoneCrEndingAShortLastBlockIsACr) {
    struct Case {
        const char* label;
        std::string last_block;  // after a first block of 30720 bytes
        std::string beyond;      // the first block's bytes where the last one ends
    };
    const Case cases[] = {
        {"LF beyond", "tail\r", "\n"},
        {"CR LF beyond", "tail\r", "\r\n"},
        {"CR CR LF beyond", "tail\r", "\r\r\n"},
        {"a block of the CR alone, LF beyond", "\r", "\n"},
        {"a block of CRs, CR LF beyond", "\r\r\r", "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The last block replaces only the start of the buffer. "tail\r" has 5 bytes, so head is
        // "hhhhh\n" in the first case and the old LF sits at index 5, right behind the CR, where a
        // look past the block's end would find it.
        const std::string head = std::string(c.last_block.size(), 'h') + c.beyond;
        const std::string first_block = head + std::string(kReaderBlock - head.size(), 'a');
        const std::string content = first_block + c.last_block;
        // In these cases beyond is an LF with or without CRs in front, so within the first block
        // it is delivered as one LF. last_block stays as it is, CRs included.
        const std::string delivered = std::string(c.last_block.size(), 'h') + "\n" +
                                      std::string(kReaderBlock - head.size(), 'a') + c.last_block;

        TEXTREADER* r = open(content);
        EXPECT_TRUE(all_chars(r) == chars_of(delivered)) << "reader_getc";
        reader_close(r);
        // With 80 the long run of 'a' is cut into pieces of 79 characters. 40000 is more than a
        // block, so one call has to cross from the first block into the short one.
        for (int count : {80, 40000}) {
            r = open(content);
            std::vector<std::string> lines;
            std::vector<char> buf(static_cast<std::size_t>(count));
            while (reader_gets(buf.data(), count, r) != nullptr) lines.emplace_back(buf.data());
            EXPECT_TRUE(lines == lines_of(delivered, count)) << "reader_gets, count " << count;
            if (!lines.empty()) {
                EXPECT_EQ(lines.back().back(), '\r') << "reader_gets, count " << count;
            }
            reader_close(r);
        }
    }
}

TEST_F(Reader, ReadsBlocksOfAtMost30720Bytes) {
    struct Case {
        std::size_t size;
        std::vector<std::int32_t> blocks;
    };
    const Case cases[] = {{30720, {30720}}, {30721, {30720, 1}}, {61441, {30720, 30720, 1}}, {5, {5}}};
    for (const auto& c : cases) {
        TEXTREADER* r = open(std::string(c.size, 'q'));
        std::vector<std::int32_t> blocks;
        std::size_t delivered = 0;
        std::int32_t position = 0;
        while (reader_getc(r) == 'q') {
            ++delivered;
            // position moves only when a block is read, so its steps are the block sizes. The call
            // that reads a block also delivers its first byte, hence left is one less: 30721 bytes
            // give a step of 30720 with 30719 left, then a step of 1 with 0 left.
            if (r->position != position) {
                blocks.push_back(r->position - position);
                EXPECT_EQ(r->left, r->position - position - 1);
                position = r->position;
            }
        }
        EXPECT_EQ(delivered, c.size);
        EXPECT_EQ(blocks, c.blocks) << c.size << " bytes";
        EXPECT_EQ(r->left, 0);
        EXPECT_EQ(r->position, r->length);
        reader_close(r);
    }
}

TEST_F(Reader, EachBlockIsLockedOnExactlyItsBytesAndNoLockIsHeldBetweenCalls) {
    TEXTREADER* r = open(std::string(30720, 'q') + "E");
    {
        // Byte 30720 is the first of the second block. The first block must come through without a
        // pause, and the wait must fall on the one call that needs the second.
        LockHolder holder(path(), 30720, 1);  // the second block only
        ASSERT_TRUE(holder.held());
        for (int i = 0; i < 30720; ++i) ASSERT_EQ(reader_getc(r), 'q');
        EXPECT_EQ(pauses, 0);
        release_at_next_pause(holder);
        EXPECT_EQ(reader_getc(r), 'E');
        EXPECT_EQ(pauses, 1);
    }
    EXPECT_TRUE(region_free(path(), 0, 1L << 31)) << "the reader holds a lock between calls";
    reader_close(r);

    r = open(std::string(30720, 'q') + "E");
    // Byte 30719 is the last of the first block. The very first reader_getc already has to wait
    // for it, as the block is locked and read as a whole.
    LockHolder first_block(path(), 30719, 1);
    ASSERT_TRUE(first_block.held());
    release_at_next_pause(first_block);
    pauses = 0;
    EXPECT_EQ(reader_getc(r), 'q');
    EXPECT_EQ(pauses, 1);
}

TEST_F(Reader, ABlockThatCannotBeReadGivesMinusOneAndIsTriedAgain) {
    struct Case {
        const char* label;
        std::string head;  // the first block
        std::string tail;  // the second block, locked by the peer at first
        std::vector<int> while_locked;
        std::vector<int> after;
    };
    const Case cases[] = {
        {"plain bytes", std::string(30720, 'q'), "EF", {-1, -1}, {'E', 'F', -1}},
        // The first CR's run reaches the locked block: it is a CR. The next
        // CR looks again and finds the LF.
        {"a CR run into the locked block", kBlockLessTwo + "\r\r", "\nG", {'\r'}, {'\n', 'G', -1}},
    };
    for (const auto& c : cases) {
        TEXTREADER* r = open(c.head + c.tail);
        // Stop before the first CR: after 30718 bytes in the second case, after all 30720 in the
        // first. Reading the CR would make the reader look into the next block before the lock is
        // in place.
        const std::size_t plain = c.head.find('\r') == std::string::npos ? c.head.size() : c.head.find('\r');
        for (std::size_t i = 0; i < plain; ++i) ASSERT_EQ(reader_getc(r), c.head[i]) << c.label;
        LockHolder holder(path(), 30720, 1);
        ASSERT_TRUE(holder.held());
        pauses = 0;
        for (int expected : c.while_locked) EXPECT_EQ(reader_getc(r), expected) << c.label;
        EXPECT_EQ(pauses, kAttempts * static_cast<int>(c.while_locked.size())) << c.label;
        holder.release();
        for (int expected : c.after) EXPECT_EQ(reader_getc(r), expected) << c.label;
        reader_close(r);
    }
}

TEST_F(Reader, ChangesToTheFileAfterTheOpen) {
    TEXTREADER* r = open("abc");
    write_file(path(), "abcdef");  // appended after the open: not seen
    EXPECT_EQ(all_chars(r), chars_of("abc"));
    reader_close(r);

    r = open(std::string(40000, 'q'));
    EXPECT_EQ(reader_getc(r), 'q');
    // The first block is already in memory, so its other 30719 bytes still come. The second block
    // lies beyond the new end and gives -1, without pauses, since no lock is in the way.
    ASSERT_EQ(::truncate(path().c_str(), 100), 0);  // shorter than the reader's length
    for (int i = 1; i < 30720; ++i) ASSERT_EQ(reader_getc(r), 'q');
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader_getc(r), -1);
    EXPECT_EQ(pauses, 0);
    reader_close(r);

    // A block cut short is read again from its start once the file is whole.
    r = open(std::string(30720, 'q') + "0123456789");
    for (int i = 0; i < 30720; ++i) ASSERT_EQ(reader_getc(r), 'q');
    // Five of the ten bytes the reader expects are left. It delivers none of them and keeps its
    // place at 30720, so the call after the rewrite gives 'A', the first byte of the block.
    ASSERT_EQ(::truncate(path().c_str(), 30725), 0);
    EXPECT_EQ(reader_getc(r), -1);
    write_file(path(), std::string(30720, 'q') + "ABCDEFGHIJ");
    EXPECT_EQ(reader_getc(r), 'A');
}

struct GetsCase {
    const char* label;
    std::string content;
    int count;
    std::vector<std::string> lines;  // then none, buf unchanged
};

TEST_F(Reader, LineReads) {
    const GetsCase cases[] = {
        {"count 5 on a longer line", "abcdefg\nxy\n", 5, {"abcd", "efg\n", "xy\n"}},
        {"last line without LF", "one\r\ntwo", 80, {"one\n", "two"}},
        {"CR LF lines", "one\r\ntwo\r\n\r\n", 80, {"one\n", "two\n", "\n"}},
        {"CR inside a line", "a\rb\r\r\nc", 80, {"a\rb\n", "c"}},
        {"count 2", "ab\n", 2, {"a", "b", "\n"}},
        {"Ctrl-Z ends the last line", "ab\ncd\x1a" "ef\n", 80, {"ab\n", "cd"}},
        {"Ctrl-Z in the first block of a longer file", "ab\ncd\x1a" + std::string(40000, 'e') + "\nf\n", 80, {"ab\n", "cd"}},
        {"empty file", "", 80, {}},
    };
    for (const auto& c : cases) {
        TEXTREADER* r = open(c.content);
        char buf[100];
        std::vector<std::string> lines;
        while (char* line = reader_gets(buf, c.count, r)) {
            EXPECT_EQ(line, buf);
            lines.emplace_back(buf);
        }
        EXPECT_EQ(lines, c.lines) << c.label;
        // The marker shows that a call which returns null leaves the buffer alone and does not
        // even store an empty string.
        std::strcpy(buf, "untouched");
        EXPECT_EQ(reader_gets(buf, c.count, r), nullptr) << c.label;
        EXPECT_STREQ(buf, "untouched") << c.label;
        reader_close(r);
    }
}

TEST_F(Reader, CountOneReadsNothing) {
    TEXTREADER* r = open("xyz\n");
    char buf[4] = "abc";
    // There is room for the NUL only. The result is an empty string and not null, which would mean
    // the end of the text, and no byte is consumed.
    EXPECT_EQ(reader_gets(buf, 1, r), buf);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(reader_getc(r), 'x');
}

// reader_gets takes whole runs at once; it must give exactly what a loop of
// reader_getc gives, wherever the special bytes and the block ends fall.
TEST_F(Reader, LineReadsAgreeWithCharacterReads) {
    // The fixed seed gives the same content on every run. CR stands twice in the alphabet and runs
    // of up to 39 CRs are mixed in; the 100000 bytes and a little more spread over four blocks.
    std::mt19937 random(12);
    const char alphabet[] = {'a', 'b', '\r', '\n', '\r', 'c'};
    std::string content;
    while (content.size() < 100000) {
        if (random() % 50 == 0) content += std::string(random() % 40, '\r');
        content += alphabet[random() % sizeof alphabet];
        if (random() % 4 == 0) content += std::string(random() % 300, 'x');
    }
    content += "tail\x1a" "after";
    for (int count : {2, 3, 7, 64, 301, 1000}) {
        TEXTREADER* by_line = open(content, "A.TXT");
        TEXTREADER* by_char = open(content, "B.TXT");
        std::vector<char> buf(static_cast<std::size_t>(count));
        for (;;) {
            // Build the line reader_gets should return: at most count - 1 characters, ending after
            // an LF or at the end of the text. When the last line "tail" stops at -1 it is not
            // empty, so the loop goes round once more, and only then must reader_gets return null.
            std::string expected;
            int c = 0;
            while (static_cast<int>(expected.size()) < count - 1 && (c = reader_getc(by_char)) >= 0) {
                expected += static_cast<char>(c);
                if (c == '\n') break;
            }
            char* line = reader_gets(buf.data(), count, by_line);
            if (expected.empty() && c < 0) {
                EXPECT_EQ(line, nullptr) << "count " << count;
                break;
            }
            ASSERT_NE(line, nullptr) << "count " << count;
            ASSERT_EQ(std::string(line), expected) << "count " << count;
        }
        reader_close(by_line);
        reader_close(by_char);
    }
}

TEST_F(Reader, TwentySlots) {
    TEXTREADER* open_readers[kReaderSlots];
    for (int i = 0; i < kReaderSlots; ++i) {
        open_readers[i] = open("line\n", "R" + std::to_string(i) + ".TXT");
        ASSERT_NE(open_readers[i], nullptr);
        EXPECT_EQ(reader_slots[i].in_use, 1);
        EXPECT_EQ(reader_slots[i].reader, open_readers[i]);
    }
    write_file(host("MORE.TXT"), "more\n");
    EXPECT_EQ(reader_open((dos_dir() + "MORE.TXT").c_str()), nullptr);

    // With every slot taken the open above fails although the file exists. Freeing slot 7 makes it
    // the only free one, so the next open has to land there.
    reader_close(open_readers[7]);
    EXPECT_EQ(reader_slots[7].in_use, 0);
    TEXTREADER* again = reader_open((dos_dir() + "MORE.TXT").c_str());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(reader_slots[7].in_use, 1);
    EXPECT_EQ(reader_slots[7].reader, again);
    EXPECT_EQ(reader_getc(again), 'm');

    reader_close_all();
    for (const auto& slot : reader_slots) EXPECT_EQ(slot.in_use, 0);
    TEXTREADER* fresh = reader_open((dos_dir() + "MORE.TXT").c_str());
    EXPECT_EQ(reader_slots[0].reader, fresh);
}

TEST_F(Reader, AMissingFileGivesNoReaderAndTakesNoSlot) {
    EXPECT_EQ(reader_open((dos_dir() + "NOSUCH.TXT").c_str()), nullptr);
    EXPECT_EQ(reader_open((dos_dir() + "NODIR\\NOSUCH.TXT").c_str()), nullptr);
    for (const auto& slot : reader_slots) EXPECT_EQ(slot.in_use, 0);
    EXPECT_EQ(pauses, 0);
}

}  // namespace
}  // namespace toolkit_test
