// The parts of the tool that can run in-process.
#include <gtest/gtest.h>

#include <cstring>

#include "tool/config.h"
#include "tool/screen.h"

namespace {

struct LevelCase {
    const char* text;
    std::int16_t level;
};

class LevelText : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelText, ConvertsByTheNumberRule) { EXPECT_EQ(level_from_text(GetParam().text), GetParam().level); }

// Text with no digit after leading blanks and one sign gives 0; otherwise the digits up to the
// first other character count, so "12x34" gives 12. A larger value keeps its low 16 bits, read as
// signed: 65541 is 65536 + 5 and gives 5, 32768 is 0x8000 and gives -32768, and 4294967306 is 2^32
// + 10 and gives 10.
INSTANTIATE_TEST_SUITE_P(Cases, LevelText,
                         ::testing::Values(LevelCase{"10\n", 10}, LevelCase{"-1\n", -1}, LevelCase{"+7", 7},
                                           LevelCase{"  25 users", 25}, LevelCase{" \t\v\f\r\n42", 42},
                                           LevelCase{"abc\n", 0}, LevelCase{"\n", 0}, LevelCase{"", 0},
                                           LevelCase{"65541", 5}, LevelCase{"32768", -32768},
                                           LevelCase{"-32769", 32767}, LevelCase{"4294967306", 10}, LevelCase{"- 5", 0},
                                           LevelCase{"12x34", 12}));

TEST(Notice, FillsThirtySixColumns) { EXPECT_EQ(std::strlen(kNoticeLine), 36u); }

}  // namespace
