// list_users SYSTEM_DIR: every user of a board this program may only read,
// with record number and security level. Starts up read-only, so it needs
// no write access to the board and leaves it exactly as it was, and sets
// an error handler that returns, so that a failure is counted and printed
// and the listing goes on.
#include <cstdio>

#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/datafile.h>

using namespace kxboard;

namespace {

int failures = 0;

void report(const toolkit_error& error) {
    ++failures;
    std::fprintf(stderr, "list_users: %s", error.message);
    if (error.reason[0] != '\0') std::fprintf(stderr, " (%s)", error.reason);
    std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: list_users SYSTEM_DIR\n");
        return 2;
    }
    if (!set_syspath(argv[1])) {
        std::fprintf(stderr, "list_users: system directory too long\n");
        return 2;
    }
    set_error_handler(report);
    if (!toolkit_startup_read_only()) return 1;  // the handler has said why
    const std::int32_t count = users.records();
    for (std::int32_t n = 1; n <= count; ++n) {
        if (!users.read(n)) continue;  // reported; the next record may still be read
        if (users.record.user_name[0] == '\0') continue;  // a record not in use
        std::printf("%4ld  %-30.30s %5d\n", static_cast<long>(n), users.record.user_name,
                    users.record.security_level.get());
    }
    return failures == 0 ? 0 : 1;
}
