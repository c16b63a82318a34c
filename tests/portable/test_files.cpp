// Paths, binary and text streams, sticky write errors and fcloseall, on
// whichever backend this is built with.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include <kxboard/platform/dos.h>
#include "tests/portable/support.h"

using namespace kxboard;

namespace {

using portable::read_file;
using portable::TempDir;
using portable::write_file;

// Each test has its own directory, which goes away with the fixture. Files are mostly prepared and
// checked through the host's functions with dir.file and opened through the dos layer with
// dir.dos, so a mistake in that layer cannot hide itself.
class Files : public ::testing::Test {
protected:
    std::string dos(const std::string& name) const { return dir.dos(name); }
    TempDir dir;
};

// ---------------------------------------------------------------- paths

TEST_F(Files, PathsThatNameNoFileAreErrorTwo) {
    // Has to exist for the third case, which needs a real file where the path expects a directory.
    write_file(dir.file("PLAIN.DAT"), "x");
    const std::string cases[] = {
        "",                                 // the empty path is not the current directory
        dos("NODIR\\FILE.DAT"),             // a missing directory
        dos("PLAIN.DAT\\FILE.DAT"),         // a file used as a directory
    };
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        // "w+b" creates a file wherever the path allows one, so a refusal here is due to the path
        // and not to the file being absent.
        EXPECT_EQ(dos::fopen(path.c_str(), "w+b"), nullptr);
        EXPECT_EQ(dos::error_number(), dos::ERR_FILE_NOT_FOUND);
        EXPECT_EQ(dos::access(path.c_str(), 0), -1);
        char host[512];
        EXPECT_FALSE(dos::os_path(path.c_str(), host, sizeof host));
    }
    // The refused opens must not have made the missing directory on the way.
    EXPECT_FALSE(std::filesystem::exists(dir.file("NODIR")));
}

