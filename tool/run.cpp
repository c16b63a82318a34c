#include "tool/run.h"

#include <cstdio>

#include "toolkit/held.h"
#include "tool/config.h"
#include "tool/journal.h"
#include "tool/report.h"
#include "tool/screen.h"

bool changes(const USERSDATA& user) { return user.security_level == old_level; }

void apply_change(USERSDATA& user) {
    user.security_level = new_level;
    prepare_user_record(user);
}

scan_hold hold_scan_block(std::int32_t first, std::int32_t count, USERSDATA* block) {
    if (users.is_open != 1 || !hold_records_shared(users.stream, block, sizeof(USERSDATA), first, count))
        return scan_hold::unread;
    const bool to_change = std::any_of(block, block + count, [](const USERSDATA& user) { return changes(user); });
    if (to_change && !users.read_only && upgrade_records(users.stream, sizeof(USERSDATA), first, count))
        return scan_hold::exclusive;
    unlock_records(users.stream, sizeof(USERSDATA), first, count);
    return scan_hold::read;
}

void release_scan_block(scan_hold& hold, std::int32_t first, std::int32_t count) {
    if (hold == scan_hold::exclusive) unlock_records(users.stream, sizeof(USERSDATA), first, count);
    if (hold != scan_hold::unread) hold = scan_hold::read;
}

std::int16_t stopped_by(int signal, std::int32_t visited, std::int32_t count) {
    char line[96];
    std::snprintf(line, sizeof line, "Stopped by signal %d: %ld of %ld user records visited\n", signal,
                  static_cast<long>(visited), static_cast<long>(count));
    dos::print(line);
    return static_cast<std::int16_t>(128 + signal);
}

namespace {
bool g_run_files_open = false;
}  // namespace

void open_run_files() {
    open_report();
    open_journal();
    g_run_files_open = true;
}

std::int16_t change_levels() {
    users.open_standard();
    const std::int32_t count = users.records();
    if (!g_run_files_open) open_run_files();
    write_report_header();
    show_banner();

    // The run's sink: the journal has the record's line before the record
    // is changed, so that an undo knows every record a run may have
    // written.
    bool journal_failed = false;
    auto change_and_report = [&journal_failed](std::int32_t n, USERSDATA& user) {
        if (!changes(user)) return false;
        if (!journal_change(n, user, new_level)) {
            journal_failed = true;
            return false;
        }
        apply_change(user);
        return true;
    };
    // From here a stop asked for ends the run between two records; where the
    // host refuses that, a signal ends the run at once, as before.
    dos::watch_break();
    Spinner spinner;
    std::int32_t visited = 0;
    // Read, compare, change and write-back under one record lock, so that a
    // node's change to the same record is never lost; only the records the
    // rule takes are locked so.
    scan_user_base(
        count,
        [&] {
            if (dos::break_signal() != 0 || journal_failed) return false;
            spinner.step();
            return true;
        },
        change_and_report,
        [&](std::int32_t n, bool written) {
            if (written) write_report_row(users.record);
            else if (journal_failed || dos::break_signal() != 0) return false;  // the record is left alone
            visited = n;
            return true;
        });

    users.close();
    const std::int16_t closed = close_report();
    const bool journal_closed = close_journal();
    if (const int signal = dos::break_signal()) return stopped_by(signal, visited, count);
    if (journal_failed || !journal_closed) {
        dos::print("Can't write KX_GRD10.UND!\n");
        return 1;
    }
    return closed;
}
