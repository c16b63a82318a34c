/*
 * Zeroes the tail behind the ring and its indexes, so queued bytes survive.
 */
#include <kxboard/records/whoson.h>

#include <cstring>

namespace kxboard {

void prepare_whoson_record(WHOSONDATA& record) { std::memset(record.reserved, 0, sizeof record.reserved); }

}  // namespace kxboard
