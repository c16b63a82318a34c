// count_message SYSTEM_DIR FROM TO CONFERENCE: counts one message from one
// user to another in a conference, and prints the receiver's count there.
#include <cstdio>
#include <cstdlib>

#include <kxboard/board/counters.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/board/name_index.h>

using namespace kxboard;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: count_message SYSTEM_DIR FROM TO CONFERENCE\n");
        return 2;
    }
    if (!set_syspath(argv[1])) {
        std::fprintf(stderr, "count_message: system directory too long\n");
        return 2;
    }
    // Opens the user base and counts the conferences; a failure ends the
    // program through the default handler, fatal_error.
    if (!toolkit_startup()) return 1;
    const auto conference = static_cast<std::int16_t>(std::atoi(argv[4]));
    if (message_count(argv[3], conference) == -1) {  // 0 for a counter never raised
        std::fprintf(stderr, "count_message: no such user or conference (%d conferences)\n", mconf_count);
        return 1;
    }
    count_message(argv[2], argv[3], conference);
    std::printf("%s: %d messages in conference %d\n", argv[3], message_count(argv[3], conference), conference);
    return 0;
}
