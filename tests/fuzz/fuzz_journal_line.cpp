// A record line of the undo journal, written and read back: the same
// record number, levels, kept bytes and name (its bytes up to the first
// NUL, of a field of up to 408 arbitrary bytes); one line of DOS text
// with no control byte but its CR LF. Cut anywhere, the line still reads
// as the start of that record's line, and what it holds agrees.
#include <cstdint>
#include <cstring>
#include <string>

#include "tests/fuzz/fuzz_support.h"
#include "tool/journal.h"

using namespace kxboard;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The record number, the two levels and a cut point, then the kept
    // bytes, then the name's field.
    if (size < 10) return 0;
    std::uint32_t raw_n = 0;
    std::memcpy(&raw_n, data, 4);
    const auto n = static_cast<std::int32_t>(raw_n % static_cast<std::uint32_t>(kMaxRecordNumber)) + 1;
    std::int16_t was = 0, now = 0;
    std::memcpy(&was, data + 4, 2);
    std::memcpy(&now, data + 6, 2);
    const std::size_t cut_at = static_cast<std::size_t>(data[8]) << 4 | data[9];
    data += 10;
    size -= 10;
    USERSDATA user{};
    const std::size_t kept = size < kKeptSize ? size : kKeptSize;
    unsigned char* kept_bytes = reinterpret_cast<unsigned char*>(&user) + kKeptFrom;
    std::memcpy(kept_bytes, data, kept);
    const std::size_t name_size = size - kept < sizeof user.user_name ? size - kept : sizeof user.user_name;
    std::memcpy(user.user_name, data + kept, name_size);
    user.security_level = was;
    const std::string name(user.user_name, strnlen(user.user_name, sizeof user.user_name));

    const std::string line = journal_record_line(n, user, now);
    check(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0);
    for (std::size_t i = 0; i + 2 < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        check(c >= 0x20 && c != 0x7F);
    }
    const std::string text = line.substr(0, line.size() - 2);
    JournalRecord record;
    check(read_record_line(text, record).empty());
    check(record.n == n && record.was == was && record.now == now);
    check(std::memcmp(record.kept, kept_bytes, kKeptSize) == 0);
    check(record.name == name && record.kept_whole && record.name_whole && !record.cut);

    // Cut short, as a crash or a full disk leaves it.
    const std::size_t cut = 1 + cut_at % text.size();
    JournalRecord part;
    check(read_record_line(text.substr(0, cut), part, true, was, now).empty());
    if (cut < text.size()) check(part.cut);
    check(part.n == 0 || part.n == n);
    check(part.was == was && part.now == now);
    check(std::memcmp(part.kept, kept_bytes, part.kept_known) == 0);
    if (part.kept_whole) check(std::memcmp(part.kept, kept_bytes, kKeptSize) == 0);
    check(name.compare(0, part.name.size(), part.name) == 0);
    return 0;
}
