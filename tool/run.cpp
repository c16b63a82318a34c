#include "tool/run.h"

#include <cstdio>
#include <string>

#include <kxboard/toolkit/held.h>
#include "tool/config.h"
#include "tool/journal.h"
#include "tool/recover.h"
#include "tool/report.h"
#include "tool/screen.h"

using namespace kxboard;

bool changes(const USERSDATA& user) { return user.security_level == old_level; }

namespace {

// The records of changes planned at once: their lines go out in one write
// and one commit, their copies kept to tell them again.
constexpr std::size_t kPlannedChanges = 512;
// Plans made again at one block before its new lines go out under its lock.
constexpr int kPlansOfABlock = 3;

// Plans the records from `from` on, up to kPlannedChanges to change: each
// block read under a brief shared lock and let go, the lines of its
// records the rule takes journalled in one write and one commit. The last
// record planned; -1 when the write failed. A block whose lock is not had
// is planned as empty: the scan journals its changes itself.
std::int32_t plan_changes(std::int32_t from, std::int32_t count) {
    std::vector<USERSDATA> block(static_cast<std::size_t>(kScanBlock));
    std::size_t planned = 0;
    std::int32_t first = from;
    while (first <= count && planned < kPlannedChanges) {
        const std::int32_t in_block = std::min(kScanBlock, count - first + 1);
        if (read_scan_block(first, in_block, block.data())) {
            unlock_records(users.stream, sizeof(USERSDATA), first, in_block);
            for (std::int32_t k = 0; k < in_block; ++k)
                if (changes(block[static_cast<std::size_t>(k)])) {
                    journal_plan_add(first + k, block[static_cast<std::size_t>(k)], new_level);
                    ++planned;
                }
        }
        first += in_block;
    }
    return journal_plan_out() ? first - 1 : -1;
}

}  // namespace

void apply_change(USERSDATA& user) {
    user.security_level = new_level;
    prepare_user_record(user);
}

bool read_scan_block(std::int32_t first, std::int32_t count, USERSDATA* block) {
    return users.is_open == 1 && hold_records_shared(users.stream, block, sizeof(USERSDATA), first, count);
}

bool has_change(const USERSDATA* block, std::int32_t count) {
    return std::any_of(block, block + count, [](const USERSDATA& user) { return changes(user); });
}

scan_hold keep_scan_block(std::int32_t first, std::int32_t count, bool to_change) {
    if (to_change && !users.read_only && upgrade_records(users.stream, sizeof(USERSDATA), first, count))
        return scan_hold::exclusive;
    unlock_records(users.stream, sizeof(USERSDATA), first, count);
    return scan_hold::read;
}

scan_hold hold_scan_block(std::int32_t first, std::int32_t count, USERSDATA* block) {
    if (!read_scan_block(first, count, block)) return scan_hold::unread;
    return keep_scan_block(first, count, has_change(block, count));
}

void release_scan_block(scan_hold& hold, std::int32_t first, std::int32_t count) {
    if (hold == scan_hold::exclusive) unlock_records(users.stream, sizeof(USERSDATA), first, count);
    if (hold != scan_hold::unread) hold = scan_hold::read;
}

void let_go_of_passed(scan_hold& hold, std::int32_t& held_from, std::int32_t to, std::int32_t end) {
    if (to < end && to - held_from < kLetGoRun) return;
    if (to == end) {
        release_scan_block(hold, held_from, end - held_from);
        return;
    }
    unlock_records(users.stream, sizeof(USERSDATA), held_from, to - held_from);
    held_from = to;
}

std::string same_levels_note() {
    return "Old and new level are both " + std::to_string(old_level) +
           ": no level changes; the users at it only have their records prepared"
           " (flag bits 10 to 79 and the reserved tail cleared).\n";
}

std::string stop_ending(int signal, std::int32_t visited, std::int32_t count) {
    char line[96];
    std::snprintf(line, sizeof line, "Stopped by signal %d after %ld of %ld user records", signal,
                  static_cast<long>(visited), static_cast<long>(count));
    return line;
}

std::int16_t stopped_by(int signal, std::int32_t visited, std::int32_t count) {
    char line[96];
    std::snprintf(line, sizeof line, "Stopped by signal %d: %ld of %ld user records visited\n", signal,
                  static_cast<long>(visited), static_cast<long>(count));
    // The screen is given back first: the line goes below the drawing.
    screen_finish();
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
    // A report a killed run left without its end is made whole first.
    recover_report();
    write_report_header();
    show_banner();

    // The run's sink: the journal has the record's line, on the disk,
    // before the record is changed, so that an undo knows every record a
    // run may have written. The lines of a plan's records went out before
    // its part is scanned; those of a block's records changed since go out
    // in one write, under the block's shared lock, before it is turned
    // exclusive for the write-backs; a record read again under its own
    // lock gets a line of its own unless it is still as its plan's or its
    // block's line holds it.
    bool journal_failed = false;
    // A block with records changed since they were planned is let go and
    // planned again, a few times, so that their lines are committed while
    // no lock is held; after that, under the block's lock.
    bool plan_again = false;
    int plans_at_block = 0;
    auto journal_block = [&](std::int32_t first, const USERSDATA* block, std::int32_t in_block) {
        bool unplanned = false;
        for (std::int32_t k = 0; k < in_block; ++k)
            if (changes(block[k])) unplanned = journal_block_add(first + k, block[k], new_level) || unplanned;
        if (unplanned && plans_at_block < kPlansOfABlock) {
            journal_block_forget();
            plan_again = true;
            return false;
        }
        if (journal_block_out()) return true;
        journal_failed = true;
        return false;
    };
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
    // rule takes are locked so. The scan goes part by part, each part's
    // changes planned first: their lines in one write and one commit.
    for (std::int32_t from = 1, planned_from = 0; from <= count && !journal_failed && dos::break_signal() == 0;) {
        plans_at_block = from == planned_from ? plans_at_block + 1 : 0;
        planned_from = from;
        plan_again = false;
        const std::int32_t last = plan_changes(from, count);
        if (last < 0) {
            journal_failed = true;
            break;
        }
        scan_user_base_part(
        from, last,
        [&] {
            if (dos::break_signal() != 0 || journal_failed) return false;
            spinner.step();
            return true;
        },
        change_and_report,
        [&](std::int32_t n, bool written) {
            if (written) queue_report_row(users.record);
            else if (journal_failed || dos::break_signal() != 0) return false;  // the record is left alone
            visited = n;
            return true;
        },
        journal_block,
        // A block's rows in one write once its write-backs are done: a run
        // ended at any moment has the rows of every block before the one
        // in hand in the log, and the journal names every record it may
        // have written; the next start appends the rest (recover_report).
        [] { write_queued_rows(); });
        if (plan_again) {
            from = visited + 1;  // the block that was let go
            continue;
        }
        if (visited != last) break;  // the scan ended in the part
        from = last + 1;
    }
    write_queued_rows();

    users.close();
    if (const int signal = dos::break_signal()) write_report_ending(stop_ending(signal, visited, count));
    else if (journal_failed) write_report_ending("Stopped: Can't write KX_GRD10.UND!");
    const std::int16_t closed = close_report();
    // The report is whole in the log: the journal's run is marked ended.
    const bool ended = closed != 0 || journal_run_ended();
    const bool journal_closed = close_journal() && ended;
    if (old_level == new_level) {
        screen_finish();
        dos::print(same_levels_note().c_str());
    }
    if (const int signal = dos::break_signal()) return stopped_by(signal, visited, count);
    if (journal_failed || !journal_closed) {
        tell_journal_unwritten();
        return 1;
    }
    return closed;
}