TEST_F(Files, ForwardSlashesAndBackslashesNameTheSameFile) {
    std::filesystem::create_directory(dir.file("SUB"));
    // One path with both kinds: dir.dos() brings backslashes, then come a forward slash and
    // another backslash.
    dos::Stream* out = dos::fopen((dir.dos() + "/SUB\\MIXED.DAT").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(dos::fputs("mixed", out), 5);
    ASSERT_EQ(dos::fclose(out), 0);
    EXPECT_EQ(read_file(dir.file("SUB") / "MIXED.DAT"), "mixed");
    EXPECT_EQ(dos::access(dos("SUB\\MIXED.DAT").c_str(), 0), 0);
    EXPECT_EQ(dos::access(dos("SUB").c_str(), 0), 0);  // a directory counts
}

TEST_F(Files, ANewFileKeepsTheSpellingGiven) {
    dos::Stream* out = dos::fopen(dos("NewFile.Dat").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(dos::fclose(out), 0);
    std::string names;
    // With a single file in the directory, the joined names are its name. Listing shows the stored
    // spelling; opening the file by name would prove nothing where case is ignored.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names += entry.path().filename().string();
    EXPECT_EQ(names, "NewFile.Dat");
}

// ---------------------------------------------------------------- opening

TEST_F(Files, OpenRefusalsCarryTheirDosError) {
    write_file(dir.file("THERE.DAT"), "keep");
    std::filesystem::create_directory(dir.file("ADIR"));
    struct Case {
        const char* name;
        const char* mode;
        int error;
    } cases[] = {
        {"THERE.DAT", "w+bx", dos::ERR_FILE_EXISTS},  // exclusive create of a file that exists
        {"THERE.DAT", "q", dos::ERR_INVALID_FUNCTION},
        {"THERE.DAT", "rbz", dos::ERR_INVALID_FUNCTION},
        {"MISSING.DAT", "rb", dos::ERR_FILE_NOT_FOUND},
        {"ADIR", "rb", dos::ERR_ACCESS_DENIED},       // a directory is no file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.mode);
        EXPECT_EQ(dos::fopen(dos(c.name).c_str(), c.mode), nullptr);
        EXPECT_EQ(dos::error_number(), c.error);
    }
    // The exclusive create and the bad modes must be refused before anything is truncated.
    EXPECT_EQ(read_file(dir.file("THERE.DAT")), "keep");
}

TEST_F(Files, WriteModesTruncateAndExclusiveCreatesEmpty) {
    write_file(dir.file("OLD.DAT"), "old content");
    dos::Stream* w = dos::fopen(dos("OLD.DAT").c_str(), "wb");
    ASSERT_NE(w, nullptr);
    // Measured before any write or close, so the truncation is the open's own work.
    EXPECT_EQ(dos::filelength(dos::fileno(w)), 0);
    ASSERT_EQ(dos::fclose(w), 0);

    dos::Stream* x = dos::fopen(dos("NEW.DAT").c_str(), "w+bx");
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(dos::fputs("abc", x), 3);
    ASSERT_EQ(dos::fclose(x), 0);
    EXPECT_EQ(read_file(dir.file("NEW.DAT")), "abc");
}

// A "w" open truncates only a file that holds bytes: an empty one keeps its
// date and time (a truncate would set them to now).
TEST_F(Files, AWriteOpenLeavesAnEmptyFileUntouched) {
    // DOS packing: the date holds years since 1980 (16 for 1996), month and day; the time holds
    // hours, minutes and units of two seconds, so 06 seconds is stored as 3.
    const std::uint16_t old_date = (16 << 9) | (2 << 5) | 3, old_time = (4 << 11) | (5 << 5) | 3;  // 1996-02-03 04:05:06
    for (const char* content : {"", "old content"}) {
        SCOPED_TRACE(content);
        write_file(dir.file("STAMPED.DAT"), content);
        // "r+b" opens without truncating, so the old content is still there for the "wb" open
        // below to meet.
        dos::Stream* set = dos::fopen(dos("STAMPED.DAT").c_str(), "r+b");
        ASSERT_NE(set, nullptr);
        ASSERT_EQ(dos::setftime(dos::fileno(set), old_date, old_time), 0);
        ASSERT_EQ(dos::fclose(set), 0);
        // Nothing is written before the close, so a changed stamp could only come from opening and
        // closing.
        dos::Stream* w = dos::fsopen(dos("STAMPED.DAT").c_str(), "wb", dos::SH_DENYWR);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(dos::filelength(dos::fileno(w)), 0);
        ASSERT_EQ(dos::fclose(w), 0);
        dos::Stream* r = dos::fopen(dos("STAMPED.DAT").c_str(), "rb");
        ASSERT_NE(r, nullptr);
        std::uint16_t date = 0, time = 0;
        ASSERT_EQ(dos::getftime(dos::fileno(r), &date, &time), 0);
        dos::fclose(r);
        const bool kept = date == old_date && time == old_time;
        // Only the empty file's stamp is asserted. For the file that held bytes, the length of 0
        // is checked and the stamp may be anything.
        if (content[0] == '\0') {
            EXPECT_TRUE(kept);
        }
    }
}

// ---------------------------------------------------------------- binary

TEST_F(Files, BinaryTransfersAreInTheFileAtOnce) {
    // The writer comes first, since "w+b" creates the file that "rb" needs to find.
    dos::Stream* writer = dos::fopen(dos("BIN.DAT").c_str(), "w+b");
    ASSERT_NE(writer, nullptr);
    dos::Stream* reader = dos::fopen(dos("BIN.DAT").c_str(), "rb");
    ASSERT_NE(reader, nullptr);

    ASSERT_EQ(dos::fwrite("0123456789", 1, 10, writer), 10u);
    char got[16] = {};
    ASSERT_EQ(dos::fread(got, 1, 10, reader), 10u);  // no flush, no close in between
    EXPECT_EQ(std::string(got, 10), "0123456789");

    // A rewrite in the middle shows to a reader that read that byte before.
    ASSERT_EQ(dos::fseek(writer, 4, dos::FROM_START), 0);
    ASSERT_EQ(dos::fputc('X', writer), 'X');
    // The reader stands at 10, so -6 takes it to 4, the byte just rewritten. One byte moved from
    // there leaves both streams at 5.
    ASSERT_EQ(dos::fseek(reader, -6, dos::FROM_CURRENT), 0);
    EXPECT_EQ(dos::fgetc(reader), 'X');
    EXPECT_EQ(dos::ftell(reader), 5);
    EXPECT_EQ(dos::ftell(writer), 5);
    EXPECT_EQ(dos::fclose(reader), 0);
    EXPECT_EQ(dos::fclose(writer), 0);
}

TEST_F(Files, AShortFinalItemIsNotCountedButMovesThePosition) {
    write_file(dir.file("TEN.DAT"), "0123456789");
    dos::Stream* in = dos::fopen(dos("TEN.DAT").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    char buffer[12];
    // Ten bytes make two whole items of 4 with 2 bytes over. The count is 2, yet all ten bytes are
    // consumed, so the position is 10 and the end has been met.
    EXPECT_EQ(dos::fread(buffer, 4, 3, in), 2u);
    EXPECT_EQ(dos::ftell(in), 10);
    EXPECT_EQ(dos::feof(in), 1);
    // Three back from 10 is offset 7, which holds '7'. The successful seek also clears the
    // end-of-file state.
    ASSERT_EQ(dos::fseek(in, -3, dos::FROM_END), 0);
    EXPECT_EQ(dos::feof(in), 0);
    EXPECT_EQ(dos::fgetc(in), '7');
    // 10 - 20 lies before the start of the file, so the seek is refused.
    EXPECT_EQ(dos::fseek(in, -20, dos::FROM_END), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_FUNCTION);
    EXPECT_EQ(dos::fclose(in), 0);
}


// Room reserved is no part of the file: the length and bytes stay, and a
// write at the end still lands right after the last byte. A reservation
// below the length must not cut the file.
TEST_F(Files, ReservedSpaceKeepsTheLengthAndTheBytes) {
    struct Case {
        const char* label;
        std::size_t held;  // 0: a file created by the open
        std::uint32_t length;
    } cases[] = {
        {"room beyond the end", 1000, 300000},
        {"less than the file holds", 1000, 10},
        {"the file's own length", 1000, 1000},
        {"a fresh empty file", 0, 300000},
        {"nothing asked", 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::string bytes(c.held, '\0');
        // A run of 23 letters does not line up with power-of-two block sizes, so moved or zeroed
        // blocks show in the final comparison.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 23);
        // The cases share one name, so the file left by the previous case must go before the next
        // sets its own starting length.
        std::filesystem::remove(dir.file("ROOM.DAT"));
        if (c.held > 0) write_file(dir.file("ROOM.DAT"), bytes);
        dos::Stream* s = dos::fopen(dos("ROOM.DAT").c_str(), c.held > 0 ? "r+b" : "w+b");
        ASSERT_NE(s, nullptr);
        // Cleared so that an error number seen below comes from reserve_space and not from an
        // earlier call.
        dos::clear_error();
        const int rc = dos::reserve_space(dos::fileno(s), c.length);
        // Asking for nothing must succeed. Any other request may also be refused with
        // ERR_INVALID_FUNCTION, and the checks that follow hold either way.
        if (c.length == 0) EXPECT_EQ(rc, 0);
        else EXPECT_TRUE(rc == 0 || dos::error_number() == dos::ERR_INVALID_FUNCTION) << rc << " " << dos::error_number();
        EXPECT_EQ(dos::filelength(dos::fileno(s)), static_cast<std::int32_t>(c.held));
        // The end must be the old one: with 1000 bytes held and 300000 reserved, the seek lands on
        // 1000 and "tail" fills 1000 to 1003.
        ASSERT_EQ(dos::fseek(s, 0, dos::FROM_END), 0);
        EXPECT_EQ(dos::ftell(s), static_cast<std::int32_t>(c.held));
        ASSERT_EQ(dos::fwrite("tail", 4, 1, s), 1u);
        EXPECT_EQ(dos::fclose(s), 0);
        EXPECT_EQ(read_file(dir.file("ROOM.DAT")), bytes + "tail");
    }
}

TEST_F(Files, NoRoomIsReservedForABadHandle) {
    // -1 is also what fileno gives for a closed stream. The error differs from the one accepted
    // above when space cannot be reserved.
    EXPECT_EQ(dos::reserve_space(-1, 4096), -1);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_HANDLE);
}
// ---------------------------------------------------------------- text

TEST_F(Files, TextIsWrittenWithCrLfWhenFlushed) {
    dos::Stream* out = dos::fopen(dos("OUT.TXT").c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(dos::fprintf(out, "line %d\n", 1), 7);
    ASSERT_EQ(dos::fputs("two\n", out), 4);
    EXPECT_EQ(read_file(dir.file("OUT.TXT")), "");  // buffered until the flush
    ASSERT_EQ(dos::fflush(out), 0);
    EXPECT_EQ(read_file(dir.file("OUT.TXT")), "line 1\r\ntwo\r\n");
    // The position counts the added carriage returns: 8 bytes for the first line and 5 for the
    // second.
    EXPECT_EQ(dos::ftell(out), 13);
    ASSERT_EQ(dos::fclose(out), 0);
}

TEST_F(Files, TextReadingDropsCrAndStopsAtCtrlZ) {
    // The literal is split because the 'a' of "after" is a hex digit and would be taken into the
    // \x1a escape. The length is 7 + 9 + 1 + 5 = 22.
    write_file(dir.file("IN.TXT"), std::string("first\r\nsec\rond\r\n\x1a" "after", 22));
    dos::Stream* in = dos::fopen(dos("IN.TXT").c_str(), "r");
    ASSERT_NE(in, nullptr);
    char line[32];
    ASSERT_NE(dos::fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "first\n");
    ASSERT_NE(dos::fgets(line, 4, in), nullptr);  // n - 1 characters at most
    EXPECT_STREQ(line, "sec");
    ASSERT_NE(dos::fgets(line, sizeof line, in), nullptr);
    // The carriage return between "sec" and "ond" is dropped although no line feed follows it.
    EXPECT_STREQ(line, "ond\n");
    EXPECT_EQ(dos::fgets(line, sizeof line, in), nullptr);  // the Ctrl-Z ends the text
    EXPECT_EQ(dos::feof(in), 1);
    EXPECT_EQ(dos::fgetc(in), -1);  // and stays unread
    EXPECT_EQ(dos::fclose(in), 0);
}

TEST_F(Files, AppendReadsFromTheStartAndWritesAtTheEndAsItIsThen) {
    write_file(dir.file("LOG.TXT"), "one\r\n");
    dos::Stream* log = dos::fopen(dos("LOG.TXT").c_str(), "a+");
    ASSERT_NE(log, nullptr);
    char line[16];
    ASSERT_NE(dos::fgets(line, sizeof line, log), nullptr);
    EXPECT_STREQ(line, "one\n");

    // Another writer extends the file meanwhile; the append lands after it.
    dos::Stream* other = dos::fopen(dos("LOG.TXT").c_str(), "r+b");
    ASSERT_NE(other, nullptr);
    // "r+b" starts at the front, so without this seek the write would replace "one".
    ASSERT_EQ(dos::fseek(other, 0, dos::FROM_END), 0);
    ASSERT_EQ(dos::fputs("two\r\n", other), 5);
    ASSERT_EQ(dos::fclose(other), 0);

    ASSERT_EQ(dos::fputs("three\n", log), 6);
    // 5 bytes from the start, 5 from the other writer and 7 for "three\r\n" make 17. An append at
    // the end as it stood when the log was opened would have overwritten "two".
    EXPECT_EQ(dos::ftell(log), 17);  // after the text written, at the end
    ASSERT_EQ(dos::fclose(log), 0);
    EXPECT_EQ(read_file(dir.file("LOG.TXT")), "one\r\ntwo\r\nthree\r\n");
}

// ---------------------------------------------------------------- errors

// A target every write to which fails: /dev/full, which Wine shows as
// Z:\dev\full. Windows itself has none.
std::string failing_target() {
#ifdef _WIN32
    // Opened only to learn whether the device is there; an empty result tells the test to skip.
    dos::Stream* probe = dos::fopen("Z:\\dev\\full", "rb");
    if (probe == nullptr) return "";
    dos::fclose(probe);
    return "Z:\\dev\\full";
#else
    return "/dev/full";
#endif
}

TEST_F(Files, AFailedWriteStaysReportedUntilTheClose) {
    const std::string target = failing_target();
    if (target.empty()) GTEST_SKIP() << "no device that refuses writes here";
    dos::Stream* text = dos::fopen(target.c_str(), "r+");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(dos::fputs("lost\n", text), 5);  // buffered
    EXPECT_EQ(dos::ferror(text), 0);
    EXPECT_EQ(dos::fflush(text), -1);
    EXPECT_EQ(dos::ferror(text), 1);
    EXPECT_EQ(dos::fflush(text), 0);  // nothing left to write...
    EXPECT_EQ(dos::ferror(text), 1);  // ...and still the loss is kept
    // The close reports the loss although the buffer is empty by now, so a caller that checks only
    // fclose still learns of it.
    EXPECT_EQ(dos::fclose(text), -1);

    dos::Stream* binary = dos::fopen(target.c_str(), "r+b");
    ASSERT_NE(binary, nullptr);
    // Binary writes are not held back, so the failure shows in the count itself, without a flush.
    EXPECT_EQ(dos::fwrite("x", 1, 1, binary), 0u);
    EXPECT_EQ(dos::ferror(binary), 1);
    EXPECT_EQ(dos::fclose(binary), -1);
}

TEST_F(Files, WrongDirectionTransfersAreRefused) {
    write_file(dir.file("RO.DAT"), "abc");
    dos::Stream* in = dos::fopen(dos("RO.DAT").c_str(), "rb");
    ASSERT_NE(in, nullptr);
    // Refused because of the open mode: the error number tells why, while ferror stays 0 and the
    // close succeeds, unlike after the failed writes above.
    EXPECT_EQ(dos::fwrite("z", 1, 1, in), 0u);
    EXPECT_EQ(dos::error_number(), dos::ERR_ACCESS_DENIED);
    EXPECT_EQ(dos::ferror(in), 0);  // a refusal is no failed write
    EXPECT_EQ(dos::fclose(in), 0);
    EXPECT_EQ(read_file(dir.file("RO.DAT")), "abc");
}

TEST_F(Files, FcloseallClosesEverythingAndLeavesTheObjectsToTheirOwners) {
    dos::Stream* text = dos::fopen(dos("A.TXT").c_str(), "w");
    dos::Stream* binary = dos::fopen(dos("B.DAT").c_str(), "w+b");
    ASSERT_NE(text, nullptr);
    ASSERT_NE(binary, nullptr);
    ASSERT_EQ(dos::fputs("pending\n", text), 8);
    // The result is the number of streams closed, so 2 also relies on no earlier test having left
    // one open.
    EXPECT_EQ(dos::fcloseall(), 2);
    EXPECT_EQ(read_file(dir.file("A.TXT")), "pending\r\n");  // flushed on the way
    // The stream object still exists after fcloseall; only its handle is gone, so calls on it fail
    // with an error.
    EXPECT_EQ(dos::fwrite("x", 1, 1, binary), 0u);
    EXPECT_EQ(dos::error_number(), dos::ERR_INVALID_HANDLE);
    EXPECT_EQ(dos::fileno(binary), -1);
    EXPECT_EQ(dos::fcloseall(), 0);
    // Each owner still owes its stream an fclose, which succeeds although the file was closed
    // before.
    EXPECT_EQ(dos::fclose(text), 0);
    EXPECT_EQ(dos::fclose(binary), 0);
    // The files are free again: a write open is not refused.
    std::filesystem::remove(dir.file("A.TXT"));
    EXPECT_FALSE(std::filesystem::exists(dir.file("A.TXT")));
}

}  // namespace
