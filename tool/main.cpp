// kx_grd10: gives every user at the configured old security level the new
// level and appends a dated report to KX_GRD10.LOG.
#include "platform/dos.h"
#include "tool/check_locks.h"
#include "tool/config.h"
#include "tool/dry_run.h"
#include "tool/options.h"
#include "tool/run.h"
#include "tool/screen.h"
#include "tool/undo.h"
#include "board/hostfiles.h"
#include "toolkit/datafile.h"

int main(int argc, char** argv) {
    const Action action = parse_arguments(argc, argv);
    switch (action) {
    case Action::help:
        dos::print(kHelpText);
        dos::exit(0);
    case Action::version:
        dos::print(kVersionLine);
        dos::exit(0);
    case Action::usage_error:
        dos::print_error(usage_line(argc, argv).c_str());
        dos::exit(2);
    case Action::dry_run:
        read_config();
        dos::exit(dry_run());
    case Action::check_locks:
        read_config();
        dos::exit(check_locks());
    case Action::undo:
    case Action::undo_dry_run:
        dos::exit(undo_last_run(action == Action::undo_dry_run));
    case Action::change_levels:
        break;
    }
    read_config();
    watch_screen_for_lock_waits();
    toolkit_startup();
    const std::int16_t status = change_levels();
    // A run that failed leaves no file it made empty behind.
    if (status == 1) remove_created_empty_files();
    dos::exit(status);
}
