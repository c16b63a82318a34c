// count_message SYSTEM_DIR FROM TO CONFERENCE: counts one message from one
// user to another in a conference, and prints the receiver's count there.
#include <cstdio>
#include <cstdlib>

#include "board/counters.h"
#include "board/hostfiles.h"
#include "board/name_index.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: count_message SYSTEM_DIR FROM TO CONFERENCE\n");
        return 2;
    }
    if (!set_syspath(argv[1])) {
        std::fprintf(stderr, "count_message: system directory too long\n");
        return 2;
    }
    toolkit_startup();  // opens the user base and counts the conferences
    const auto conference = static_cast<std::int16_t>(std::atoi(argv[4]));
    const std::int32_t record = counter_record(static_cast<std::uint16_t>(user_number(argv[3])), conference);
    if (user_number(argv[3]) == -1 || record == 0) {
        std::fprintf(stderr, "count_message: no such user or conference (%d conferences)\n", mconf_count);
        return 1;
    }
    count_message(argv[2], argv[3], conference);
    usersspm.read(record);
    std::printf("%s: %d messages in conference %d\n", argv[3], usersspm.record.message_count.get(), conference);
    return 0;
}
