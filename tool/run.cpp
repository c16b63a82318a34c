#include "tool/run.h"

#include <cstdio>

#include "tool/config.h"
#include "tool/journal.h"
#include "tool/report.h"
#include "tool/screen.h"
#include "board/hostfiles.h"

void print_stopped(int signal, std::int32_t visited, std::int32_t count) {
    char line[96];
    std::snprintf(line, sizeof line, "Stopped by signal %d: %ld of %ld user records visited\n", signal,
                  static_cast<long>(visited), static_cast<long>(count));
    dos::print(line);
}

std::int16_t change_levels() {
    users.open_standard();
    const std::int32_t count = users.records();
    open_report();
    open_journal();
    write_report_header();
    show_banner();

    // The change rule; true when the record is to be written back. The
    // journal has the record's line before the record is changed, so that
    // an undo knows every record a run may have written.
    std::int32_t n = 0;
    bool journal_failed = false;
    auto change_level = [&n, &journal_failed](USERSDATA& user) {
        if (user.security_level != old_level) return false;
        if (!journal_change(n, user, new_level)) {
            journal_failed = true;
            return false;
        }
        user.security_level = new_level;
        prepare_user_record(user);
        return true;
    };
    // From here a stop asked for ends the run between two records; where the
    // host refuses that, a signal ends the run at once, as before.
    dos::watch_break();
    Spinner spinner;
    std::int32_t visited = 0;
    for (n = 1; n <= count && dos::break_signal() == 0 && !journal_failed; ++n) {
        spinner.step();
        // Read, compare, change and write-back under one record lock, so
        // that a node's change to the same record is never lost.
        if (users.update(n, change_level)) write_report_row(users.record);
        else if (journal_failed || dos::break_signal() != 0) break;  // the record is left alone
        visited = n;
    }

    users.close();
    const std::int16_t closed = close_report();
    const bool journal_closed = close_journal();
    if (const int signal = dos::break_signal()) {
        print_stopped(signal, visited, count);
        return static_cast<std::int16_t>(128 + signal);
    }
    if (journal_failed || !journal_closed) {
        dos::print("Can't write KX_GRD10.UND!\n");
        return 1;
    }
    return closed;
}
