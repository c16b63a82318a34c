#include "tool/undo.h"

#include <cstdio>
#include <string>

#include <kxboard/board/change.h>
#include <kxboard/board/change_journal.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/board/owner.h>
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/share.h>
#include "tool/config.h"
#include "tool/hooks.h"
#include "tool/report.h"
#include "tool/screen.h"

using namespace kxboard;

namespace {

// kx_grd10's hooks for its undo: the run's board must be the one
// KX_GRD10.CFG names, and the rights of the board's owner are taken as a
// run takes them.
class UndoHooks final : public Grd10Hooks {
public:

    // Its system directory and levels become the tool's.
    bool take_board(const std::string& system_path, long run_number, std::int16_t from, std::int16_t to) override {
        read_config();
        if (!same_board(system_path, SYSPATH)) {
            dos::print(("KX_GRD10.UND's run " + std::to_string(run_number) + " was on " + quoted_path(system_path) +
                        ", KX_GRD10.CFG names " + quoted_path(SYSPATH) + ": nothing was undone.\n")
                           .c_str());
            return false;
        }
        std::snprintf(SYSPATH, sizeof SYSPATH, "%s", system_path.c_str());
        old_level = from;
        new_level = to;
        return true;
    }

    bool prepare_undo(bool dry) override {
        find_board_owner();
        if (dry) {
            // The log the undo would append to: never a link or a FIFO.
            if (!undo_log_usable()) return false;
            work_as_board_owner();
            detect_share();
            tell_lock_waits_on_stderr();
            return true;
        }
        // The log as a run opens it (see main()): before the switch where
        // there is one, else once the user base is open.
        if (board_owner_to_become()) open_report();
        work_as_board_owner();
        watch_screen_for_lock_waits();
        detect_share();
        return true;
    }

    void user_base_opened(dos::Stream* stream, const std::string& path) override {
        name_stream(stream, path.c_str(), sizeof(USERSDATA));
    }
};

}  // namespace

std::int16_t undo_last_run(bool dry) {
    UndoHooks hooks;
    const change_result undone = undo_change(grd10_place(), dry, 0, hooks);
    // The log refused: the undo ends here, as at its open.
    if (undone.files_refused) dos::exit(1);
    return undone.exit_status;
}
