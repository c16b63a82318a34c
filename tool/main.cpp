// kx_grd10: gives every user at the configured old security level the new
// level and appends a dated report to KX_GRD10.LOG.
#include <kxboard/platform/dos.h>
#include "tool/config.h"
#include "tool/options.h"
#include <kxboard/board/owner.h>
#include "tool/run.h"
#include "tool/screen.h"
#include <kxboard/board/hostfiles.h>
#include <kxboard/board/index_roll.h>
#include <kxboard/toolkit/datafile.h>

using namespace kxboard;

int main(int argc, char** argv) {
    // A board's files, the log and the journal are regular files; anything
    // else there (a FIFO, a device) is refused, never waited on.
    dos::refuse_special_files();
    const bool quiet = take_quiet(argc, argv);
    if (quiet) keep_quiet();
    // An option does what it asks instead of the level change.
    if (argc > 1) {
        const OptionRun run = chosen_run(argc, argv);
        if (run == nullptr) {
            dos::print_error(usage_line(argc, argv).c_str());
            dos::exit(2);
        }
        dos::exit(run());
    }
    read_config();
    find_board_owner();
    // The log and the journal belong to the run directory: where the run
    // takes the rights of the board's owner, they are opened before, with
    // this process's rights (a start-up that fails then says why in the
    // log); else once start-up has opened the board, so that a run that
    // opens nothing of it leaves neither behind.
    if (board_owner_to_become()) open_run_files();
    work_as_board_owner();
    watch_screen_for_lock_waits();
    if (quiet && !dos::screen_present()) keep_quiet();
    if (!toolkit_startup()) dos::exit(1);  // the handler ends the program first
    // A rebuild of the name index that was stopped partway is finished first.
    if (finish_index_roll_forward(usersidx) == roll_forward::finished)
        dos::print_error((std::string(dos::program_name()) +
                          ": a stopped rebuild of USERS.IDX left its new table in USERSIDX.NEW; it is now written\n")
                             .c_str());
    const std::int16_t status = change_levels();
    // A run that failed leaves no file it made empty behind.
    if (status == 1) remove_created_empty_files();
    dos::exit(status);
}
