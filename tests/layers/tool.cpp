// Links the tool's library over board, toolkit, records and platform. The
// calls run only when asked for (never by the check).
#include "tool/check_locks.h"
#include "tool/config.h"
#include "tool/dry_run.h"
#include "tool/journal.h"
#include "tool/options.h"
#include "tool/report.h"
#include "tool/run.h"
#include "tool/screen.h"
#include "tool/undo.h"

using namespace kxboard;

int main(int argc, char** argv) {
    if (argc > 1) {
        read_config();
        dry_run();
        change_levels();
        check_locks();
        undo_last_run(true);
        watch_screen_for_lock_waits();
        tell_lock_waits_on_stderr();
        open_report();
        close_report();
        open_journal();
        close_journal();
    }
    std::int16_t level = 0;
    return chosen_run(1, argv) == nullptr && parse_level(" 7", &level) && level == 7 ? 0 : 1;
}
