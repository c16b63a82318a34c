// The parts of the tool that can run in-process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <kxboard/board/hostfiles.h>
#include <kxboard/platform/dos.h>
#include "tests/support/support.h"
#include "tool/config.h"
#include "tool/journal.h"
#include "tool/screen.h"
#include <kxboard/toolkit/shown.h>

using namespace kxboard;

namespace {

struct LevelCase {
    const char* text;
    bool accepted;
    std::int16_t level;  // when accepted
};

class LevelLine : public ::testing::TestWithParam<LevelCase> {};

// A level line is blanks, a sign, digits and blanks, and fits 16 bits.
TEST_P(LevelLine, TakesOnlyAWholeNumberInRange) {
    std::int16_t level = 12345;
    EXPECT_EQ(parse_level(GetParam().text, &level), GetParam().accepted);
    EXPECT_EQ(level, GetParam().accepted ? GetParam().level : 12345);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LevelLine,
    ::testing::Values(LevelCase{"10", true, 10}, LevelCase{"-1", true, -1}, LevelCase{"+7", true, 7},
                      LevelCase{" \t 25 \t", true, 25}, LevelCase{"0000000010", true, 10},
                      LevelCase{"32767", true, 32767}, LevelCase{"-32768", true, -32768}, LevelCase{"-0", true, 0},
                      LevelCase{"32768", false, 0}, LevelCase{"-32769", false, 0}, LevelCase{"65546", false, 0},
                      LevelCase{"123456789", false, 0}, LevelCase{"99999999999999999999", false, 0},
                      LevelCase{"ten", false, 0}, LevelCase{"4O", false, 0}, LevelCase{"", false, 0},
                      LevelCase{"  ", false, 0}, LevelCase{"-", false, 0}, LevelCase{"- 5", false, 0},
                      LevelCase{"+-5", false, 0}, LevelCase{"12 34", false, 0}, LevelCase{"\v42", false, 0},
                      LevelCase{"42\f", false, 0}, LevelCase{"0x10", false, 0}, LevelCase{"1e3", false, 0}));

// "C:" alone is the root of drive C, as DOS reads it: no directory is
// missing from it.
TEST(ConfigLine, DriveAloneIsItsRoot) {
    test_support::TempDir tmp;
    test_support::write_file(tmp.file("KX_GRD10.CFG"), "C:\r\n10\r\n20\r\n");
    dos::Stream* config = dos::fopen(test_support::dos_of(tmp.file("KX_GRD10.CFG")).c_str(), "rb");
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(read_config_from(config), nullptr);
    dos::fclose(config);
    EXPECT_STREQ(SYSPATH, "C:\\");
}

// One rule for a board's text: on the screen (UTF-8 or not) and in the log.
struct ShownCase {
    std::string bytes;
    const char* utf8;
    const char* ascii;
    const char* log;
};

class Shown : public ::testing::TestWithParam<ShownCase> {};

TEST_P(Shown, EscapesControlsAndMapsCodePage437) {
    const ShownCase& c = GetParam();
    EXPECT_EQ(screen_text(c.bytes.data(), c.bytes.size(), true), c.utf8);
    EXPECT_EQ(screen_text(c.bytes.data(), c.bytes.size(), false), c.ascii);
    EXPECT_EQ(log_text(c.bytes), c.log);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Shown,
    ::testing::Values(ShownCase{"Plain Name", "Plain Name", "Plain Name", "Plain Name"},
                      ShownCase{std::string("\0\x01\t\n\r\x1B\x1F", 7), "\\x00\\x01\\x09\\x0A\\x0D\\x1B\\x1F",
                                "\\x00\\x01\\x09\\x0A\\x0D\\x1B\\x1F", "\\x00\\x01\\x09\\x0A\\x0D\\x1B\\x1F"},
                      ShownCase{"\x7F~ ", "\\x7F~ ", "\\x7F~ ", "\\x7F~ "},
                      // C1's bytes are letters of code page 437, never C1 controls.
                      ShownCase{"J\x81rgen \x80\x9B", "J\xC3\xBCrgen \xC3\x87\xC2\xA2", "J\\x81rgen \\x80\\x9B",
                                "J\x81rgen \x80\x9B"},
                      ShownCase{"\xB0\xE0\xFF", "\xE2\x96\x91\xCE\xB1\xC2\xA0", "\\xB0\\xE0\\xFF", "\xB0\xE0\xFF"}));

// A record line byte for byte, as the journal's grammar has it: the kept
// bytes (458 to 1023) in lower-case hex with every trailing zero byte left
// out, "-" when all are zero; in the name a control byte, DEL and the
// backslash as \xNN, every other byte as it is.
TEST(JournalLine, IsExactlyTheGrammarsLine) {
    struct Case {
        const char* title;
        std::vector<std::pair<std::size_t, unsigned char>> kept;  // bytes of the record from 458 on
        std::string name;
        std::int16_t was, now;
        const char* line;
    };
    const Case cases[] = {
        {"zeros after three bytes", {{458, 0x0c}, {460, 0x1f}}, "Ann", 10, 20,
         "record 7 was 10 now 20 keep 0c001f name Ann\r\n"},
        {"zeros after nine bytes", {{458, 0xa0}, {466, 0x01}}, "Ann", 10, 20,
         "record 7 was 10 now 20 keep a00000000000000001 name Ann\r\n"},
        {"all zero", {}, "Ann", -32768, 32767, "record 7 was -32768 now 32767 keep - name Ann\r\n"},
        {"the last byte set", {{1023, 0xff}}, "Ann", 10, 20, nullptr},
        {"escapes", {{459, 0x80}}, std::string("A\x7F" "B\\C\tD\x1A" "E\x80\xFF~ "), 10, 20,
         "record 7 was 10 now 20 keep 0080 name A\\x7fB\\x5cC\\x09D\\x1aE\x80\xFF~ \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        USERSDATA user;
        std::memset(&user, 0, sizeof user);
        std::memcpy(user.user_name, c.name.data(), c.name.size());
        user.security_level = c.was;
        for (const auto& [at, byte] : c.kept) reinterpret_cast<unsigned char*>(&user)[at] = byte;
        const std::string line = journal_record_line(7, user, c.now);
        if (c.line != nullptr) {
            EXPECT_EQ(line, c.line);
        } else {  // every kept byte: 565 zero bytes, then ff
            const std::string keep = std::string(2 * 565, '0') + "ff";
            EXPECT_EQ(line, "record 7 was 10 now 20 keep " + keep + " name Ann\r\n");
        }
    }
}

TEST(Notice, FillsThirtySixColumns) { EXPECT_EQ(std::strlen(kNoticeLine), 36u); }

}  // namespace
