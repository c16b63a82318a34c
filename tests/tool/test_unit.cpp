// The parts of the tool that can run in-process.
#include <gtest/gtest.h>

#include <cstring>

#include "tool/config.h"
#include "tool/screen.h"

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

TEST(Notice, FillsThirtySixColumns) { EXPECT_EQ(std::strlen(kNoticeLine), 36u); }

}  // namespace
