/*
 * Edits records in place, zeroing undefined flag bits through clear_bits and reserved tails
 * through memset, while the host's own bytes stay as they were.
 */
#include <cstring>

#include <kxboard/records/counters.h>
#include <kxboard/records/system.h>
#include <kxboard/records/users.h>

namespace kxboard {

void clear_bits(std::uint8_t* bytes, int first, int length) {
    if (first >= 8 * length) return;
    int byte = first / 8;
    if (first % 8 != 0) {
        // Keeps the defined low bits of a byte that the boundary splits: first 10 gives byte 1 and
        // mask 3, so bits 8 and 9 survive and the memset starts at byte 2.
        bytes[byte] = static_cast<std::uint8_t>(bytes[byte] & ((1u << (first % 8)) - 1));
        ++byte;
    }
    if (byte < length) std::memset(bytes + byte, 0, static_cast<std::size_t>(length - byte));
}

void prepare_user_record(USERSDATA& record) {
    clear_bits(record.flags, 10, sizeof record.flags);
    std::memset(record.reserved, 0, sizeof record.reserved);
}

void prepare_sysdat1_record(SYSDAT1DATA& record) {
    clear_bits(record.flags, 19, sizeof record.flags);
    std::memset(record.reserved, 0, sizeof record.reserved);
}

void prepare_sysdat2_record(SYSDAT2DATA& record) {
    std::memset(record.reserved, 0, sizeof record.reserved);
}

void prepare_node_record(NODEDATA& record) {
    clear_bits(record.flags, 11, sizeof record.flags);
    std::memset(record.reserved, 0, sizeof record.reserved);
}

void prepare_counter_record(USERSSUPMESSAGES& record) { clear_bits(&record.flags, 2, 1); }

}  // namespace kxboard
