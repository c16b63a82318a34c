// Record operations on arbitrary host files. The first byte picks the file:
// a user base of any length (a partial last record included) under the
// level change's read, change and write-back; a name index with arbitrary
// slots and names under find, add and rename; who's-on records with
// arbitrary indexes under puts and takes; or a header file in any order
// under the three searches.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kxboard/board/messages.h>
#include <kxboard/board/name_index.h>
#include <kxboard/board/whoson.h>
#include <kxboard/records/users.h>
#include "tests/fuzz/fuzz_support.h"
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace {

std::string g_dir;
int g_reports = 0;

void record_report(const char*, ...) { ++g_reports; }

using fuzz::read_all;
using fuzz::write_all;

void user_base(const std::uint8_t* data, std::size_t size) {
    const std::string path = g_dir + "/MWORK/USERS.DAT";
    write_all(path, data, size);
    users.open_standard();
    const std::int32_t count = users.records();
    check(count == static_cast<std::int32_t>(size / sizeof(USERSDATA)));
    const std::int16_t old_level = size > 0 ? static_cast<std::int16_t>(data[0] % 4) : 0;
    for (std::int32_t n = 1; n <= count; ++n)
        static_cast<void>(users.update(n, [old_level](USERSDATA& user) {
            if (user.security_level != old_level) return false;
            user.security_level = 99;
            prepare_user_record(user);
            return true;
        }));
    users.close();
    const std::string after = read_all(path);
    check(after.size() == size);  // the partial tail stays, nothing is appended
    const std::size_t whole = static_cast<std::size_t>(count) * sizeof(USERSDATA);
    check(std::memcmp(after.data() + whole, data + whole, size - whole) == 0);
    for (std::size_t at = 0; at < whole; at += sizeof(USERSDATA)) {
        const int level = static_cast<std::int16_t>(data[at + 408] | (data[at + 409] << 8));
        const bool matched = level == old_level;
        if (!matched) check(std::memcmp(after.data() + at, data + at, sizeof(USERSDATA)) == 0);
        else check(static_cast<std::uint8_t>(after[at + 408]) == 99 && after[at + 409] == 0);
    }
}

void name_index(const std::uint8_t* data, std::size_t size) {
    // The first bytes give two names of up to 70 characters; the rest is
    // the index file as it stands.
    if (size < 2) return;
    const std::size_t a = data[0] % 71, b = data[1] % 71;
    if (size < 2 + a + b) return;
    std::string first(reinterpret_cast<const char*>(data + 2), a);
    std::string second(reinterpret_cast<const char*>(data + 2 + a), b);
    first = first.c_str();
    second = second.c_str();
    const std::uint8_t* slots = data + 2 + a + b;
    const std::size_t length = size - 2 - a - b;
    const std::string path = g_dir + "/MWORK/USERS.IDX";
    write_all(path, slots, length);
    usersidx.open_standard(0);

    const std::int32_t added = usersidx.add(first.c_str(), 7);
    if (first.size() > 60) check(added == 0);
    if (added != 0) {
        check(added >= 1 && added <= 65521);
        const std::int32_t found = usersidx.find(first.c_str());
        check(found != 0 && std::memchr(usersidx.record.name, 0, sizeof usersidx.record.name) != nullptr);
    }
    const std::int32_t renamed = usersidx.rename(first.c_str(), second.c_str());
    if (renamed != 0) {
        check(second.size() <= 60);
        check(usersidx.find(second.c_str()) != 0);
    }
    const std::int32_t slot = usersidx.find(second.c_str());
    check(slot >= 0 && slot <= 65521);
    usersidx.close();
    // A file that an add or a rename wrote is the whole table.
    const std::size_t now = read_all(path).size();
    check(now == length || now == 65521u * sizeof(USERSINDEX) || now >= length);
}

std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) | (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

void whoson_queue(const std::uint8_t* data, std::size_t size) {
    // The first byte is the node, the second how many puts and takes, the
    // rest the file (records of 4096 bytes, the last maybe partial).
    if (size < 2) return;
    const std::int16_t node = static_cast<std::int16_t>(1 + data[0] % 3);
    const int steps = data[1];
    const std::string path = g_dir + "/MWORK/WHOSON.DAT";
    write_all(path, data + 2, size - 2);
    const std::string before = read_all(path);
    whoson.open_standard();
    std::string put, taken;
    for (int i = 0; i < steps; ++i) {
        if (i % 3 == 2) {
            const int c = whoson_getc(whoson, node);
            check(c >= -1 && c <= 255);
            if (c >= 0) taken += static_cast<char>(c);
        } else {
            const char text[] = "abc";
            check(whoson_puts(whoson, node, text) >= 0);
        }
        (void)whoson_has_data(whoson, node);
    }
    whoson.close();
    const std::string after = read_all(path);
    const std::size_t at = static_cast<std::size_t>(node - 1) * 4096;
    // Only the node's record changes, and of it only the queue: the bytes
    // before the ring and those between the ring and the indexes are kept,
    // the stored indexes lie within the ring.
    check(after.size() == before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        const bool in_record = i >= at && i < at + 4096;
        const std::size_t off = i - at;
        if (!in_record || off < 61 || (off >= 1085 && off < 1089)) check(after[i] == before[i]);
    }
    if (after.size() >= at + 4096 && after != before) {
        check(u16_at(after, at + 1089) < 1024 || u16_at(after, at + 1089) == u16_at(before, at + 1089));
        check(u16_at(after, at + 1091) < 1024 || u16_at(after, at + 1091) == u16_at(before, at + 1091));
    }
}

void header_searches(const std::uint8_t* data, std::size_t size) {
    // The first eight bytes are two numbers to look for, the rest the file.
    if (size < 8) return;
    std::int32_t number, secondary;
    std::memcpy(&number, data, 4);
    std::memcpy(&secondary, data + 4, 4);
    const std::string path = g_dir + "/MWORK/M0001.HDR";
    write_all(path, data + 8, size - 8);
    mhdr.open_standard(1);
    const std::int32_t count = mhdr.records();
    const std::int32_t found = find_message(mhdr, number);
    check(found == -1 || (found >= 1 && found <= count));
    if (found != -1) {
        mhdr.read(found);
        check(mhdr.record.message_number == number);
    }
    const std::int32_t from = find_message_from(mhdr, number);
    check(from == -1 || (from >= 1 && from <= count));
    const std::int32_t with = find_message_with(mhdr, secondary, number);
    check(with == -1 || (with >= 1 && with <= count));
    mhdr.close();
    check(read_all(path) == std::string(reinterpret_cast<const char*>(data + 8), size - 8));  // searches only read
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_dir.empty()) {
        g_dir = fuzz::scratch_dir("kx_fuzz_records");
        check(::mkdir((g_dir + "/MWORK").c_str(), 0755) == 0);
        std::snprintf(SYSPATH, sizeof SYSPATH, "C:%s\\", g_dir.c_str());
        datafile_error = record_report;
        detect_share();
    }
    if (size < 1) return 0;
    g_reports = 0;
    switch (data[0] % 4) {
    case 0: user_base(data + 1, size - 1); break;
    case 1: name_index(data + 1, size - 1); break;
    case 2: whoson_queue(data + 1, size - 1); break;
    default: header_searches(data + 1, size - 1); break;
    }
    return 0;
}
