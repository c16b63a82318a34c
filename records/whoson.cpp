#include "records/whoson.h"

#include <cstring>

void prepare_whoson_record(WHOSONDATA& record) { std::memset(record.reserved, 0, sizeof record.reserved); }
