// The write preparations: undefined flag bits cleared, reserved tails
// zeroed, every other byte as it was.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kxboard/records/counters.h>
#include <kxboard/records/system.h>
#include <kxboard/records/users.h>

using namespace kxboard;

namespace {

// Bits count from the low bit of the first byte, so first = 10 is bit 2 of byte 1. Both vectors
// have the same length, because clear_bits changes the bytes in place.
struct ClearCase {
    std::vector<std::uint8_t> before;
    int first;
    std::vector<std::uint8_t> after;
};

TEST(ClearBits, ClearsFromFirstBitToTheEndOnly) {
    // With first = 3, 0xAA keeps only its low three bits (binary 010, so 0x02) and the next byte
    // becomes zero.
    const ClearCase cases[] = {
        {{0xFF, 0xFF}, 10, {0xFF, 0x03}},
        {{0xFF, 0xFF}, 0, {0x00, 0x00}},
        {{0xFF, 0xFF}, 16, {0xFF, 0xFF}},          // first beyond the bytes: nothing
        {{0xFF, 0xFF, 0xFF}, 8, {0xFF, 0x00, 0x00}},
        {{0xAA, 0x55}, 3, {0x02, 0x00}},
        {{0x80}, 7, {0x00}},
        {{0x7F}, 7, {0x7F}},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 19, {0xFF, 0xFF, 0x07, 0x00}},
        {{0xFF, 0xFF, 0xFF}, 9, {0xFF, 0x01, 0x00}},  // a partial byte, then whole ones
        {{0xFF}, 20, {0xFF}},
        {{}, 0, {}},
    };
    for (const ClearCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << ", " << c.before.size() << " bytes");
        std::vector<std::uint8_t> bytes = c.before;
        // The start is a bit index, but the size is in bytes.
        clear_bits(bytes.data(), c.first, static_cast<int>(bytes.size()));
        EXPECT_EQ(bytes, c.after);
    }
}

// length bytes of value from offset.
struct Patch {
    std::size_t offset;
    std::size_t length;
    std::uint8_t value;
};

// Gives each record type's preparation one common signature, so that the table can hold them as
// plain function pointers. The first memcpy reads sizeof(Record) bytes unchecked, so bytes must be
// at least that long.
template <typename Record, void (*Prepare)(Record&)>
std::vector<std::uint8_t> prepared(const std::vector<std::uint8_t>& bytes) {
    Record record;
    std::memcpy(&record, bytes.data(), sizeof record);
    Prepare(record);
    std::vector<std::uint8_t> out(sizeof record);
    std::memcpy(out.data(), &record, sizeof record);
    return out;
}

struct PrepareCase {
    const char* name;
    std::size_t size;
    std::vector<std::uint8_t> (*prepare)(const std::vector<std::uint8_t>&);
    std::vector<Patch> input;     // over a pattern of non-zero bytes
    std::vector<Patch> expected;  // over the input
};

// Patches are laid on in order, so a later one overrides an earlier: a sysdat1 row zeroes ten
// bytes at 1461, then puts 0x09 (bits 0 and 3) in the first of them. bytes is a copy, so the
// caller's vector stays as it was.
std::vector<std::uint8_t> apply(std::vector<std::uint8_t> bytes, const std::vector<Patch>& patches) {
    for (const Patch& p : patches) std::memset(bytes.data() + p.offset, p.value, p.length);
    return bytes;
}

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // The remainder is 0 to 250, so adding 1 gives 1 to 251 and never zero, and a zeroed byte
    // shows. Offset 7 gives 259 % 251 + 1 = 9.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 % 251 + 1);
    return bytes;
}

TEST(PrepareRecord, ClearsUndefinedFlagsAndZeroesTheTail) {
    // In the user rows the flags start at 458 and bits 0 to 9 survive: 0xFF at 459 becomes 0x03,
    // 460 to 467 become zero, and the tail runs from 468 up to 1024.
    const PrepareCase cases[] = {
        {"user, flags all set", 1024, prepared<USERSDATA, prepare_user_record>,
         {{458, 10, 0xFF}},
         {{459, 1, 0x03}, {460, 8, 0x00}, {468, 556, 0x00}}},
        {"user, no flags", 1024, prepared<USERSDATA, prepare_user_record>,
         {{458, 10, 0x00}},
         {{468, 556, 0x00}}},
        // bits 0, 3, 18, 19 and 40
        {"sysdat1, bits 0 3 18 19 40", 4096, prepared<SYSDAT1DATA, prepare_sysdat1_record>,
         {{1461, 10, 0x00}, {1461, 1, 0x09}, {1463, 1, 0x0C}, {1466, 1, 0x01}},
         {{1463, 1, 0x04}, {1466, 1, 0x00}, {1471, 2625, 0x00}}},
        {"sysdat1, flags all set", 4096, prepared<SYSDAT1DATA, prepare_sysdat1_record>,
         {{1461, 10, 0xFF}},
         {{1463, 1, 0x07}, {1464, 7, 0x00}, {1471, 2625, 0x00}}},
        {"sysdat2", 256, prepared<SYSDAT2DATA, prepare_sysdat2_record>,
         {},
         {{81, 175, 0x00}}},
        // bits 10 and 11
        {"node, bits 10 11", 4096, prepared<NODEDATA, prepare_node_record>,
         {{179, 10, 0x00}, {180, 1, 0x0C}},
         {{180, 1, 0x04}, {189, 3907, 0x00}}},
        {"node, flags all set", 4096, prepared<NODEDATA, prepare_node_record>,
         {{179, 10, 0xFF}},
         {{180, 1, 0x07}, {181, 8, 0x00}, {189, 3907, 0x00}}},
        {"message counter, flags FFh", 13, prepared<USERSSUPMESSAGES, prepare_counter_record>,
         {{12, 1, 0xFF}},
         {{12, 1, 0x03}}},
        {"message counter, bits 1 and 2", 13, prepared<USERSSUPMESSAGES, prepare_counter_record>,
         {{12, 1, 0x06}},
         {{12, 1, 0x02}}},
    };
    for (const PrepareCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> input = apply(pattern(c.size), c.input);
        // Built from input, not from the bare pattern, so a byte without a patch must come back
        // unchanged.
        const std::vector<std::uint8_t> expected = apply(input, c.expected);
        const std::vector<std::uint8_t> actual = c.prepare(input);
        // Sizes are compared first, so the loop stays within both vectors.
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i)
            ASSERT_EQ(actual[i], expected[i]) << "at offset " << i;
    }
}

}  // namespace
