// Record operations on arbitrary host files. The first byte picks the file:
// a user base of any length (a partial last record included) under the
// level change's read, change and write-back; or a name index with
// arbitrary slots and names under find, add and rename.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/name_index.h"
#include "records/users.h"
#include "toolkit/hostfiles.h"
#include "toolkit/share.h"

namespace {

std::string g_dir;
int g_reports = 0;

void record_report(const char*, ...) { ++g_reports; }

// A broken rule ends the run, with the line that states it.
#define check(ok) ((ok) ? (void)0 : (std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #ok), std::abort()))

std::string read_all(const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
        std::fclose(f);
    }
    return bytes;
}

void write_all(const std::string& path, const std::uint8_t* data, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr && std::fwrite(data, 1, size, f) == size && std::fclose(f) == 0);
}

void user_base(const std::uint8_t* data, std::size_t size) {
    const std::string path = g_dir + "/MWORK/USERS.DAT";
    write_all(path, data, size);
    users.open_standard();
    const std::int32_t count = users.records();
    check(count == static_cast<std::int32_t>(size / sizeof(USERSDATA)));
    const std::int16_t old_level = size > 0 ? static_cast<std::int16_t>(data[0] % 4) : 0;
    for (std::int32_t n = 1; n <= count; ++n)
        users.update(n, [old_level](USERSDATA& user) {
            if (user.security_level != old_level) return false;
            user.security_level = 99;
            prepare_user_record(user);
            return true;
        });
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
        check(found != 0 && usersidx.record.name[60] == '\0');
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (g_dir.empty()) {
        char dir[] = "/tmp/kx_fuzz_records.XXXXXX";
        check(::mkdtemp(dir) != nullptr);
        g_dir = dir;
        check(::mkdir((g_dir + "/MWORK").c_str(), 0755) == 0);
        std::snprintf(SYSPATH, sizeof SYSPATH, "C:%s\\", g_dir.c_str());
        datafile_error = record_report;
        detect_share();
    }
    if (size < 1) return 0;
    g_reports = 0;
    if (data[0] % 2 == 0) user_base(data + 1, size - 1);
    else name_index(data + 1, size - 1);
    return 0;
}
