// set_level SYSTEM_DIR NAME LEVEL: gives a user a new security level, in
// one locked read, change and write-back of the user's record. The change
// function refuses a user at level 100 or more (the board's sysops) by
// throwing: the level is checked under the record's lock, as the record is
// then, so a node that raises a user meanwhile is never overruled. The
// exception leaves update with the record unchanged and its lock let go.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <kxboard/board/hostfiles.h>
#include <kxboard/board/name_index.h>

using namespace kxboard;

namespace {

constexpr int kSysopLevel = 100;

struct refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: set_level SYSTEM_DIR NAME LEVEL\n");
        return 2;
    }
    const long level = std::strtol(argv[3], nullptr, 10);
    if (!set_syspath(argv[1]) || level < 0 || level >= kSysopLevel) {
        std::fprintf(stderr, "set_level: bad system directory, or a level outside 0 to %d\n", kSysopLevel - 1);
        return 2;
    }
    if (!toolkit_startup()) return 1;
    const std::int16_t number = user_number(argv[2]);
    if (number == -1) {
        std::printf("%s: not found\n", argv[2]);
        return 1;
    }
    const auto record = static_cast<std::uint16_t>(number);
    try {
        const bool written = users.update(record, [&](USERSDATA& user) {
            if (user.security_level >= kSysopLevel)
                throw refused(std::string(user.user_name) + " is a sysop, at level " +
                              std::to_string(user.security_level.get()));
            if (user.security_level == level) return false;  // nothing to write
            user.security_level = static_cast<std::int16_t>(level);
            prepare_user_record(user);
            return true;
        });
        std::printf("%s: record %u, level %d%s\n", users.record.user_name, static_cast<unsigned>(record),
                    users.record.security_level.get(), written ? "" : " (unchanged)");
    } catch (const refused& e) {
        std::printf("set_level: refused: %s\n", e.what());
        return 1;
    }
    return 0;
}
