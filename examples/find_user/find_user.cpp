// find_user SYSTEM_DIR NAME: the record number and security level of a
// user, looked up by name in the board's name index.
#include <cstdio>

#include <kxboard/board/hostfiles.h>
#include <kxboard/board/name_index.h>

using namespace kxboard;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: find_user SYSTEM_DIR NAME\n");
        return 2;
    }
    if (!set_syspath(argv[1])) {
        std::fprintf(stderr, "find_user: system directory too long\n");
        return 2;
    }
    if (!toolkit_startup()) return 1;  // opens USERS.DAT and the name indexes
    const std::int16_t number = user_number(argv[2]);
    if (number == -1) {
        std::printf("%s: not found\n", argv[2]);
        return 1;
    }
    // A failed read ends the program through the default handler, fatal_error.
    if (!users.read(static_cast<std::uint16_t>(number))) return 1;
    std::printf("%s: record %u, level %d\n", users.record.user_name, static_cast<unsigned>(static_cast<std::uint16_t>(number)),
                users.record.security_level.get());
    return 0;
}
