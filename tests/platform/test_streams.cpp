// Text and binary streams: translation, buffering, positions, fcloseall,
// file stamps.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <kxboard/platform/dos.h>
#include "platform/syscalls.h"
#include "tests/support/support.h"

using namespace kxboard;

namespace {

using test_support::dos_of;
using test_support::Peer;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Each test gets its own TempDir, so reused names such as T.TXT or REC.DAT don't meet between
// tests. Tests open a file by the DOS path that dos() builds from its host path, then check the
// bytes on the host side through tmp.file() with the same name, so a check doesn't depend on the
// stream code under test.
class StreamTest : public ::testing::Test {
protected:
    std::string dos(const std::string& name) const { return dos_of(tmp.file(name)); }
    dos::Stream* open(const std::string& name, const char* mode) {
        return dos::fopen(dos(name).c_str(), mode);
    }

    TempDir tmp;
};

// Reads lines with fgets until it returns nullptr.
std::vector<std::string> lines_of(dos::Stream* s, int n) {
    std::vector<std::string> lines;
    // The '#' filler makes a line that fgets left without its terminator show up as extra
    // characters, where a zeroed buffer would hide the mistake.
    std::vector<char> buf(static_cast<std::size_t>(n) + 8, '#');
    while (dos::fgets(buf.data(), n, s) != nullptr) lines.emplace_back(buf.data());
    return lines;
}

// ---------------------------------------------------------------- text

TEST_F(StreamTest, TextReadDropsCarriageReturnsAndStopsAtCtrlZ) {
    // The literal is split after \x1a because the 'a' of "after" is a hex digit and would
    // otherwise be taken into the escape.
    write_file(tmp.file("T.TXT"), "one\r\ntwo\r\r\nth\rree\x1a" "after\r\n");
    dos::Stream* s = open("T.TXT", "r");
    ASSERT_NE(s, nullptr);
    // Carriage returns go wherever they stand: before a newline, doubled as in "two\r\r\n", and
    // alone as in "th\rree". The last line has no newline because the Ctrl-Z ends the text there.
    EXPECT_EQ(lines_of(s, 80), (std::vector<std::string>{"one\n", "two\n", "three"}));
    EXPECT_EQ(dos::feof(s), 1);
    EXPECT_EQ(dos::fgetc(s), -1);  // stays at the Ctrl-Z

    // A seek clears the end-of-file state, so the same text can be read a second time, now through
    // fread.
    ASSERT_EQ(dos::fseek(s, 0, dos::FROM_START), 0);
    EXPECT_EQ(dos::feof(s), 0);
    char all[64] = {};
    // The count is of delivered characters, not bytes in the file: "one\n" and "two\n" give 4 each
    // and "three" gives 5, so 13.
    EXPECT_EQ(dos::fread(all, 1, sizeof all, s), 13u);
    EXPECT_STREQ(all, "one\ntwo\nthree");
    EXPECT_EQ(dos::fclose(s), 0);
}

TEST_F(StreamTest, BinaryReadKeepsEveryByte) {
    // The explicit length 6 counts a, \r, \n, b, \x1a and c. The literal is split because 'c'
    // would otherwise extend the hex escape.
    const std::string bytes("a\r\nb\x1a" "c", 6);
    write_file(tmp.file("B.DAT"), bytes);
    dos::Stream* s = open("B.DAT", "rb");
    ASSERT_NE(s, nullptr);
    char got[16] = {};
    EXPECT_EQ(dos::fread(got, 1, sizeof got, s), 6u);
    EXPECT_EQ(std::string(got, 6), bytes);
    EXPECT_EQ(dos::feof(s), 1);
    dos::fclose(s);
}

// n is the size handed to fgets, which includes the terminator, so a line in the list has at most
// n - 1 characters.
struct FgetsCase {
    int n;
    std::vector<std::string> lines;
};

TEST_F(StreamTest, FgetsTakesAtMostNMinusOneCharactersThroughTheNewline) {
    // The sizes sit around the seven characters of "abcdef\n". With n = 7 the six letters fill the
    // buffer and the newline comes back alone on the next call; with n = 8 the newline just fits.
    // n = 2 is the smallest size that can deliver a character.
    const FgetsCase cases[] = {
        {2, {"a", "b", "c", "d", "e", "f", "\n", "x", "y", "\n"}},
        {4, {"abc", "def", "\n", "xy\n"}},
        {7, {"abcdef", "\n", "xy\n"}},
        {8, {"abcdef\n", "xy\n"}},
        {80, {"abcdef\n", "xy\n"}},
    };
    write_file(tmp.file("L.TXT"), "abcdef\nxy\n");
    // The file has no carriage return and no Ctrl-Z, so text and binary mode must split it
    // identically.
    for (const char* mode : {"r", "rb"}) {
        for (const FgetsCase& c : cases) {
            dos::Stream* s = open("L.TXT", mode);
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(lines_of(s, c.n), c.lines) << mode << " n=" << c.n;
            EXPECT_EQ(dos::feof(s), 1);
            dos::fclose(s);
        }
    }
}

TEST_F(StreamTest, FgetsOnEmptyFileGivesNothing) {
    write_file(tmp.file("E.TXT"), "");
    for (const char* mode : {"r", "rb"}) {
        dos::Stream* s = open("E.TXT", mode);
        ASSERT_NE(s, nullptr);
        char buf[8];
        EXPECT_EQ(dos::fgets(buf, sizeof buf, s), nullptr) << mode;
        dos::fclose(s);
    }
}

TEST_F(StreamTest, TextAppendTurnsNewlinesIntoCrLfAfterTheEnd) {
    write_file(tmp.file("LOG.TXT"), "old\r\n");
    dos::Stream* s = open("LOG.TXT", "a+");
    ASSERT_NE(s, nullptr);
    char line[16];
    ASSERT_NE(dos::fgets(line, sizeof line, s), nullptr);  // reading starts at the beginning
    EXPECT_STREQ(line, "old\n");

    EXPECT_GE(dos::fputs("x\ny\n", s), 0);
    // The result counts characters before translation: "42-z\n" is 5, although 6 bytes reach the
    // file once the newline becomes \r\n.
    EXPECT_EQ(dos::fprintf(s, "%d-%s\n", 42, "z"), 5);
    EXPECT_EQ(dos::fputc('\n', s), '\n');
    EXPECT_EQ(read_file(tmp.file("LOG.TXT")), "old\r\n");  // still buffered

    // Someone else appends meanwhile: our text still lands at the end.
    const int other = ::open(tmp.file("LOG.TXT").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(other, 0);
    // The bytes arrive after our text was buffered and before it is flushed. An append position
    // fixed at open or at fputs would overwrite them, so the end has to be found when the flush
    // writes.
    ASSERT_EQ(::write(other, "mid", 3), 3);
    ::close(other);

    EXPECT_EQ(dos::fflush(s), 0);
    EXPECT_EQ(read_file(tmp.file("LOG.TXT")), "old\r\nmidx\r\ny\r\n42-z\r\n\r\n");
    EXPECT_GE(dos::fputs("last\n", s), 0);
    EXPECT_EQ(dos::fclose(s), 0);
    EXPECT_EQ(read_file(tmp.file("LOG.TXT")), "old\r\nmidx\r\ny\r\n42-z\r\n\r\nlast\r\n");
}

// After a read, which read ahead, a write goes where the caller stands:
// just after what was delivered ("r+"), or at the end of the file ("a+").
// The stream then stands after what it wrote.
TEST_F(StreamTest, TextWriteAfterAReadLandsAtTheCallersPosition) {
    struct Case {
        const char* mode;
        std::string file;      // afterwards
        std::int32_t after;    // ftell after the write
        const char* rest;      // read after the write, to the end
    };
    // The read of "one\r\n" leaves the caller at 5, and "XY\n" takes 4 bytes on disk. With "r+"
    // they replace "two\r", so the old newline stays, the position is 9 and the rest reads as an
    // empty line and "three". With "a+" they go after the 17 bytes of the file, giving 21 and
    // nothing left to read.
    const Case cases[] = {
        {"r+", "one\r\nXY\r\n\nthree\r\n", 9, "\nthree\n"},
        {"a+", "one\r\ntwo\r\nthree\r\nXY\r\n", 21, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        write_file(tmp.file("RW.TXT"), "one\r\ntwo\r\nthree\r\n");
        dos::Stream* s = open("RW.TXT", c.mode);
        ASSERT_NE(s, nullptr);
        char line[16];
        ASSERT_NE(dos::fgets(line, sizeof line, s), nullptr);
        EXPECT_STREQ(line, "one\n");
        // The position counts bytes of the file, carriage return included, and ignores what was
        // read ahead: 5 for a line that was delivered as 4 characters.
        EXPECT_EQ(dos::ftell(s), 5);
        EXPECT_EQ(dos::fputs("XY\n", s), 3);
        EXPECT_EQ(dos::ftell(s), c.after);
        EXPECT_EQ(read_file(tmp.file("RW.TXT")), c.file);
        char rest[64] = {};
        // One byte less than the array is asked for, so the zero at the end stays and the result
        // can be compared as a string.
        EXPECT_EQ(dos::fread(rest, 1, sizeof rest - 1, s), std::strlen(c.rest));
        EXPECT_STREQ(rest, c.rest);
        EXPECT_EQ(dos::fclose(s), 0);
        EXPECT_EQ(read_file(tmp.file("RW.TXT")), c.file);
    }
}

TEST_F(StreamTest, LongFormattedTextIsWrittenWhole) {
    dos::Stream* s = open("BIG.TXT", "a+");
    ASSERT_NE(s, nullptr);
    const std::string long_text(9000, 'a');
    // 9000 letters, the bar, the digit and the newline make 9003. A result cut to some fixed
    // formatting buffer would show in both the count and the file.
    EXPECT_EQ(dos::fprintf(s, "%s|%d\n", long_text.c_str(), 7), 9003);
    EXPECT_EQ(dos::fclose(s), 0);
    EXPECT_EQ(read_file(tmp.file("BIG.TXT")), long_text + "|7\r\n");
}

// The system calls that move a stream's bytes or its position.
struct Calls {
    int writes = 0, lseeks = 0;
};
// The counting functions have the plain signatures of the system calls and no room for a context
// argument, so they share this global. A test must reset it before it installs them.
Calls g_calls;

ssize_t counted_write(int fd, const void* buffer, size_t n) {
    ++g_calls.writes;
    // The call goes on through real, not table: table holds this very function while the test
    // runs, and going through it would recurse without end.
    return dos::sys::real.write(fd, buffer, n);
}
ssize_t counted_pwrite(int fd, const void* buffer, size_t n, off_t offset) {
    // Positioned and plain writes share one counter, so the test doesn't care which of the two the
    // stream uses, just that there is one per write.
    ++g_calls.writes;
    return dos::sys::real.pwrite(fd, buffer, n, offset);
}
off_t counted_lseek(int fd, off_t offset, int whence) {
    ++g_calls.lseeks;
    return dos::sys::real.lseek(fd, offset, whence);
}

// Each write that reaches the file is one system call, with no seek before
// or after it: appends to a text or a binary stream (a log, a journal),
// positioned binary writes (a record written back), and a text longer than
// the stream's buffer. Where the stream then stands is still known.
TEST_F(StreamTest, EachWriteIsOneSystemCallWithoutASeek) {
    const std::string row = "User 17                        10           20\n";
    const std::string long_text(3000, 'j');  // more than the buffer holds once its line ends are turned
    // Each fwrite of this text hands over three lines of 3001 characters, 9003 in all, which
    // become 9006 bytes in the file.
    const std::string long_lines = [&] {
        std::string lines;
        for (int i = 0; i < 3; ++i) lines += long_text + "\n";
        return lines;
    }();
    struct Case {
        const char* mode;
        std::string text;  // written 3 times, each flushed
        std::string file;  // each write as the file holds it
    };
    const Case cases[] = {
        {"a+", row, "User 17                        10           20\r\n"},
        {"a", row, "User 17                        10           20\r\n"},
        {"ab", row, row},
        {"r+b", row, row},
        {"a+", long_lines, [&] {
             std::string lines;
             for (int i = 0; i < 3; ++i) lines += long_text + "\r\n";
             return lines;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + ", " + std::to_string(c.text.size()) + " bytes");
        write_file(tmp.file("W.TXT"), "old\r\n");
        dos::Stream* s = open("W.TXT", c.mode);
        ASSERT_NE(s, nullptr);
        const bool positioned = c.mode[0] == 'r';
        // "r+b" starts at 0, so it is moved past the 5 bytes of "old\r\n" to give the same
        // expected file as the append modes. This happens before the counters are installed, so
        // the seek isn't counted.
        if (positioned) {
            ASSERT_EQ(dos::fseek(s, 5, dos::FROM_START), 0);
        }
        {
            dos::sys::Restore restore;
            g_calls = {};
            dos::sys::table.write = counted_write;
            dos::sys::table.pwrite = counted_pwrite;
            dos::sys::table.lseek = counted_lseek;
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(dos::fwrite(c.text.data(), 1, c.text.size(), s), c.text.size());
                // A binary fwrite has already reached the file, so this flush must add no write of
                // its own. For text the pair of calls together may make one.
                ASSERT_EQ(dos::fflush(s), 0);
            }
            EXPECT_EQ(g_calls.writes, 3);
            EXPECT_EQ(g_calls.lseeks, 0);
        }
        const std::string file = "old\r\n" + c.file + c.file + c.file;
        EXPECT_EQ(read_file(tmp.file("W.TXT")), file);
        // The position must be right although no seek was made to learn it. For the long lines it
        // is 5 + 3 * 9006 = 27023.
        EXPECT_EQ(dos::ftell(s), static_cast<std::int32_t>(file.size()));
        EXPECT_EQ(dos::fclose(s), 0);
    }
}

TEST_F(StreamTest, CloseFailsWhenBufferedTextCannotBeWritten) {
    // On Linux each write to /dev/full fails for lack of space. The link gives the device a name
    // inside the test's directory that a DOS path can reach.
    ASSERT_EQ(::symlink("/dev/full", tmp.file("FULL.LOG").c_str()), 0);
    dos::Stream* s = open("FULL.LOG", "a+");
    ASSERT_NE(s, nullptr);
    // This succeeds because the text is just buffered; the failure can first be reported when the
    // close tries to write it.
    EXPECT_GE(dos::fputs("lost\n", s), 0);
    EXPECT_EQ(dos::fclose(s), -1);
}

TEST_F(StreamTest, FlushFailsWhenBufferedTextCannotBeWritten) {
    ASSERT_EQ(::symlink("/dev/full", tmp.file("FULL.LOG").c_str()), 0);
    dos::Stream* s = open("FULL.LOG", "a+");
    ASSERT_NE(s, nullptr);
    EXPECT_GE(dos::fputs("lost\n", s), 0);
    EXPECT_EQ(dos::fflush(s), -1);
    EXPECT_EQ(dos::ferror(s), 1);
    // Closing returns -1 even though the flush already reported the loss, so a caller that checks
    // nothing but fclose still learns of it.
    EXPECT_EQ(dos::fclose(s), -1);  // the lost text is still reported
}

// ---------------------------------------------------------------- binary

std::string records(const char* fills) {
    std::string bytes;
    // One 16-byte record for each letter, so "ABC" gives 48 bytes and record i starts at i * 16.
    for (const char* f = fills; *f != '\0'; ++f) bytes.append(16, *f);
    return bytes;
}

TEST_F(StreamTest, BinaryReadSeesChangesMadeAfterThePreviousRead) {
    write_file(tmp.file("REC.DAT"), records("ABC"));
    dos::Stream* s = open("REC.DAT", "rb");
    ASSERT_NE(s, nullptr);
    char rec[16];
    // A binary stream that read ahead here would already hold the B record, and the second read
    // would deliver it stale.
    ASSERT_EQ(dos::fread(rec, sizeof rec, 1, s), 1u);
    EXPECT_EQ(std::string(rec, 16), std::string(16, 'A'));

    const std::string path = tmp.file("REC.DAT");
    Peer writer([&](Peer& self) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        // Bytes 16 to 31, the second record, are replaced through a separate descriptor. A return
        // of 1 reaches the test as the result of join().
        if (fd < 0 || ::pwrite(fd, std::string(16, 'Z').data(), 16, 16) != 16) return 1;
        ::close(fd);
        self.signal();
        return 0;
    });
    // The second read must not start before the change is in the file, so the test waits for the
    // signal first.
    ASSERT_EQ(writer.wait_signal(), '!');
    ASSERT_EQ(writer.join(), 0);

    ASSERT_EQ(dos::fread(rec, sizeof rec, 1, s), 1u);
    EXPECT_EQ(std::string(rec, 16), std::string(16, 'Z'));
    dos::fclose(s);
}

TEST_F(StreamTest, BinaryWriteReachesTheFileBeforeItReturns) {
    write_file(tmp.file("REC.DAT"), records("ABC"));
    dos::Stream* s = open("REC.DAT", "r+b");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(dos::fseek(s, 16, dos::FROM_START), 0);
    // There is no flush between this write and the read_file below: the record has to be in the
    // file when fwrite returns.
    ASSERT_EQ(dos::fwrite(std::string(16, 'Q').data(), 16, 1, s), 1u);
    EXPECT_EQ(dos::ftell(s), 32);
    EXPECT_EQ(read_file(tmp.file("REC.DAT")), records("AQC"));
    // A single character is written through as well, at 32, so it replaces just the first byte of
    // the third record.
    ASSERT_EQ(dos::fputc('!', s), '!');
    EXPECT_EQ(read_file(tmp.file("REC.DAT")), records("AQ") + "!" + std::string(15, 'C'));
    dos::fclose(s);
}

TEST_F(StreamTest, FreadCountsWholeItemsAndAdvancesByBytes) {
    write_file(tmp.file("TEN.DAT"), "0123456789");
    dos::Stream* s = open("TEN.DAT", "rb");
    ASSERT_NE(s, nullptr);
    char buf[12];
    // Ten bytes hold two whole items of 4. The 2 bytes left over aren't counted, but they are
    // consumed, so the position is 10 and the next read gives nothing.
    EXPECT_EQ(dos::fread(buf, 4, 3, s), 2u);
    EXPECT_EQ(dos::ftell(s), 10);
    EXPECT_EQ(dos::feof(s), 1);
    EXPECT_EQ(dos::fread(buf, 1, 1, s), 0u);
    dos::fclose(s);
}

TEST_F(StreamTest, FseekFromEachOrigin) {
    struct Case {
        int whence;
        std::int32_t offset;
        int rc;
        std::int32_t pos;
    };
    // Each case starts from position 4 in a file of 10 bytes, so FROM_CURRENT -2 gives 2 and
    // FROM_END -1 gives 9. Past the end is allowed (10 + 5 = 15). A target below zero, such as 4 -
    // 5 or 10 - 11, or an unknown origin fails and leaves the position at 4.
    const Case cases[] = {
        {dos::FROM_START, 5, 0, 5},    {dos::FROM_CURRENT, -2, 0, 2}, {dos::FROM_CURRENT, 3, 0, 7},
        {dos::FROM_END, -1, 0, 9},     {dos::FROM_END, 5, 0, 15},     {dos::FROM_START, -1, -1, 4},
        {dos::FROM_CURRENT, -5, -1, 4}, {dos::FROM_END, -11, -1, 4},  {7, 0, -1, 4},
    };
    write_file(tmp.file("TEN.DAT"), "0123456789");
    for (const char* mode : {"rb", "r"}) {
        dos::Stream* s = open("TEN.DAT", mode);
        ASSERT_NE(s, nullptr);
        for (const Case& c : cases) {
            ASSERT_EQ(dos::fseek(s, 4, dos::FROM_START), 0);
            EXPECT_EQ(dos::fseek(s, c.offset, c.whence), c.rc) << mode << " " << c.whence << " " << c.offset;
            EXPECT_EQ(dos::ftell(s), c.pos) << mode << " " << c.whence << " " << c.offset;
        }
        ASSERT_EQ(dos::fseek(s, -3, dos::FROM_END), 0);
        EXPECT_EQ(dos::fgetc(s), '7');
        dos::fclose(s);
    }
}

TEST_F(StreamTest, ModesCreateTruncateOrRefuse) {
    struct Case {
        const char* mode;
        bool exists_before;
        bool opens;
        int error;
        const char* content_after;  // after writing "new" when it opened
    };
    // "r+b" keeps the old content and writes over its start, so "oldold" becomes "newold", while
    // the "w" modes empty the file first. With "x" an existing file is refused and must be left as
    // it was, as must a file opened with an unknown mode.
    const Case cases[] = {
        {"wb", true, true, 0, "new"},
        {"w+b", true, true, 0, "new"},
        {"r+b", true, true, 0, "newold"},
        {"wb", false, true, 0, "new"},
        {"w+bx", true, false, dos::ERR_FILE_EXISTS, "oldold"},
        {"w+bx", false, true, 0, "new"},
        {"rb", false, false, dos::ERR_FILE_NOT_FOUND, nullptr},
        {"r+b", false, false, dos::ERR_FILE_NOT_FOUND, nullptr},
        {"q", true, false, dos::ERR_INVALID_FUNCTION, "oldold"},
    };
    for (const Case& c : cases) {
        ::unlink(tmp.file("M.DAT").c_str());
        if (c.exists_before) write_file(tmp.file("M.DAT"), "oldold");
        dos::Stream* s = open("M.DAT", c.mode);
        EXPECT_EQ(s != nullptr, c.opens) << c.mode;
        if (s != nullptr) {
            EXPECT_EQ(dos::fwrite("new", 1, 3, s), 3u);
            EXPECT_EQ(dos::fclose(s), 0);
        } else {
            EXPECT_EQ(dos::error_number(), c.error) << c.mode;
        }
        // A nullptr here means that the failed open must not have created the file.
        if (c.content_after != nullptr) {
            EXPECT_EQ(read_file(tmp.file("M.DAT")), c.content_after) << c.mode;
        } else {
            EXPECT_FALSE(test_support::exists(tmp.file("M.DAT"))) << c.mode;
        }
    }
}

TEST_F(StreamTest, NewFilesGetReadWriteModeUnderTheUmask) {
    // The umask belongs to the whole process, so it is put back right after the open, before an
    // assertion can leave the test. 0666 without 022 gives the expected 0644.
    const mode_t old = ::umask(022);
    dos::Stream* s = open("NEW.DAT", "wb");
    ::umask(old);
    ASSERT_NE(s, nullptr);
    dos::fclose(s);
    struct stat st;
    ASSERT_EQ(::stat(tmp.file("NEW.DAT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(StreamTest, DirectoryCannotBeOpened) {
    test_support::make_dir(tmp.file("DIR"));
    // POSIX lets a directory be opened for reading, so a plain open() would accept "rb" and "r";
    // the refusal has to cover these modes too, not just the writing one.
    for (const char* mode : {"rb", "r+b", "r"}) {
        EXPECT_EQ(open("DIR", mode), nullptr) << mode;
        EXPECT_EQ(dos::error_number(), dos::ERR_ACCESS_DENIED) << mode;
    }
}

TEST_F(StreamTest, TransfersAgainstTheAccessModeAreRefused) {
    write_file(tmp.file("RO.DAT"), "abc");
    dos::Stream* r = open("RO.DAT", "rb");
    dos::Stream* w = open("WO.DAT", "wb");
    ASSERT_NE(r, nullptr);
    ASSERT_NE(w, nullptr);
    // A refused transfer reports 0 items and sets the error number, so a caller can tell it from
    // an ordinary end of file.
    EXPECT_EQ(dos::fwrite("x", 1, 1, r), 0u);
    EXPECT_EQ(dos::error_number(), dos::ERR_ACCESS_DENIED);
    char c;
    EXPECT_EQ(dos::fread(&c, 1, 1, w), 0u);
    EXPECT_EQ(dos::error_number(), dos::ERR_ACCESS_DENIED);
    dos::fclose(r);
    dos::fclose(w);
    EXPECT_EQ(read_file(tmp.file("RO.DAT")), "abc");
}

TEST_F(StreamTest, FilelengthOfHandle) {
    write_file(tmp.file("LEN.DAT"), std::string(123, 'x'));
    dos::Stream* s = open("LEN.DAT", "r+b");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(dos::filelength(dos::fileno(s)), 123);
    ASSERT_EQ(dos::fseek(s, 0, dos::FROM_END), 0);
    ASSERT_EQ(dos::fwrite("yz", 1, 2, s), 2u);
    // The two bytes count at once, without a flush, since binary writes go straight to the file:
    // 123 + 2 = 125.
    EXPECT_EQ(dos::filelength(dos::fileno(s)), 125);
    dos::fclose(s);
    EXPECT_EQ(dos::filelength(-1), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_HANDLE);
}

// ---------------------------------------------------------------- fcloseall

bool handle_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(StreamTest, FcloseallClosesEveryStreamAndLaterFcloseIsHarmless) {
    // A result of 0 shows that no stream is still open from before, so the count of 3 below is
    // exactly a, b and c.
    EXPECT_EQ(dos::fcloseall(), 0);
    dos::Stream* a = open("A.DAT", "w+b");
    dos::Stream* b = open("B.TXT", "a+");
    dos::Stream* c = open("C.DAT", "wb");
    ASSERT_TRUE(a && b && c);
    const int fds[] = {dos::fileno(a), dos::fileno(b), dos::fileno(c)};
    // This text is still in the buffer when fcloseall runs, which must write it out before it
    // closes the handle.
    EXPECT_GE(dos::fputs("pending\n", b), 0);

    EXPECT_EQ(dos::fcloseall(), 3);
    for (int fd : fds) EXPECT_FALSE(handle_open(fd)) << fd;
    EXPECT_EQ(read_file(tmp.file("B.TXT")), "pending\r\n");
    EXPECT_EQ(dos::fcloseall(), 0);

    // The new stream takes the lowest free handle, the one a had.
    dos::Stream* fresh = open("FRESH.DAT", "w+b");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(dos::fileno(fresh), *std::min_element(std::begin(fds), std::end(fds)));
    // The three pointers are used after their streams were closed, so a closed Stream must stay
    // valid memory. It must also forget its handle: closing by the old number would close the
    // handle that fresh now holds.
    EXPECT_EQ(dos::fclose(a), 0);
    EXPECT_EQ(dos::fclose(b), 0);
    EXPECT_EQ(dos::fclose(c), 0);

    EXPECT_TRUE(handle_open(dos::fileno(fresh)));
    EXPECT_EQ(dos::fwrite("still", 1, 5, fresh), 5u);
    EXPECT_EQ(read_file(tmp.file("FRESH.DAT")), "still");
    EXPECT_EQ(dos::fcloseall(), 1);
    EXPECT_EQ(dos::fclose(fresh), 0);
}

TEST_F(StreamTest, ClosedStreamRefusesTransfers) {
    dos::Stream* s = open("X.DAT", "w+b");
    ASSERT_NE(s, nullptr);
    // As above, s remains usable as a pointer, and each call on it must notice that the stream is
    // closed instead of passing an old handle on.
    ASSERT_EQ(dos::fcloseall(), 1);
    char c;
    EXPECT_EQ(dos::fwrite("x", 1, 1, s), 0u);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_HANDLE);
    EXPECT_EQ(dos::fread(&c, 1, 1, s), 0u);
    EXPECT_EQ(dos::fileno(s), -1);
    EXPECT_EQ(dos::fseek(s, 0, dos::FROM_START), -1);
    dos::fclose(s);
}

// ---------------------------------------------------------------- file time

std::uint16_t pack_date(int year, int month, int day) {
    return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// Seconds are halved to fit five bits, so an odd second is lost. 13:45:58 gives 13 * 2048 + 45 *
// 32 + 29 = 28093.
std::uint16_t pack_time(int hour, int minute, int second) {
    return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

struct Stamp {
    int year, month, day, hour, minute, second;
};

// The seconds are all even, so each stamp survives packing unchanged. The first is the earliest
// date the format can hold, and the last falls on a leap day.
const Stamp kStamps[] = {
    {1980, 1, 1, 0, 0, 0},
    {1996, 7, 15, 13, 45, 58},
    {2001, 2, 3, 4, 5, 6},
    {2024, 2, 29, 23, 59, 58},
};

// The comparison is in local time, as DOS stamps carry no zone. An assertion that fails here ends
// this helper but not the test that called it.
void expect_mtime(const std::string& path, const Stamp& st) {
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    struct tm tm;
    ASSERT_NE(::localtime_r(&info.st_mtime, &tm), nullptr);
    EXPECT_EQ(tm.tm_year + 1900, st.year);
    EXPECT_EQ(tm.tm_mon + 1, st.month);
    EXPECT_EQ(tm.tm_mday, st.day);
    EXPECT_EQ(tm.tm_hour, st.hour);
    EXPECT_EQ(tm.tm_min, st.minute);
    EXPECT_EQ(tm.tm_sec, st.second);
}

TEST_F(StreamTest, SetftimeStampSurvivesTheClose) {
    for (const char* mode : {"r+b", "a+"}) {
        for (const Stamp& st : kStamps) {
            SCOPED_TRACE(std::string(mode) + " " + std::to_string(st.year));
            write_file(tmp.file("S.DAT"), "data\r\n");
            dos::Stream* s = open("S.DAT", mode);
            ASSERT_NE(s, nullptr);
            EXPECT_GE(dos::fputs("more\n", s), 0);  // buffered on the text stream
            const std::uint16_t date = pack_date(st.year, st.month, st.day);
            const std::uint16_t time = pack_time(st.hour, st.minute, st.second);
            // The stamp is set while the "a+" stream still holds unwritten text. Writing that text
            // out changes the file's modification time, so the order of write and stamp inside the
            // stream code decides whether the stamp is still there after the close.
            ASSERT_EQ(dos::setftime(dos::fileno(s), date, time), 0);
            ASSERT_EQ(dos::fclose(s), 0);

            expect_mtime(tmp.file("S.DAT"), st);
            s = open("S.DAT", "rb");
            ASSERT_NE(s, nullptr);
            std::uint16_t got_date = 0, got_time = 0;
            ASSERT_EQ(dos::getftime(dos::fileno(s), &got_date, &got_time), 0);
            EXPECT_EQ(got_date, date);
            EXPECT_EQ(got_time, time);
            dos::fclose(s);
        }
    }
    // The file is rewritten on each pass, so this sees just the last one, with "a+": the text
    // buffered before the stamp must not be lost either.
    EXPECT_EQ(read_file(tmp.file("S.DAT")).find("more\r\n") != std::string::npos, true);
}

TEST_F(StreamTest, GetftimeGivesTheHostStampInLocalTime) {
    write_file(tmp.file("G.DAT"), "x");
    struct tm tm = {};
    tm.tm_year = 2010 - 1900;
    tm.tm_mon = 11;
    tm.tm_mday = 24;
    tm.tm_hour = 18;
    tm.tm_min = 30;
    tm.tm_sec = 41;  // DOS keeps two-second steps
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    struct timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, tmp.file("G.DAT").c_str(), times, 0), 0);
    dos::Stream* s = open("G.DAT", "rb");
    ASSERT_NE(s, nullptr);
    std::uint16_t date = 0, time = 0;
    ASSERT_EQ(dos::getftime(dos::fileno(s), &date, &time), 0);
    EXPECT_EQ(date, pack_date(2010, 12, 24));
    // 41 seconds are stored as 41 / 2 = 20 steps, which read back as 40.
    EXPECT_EQ(time, pack_time(18, 30, 40));
    dos::fclose(s);
}

// The names in a directory, but . and ..
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // A directory that can't be listed gives one made-up name, not an empty list, so a check that
    // nothing is left fails instead of passing by accident.
    if (d == nullptr) return {"(cannot be listed)"};
    while (const dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

// An open of an unnamed file refused as a file system without them
// refuses it; every other open as it is.
dos::sys::Table g_before_unnamed;
int open_without_unnamed_files(int dir, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
#ifdef O_TMPFILE
    // O_TMPFILE is made of several bits and shares O_DIRECTORY with ordinary directory opens, so
    // the whole mask is compared; a test for any common bit would refuse those opens too.
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
#endif
    return g_before_unnamed.open(dir, path, flags, mode, resolve);
}

// The scratch file is in TMPDIR with no name there, by the system's
// unnamed file or by a name made and removed at once where the file
// system has none, open to its owner alone; it keeps bytes written past
// a block and gives them back, and nothing is left after the close. A
// TMPDIR that is not there fails the call.
TEST(TemporaryFile, HasNoNameKeepsItsBytesAndLeavesNothing) {
    struct Case {
        const char* what;
        bool unnamed_refused;
        bool dir_missing;
    };
    for (const Case& c : {Case{"unnamed", false, false}, Case{"named, then removed", true, false},
                          Case{"no such directory", false, true}}) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const std::string dir = c.dir_missing ? tmp.file("missing") : tmp.path();
        const char* before = std::getenv("TMPDIR");
        // The value is copied because the setenv below may invalidate the pointer that getenv
        // returned.
        const std::string kept_before = before != nullptr ? before : "";
        ASSERT_EQ(::setenv("TMPDIR", dir.c_str(), 1), 0);
        dos::sys::Restore restore;
        if (c.unnamed_refused) {
            g_before_unnamed = dos::sys::table;
            dos::sys::table.open = open_without_unnamed_files;
        }
        dos::Stream* s = dos::temporary_file();
        // The real calls and the old TMPDIR come back before the first check, so an assertion that
        // ends the test can't leave later tests with a changed environment.
        dos::sys::table = dos::sys::real;
        if (before != nullptr) ::setenv("TMPDIR", kept_before.c_str(), 1);
        else ::unsetenv("TMPDIR");
        if (c.dir_missing) {
            EXPECT_EQ(s, nullptr);
            EXPECT_NE(dos::error_number(), 0);
            continue;
        }
        ASSERT_NE(s, nullptr) << dos::error_number();
        EXPECT_TRUE(names_in(dir).empty()) << names_in(dir)[0];
        struct stat about = {};
        ASSERT_EQ(::fstat(dos::fileno(s), &about), 0);
        // No links means that no directory entry leads to the file; it lives just as long as it is
        // held open.
        EXPECT_EQ(about.st_nlink, 0u);
        EXPECT_EQ(about.st_mode & 077, 0u);
        std::string bytes(3 * 1024 * 1024 + 17, '\0');
        // i * 7 repeats every 256 bytes, so alone it would make all 4096-byte pages equal. Adding
        // i / 4096 shifts each page by one: byte 0 is 0 and byte 4096 is 1, so swapped
        // neighbouring pages are noticed.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
        ASSERT_EQ(dos::fwrite(bytes.data(), 1, bytes.size(), s), bytes.size());
        ASSERT_EQ(dos::fseek(s, 0, dos::FROM_START), 0);
        std::string back(bytes.size(), '\0');
        ASSERT_EQ(dos::fread(back.data(), 1, back.size(), s), back.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 3 MiB, as
        // EXPECT_EQ would try to do.
        EXPECT_TRUE(back == bytes);
        EXPECT_EQ(dos::fclose(s), 0);
        EXPECT_TRUE(names_in(dir).empty());
    }
}

}  // namespace
