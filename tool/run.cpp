#include "tool/run.h"

#include <string>

#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/datafile.h>
#include "tool/config.h"
#include "tool/hooks.h"
#include "tool/journal.h"
#include "tool/report.h"
#include "tool/screen.h"

using namespace kxboard;

void apply_change(USERSDATA& user) {
    user.security_level = new_level;
    prepare_user_record(user);
}

std::string same_levels_note() {
    return "Old and new level are both " + std::to_string(old_level) +
           ": no level changes; the users at it only have their records prepared"
           " (flag bits 10 to 79 and the reserved tail cleared).\n";
}

std::int16_t stopped_by(int signal, std::int32_t visited, std::int32_t count) {
    grd10_hooks().stopped(stopped_line(signal, visited, count));
    return static_cast<std::int16_t>(128 + signal);
}

namespace {

// kx_grd10's place, with the hooks of the run or undo in hand, if any.
void use_grd10_place() {
    change_hooks* in_use = change_hooks_set();
    use_change_place(grd10_place(), in_use != nullptr ? *in_use : grd10_hooks());
}

}  // namespace

void open_report() {
    use_grd10_place();
    const std::string failure = open_change_report();
    if (failure.empty()) return;
    dos::print(failure.c_str());
    print_host_reason(kLogName);
    dos::exit(1);
}

void open_journal() {
    use_grd10_place();
    bool in_use = false;
    const std::string failure = open_change_journal(&in_use);
    if (failure.empty()) return;
    dos::print(failure.c_str());
    print_host_reason(kJournalName);
    // The run goes no further: no log of it either, but for one that the
    // run holding the journal may be writing to.
    if (!in_use) forget_unused_report();
    dos::exit(1);
}

void write_report_row(const USERSDATA& user) { write_report_row(user, old_level, new_level); }
void queue_report_row(const USERSDATA& user) { queue_report_row(user, old_level, new_level); }

void open_run_files() {
    const change_result opened = open_change_files(grd10_place(), grd10_hooks());
    if (opened.exit_status != 0) dos::exit(1);
}

namespace {

// The run's hooks: kx_grd10's, and the note of a run whose two levels are
// one once the log is closed.
class RunHooks final : public Grd10Hooks {
public:
    void ending() override {
        if (old_level != new_level) return;
        screen_finish();
        dos::print(same_levels_note().c_str());
    }
};

}  // namespace

std::int16_t change_levels() {
    RunHooks hooks;
    const change_result run = run_change(level_change(old_level, new_level), grd10_place(), hooks);
    // The journal or the log refused: the run ends here, as at their open.
    if (run.files_refused) dos::exit(1);
    return run.exit_status;
}
