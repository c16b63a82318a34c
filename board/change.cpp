#include <kxboard/board/change.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <kxboard/board/change_journal.h>
#include <kxboard/board/change_recover.h>
#include <kxboard/board/change_report.h>
#include <kxboard/board/change_scan.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/held.h>

namespace kxboard {

std::string level_change::description() const {
    return "from " + std::to_string(from_) + " to " + std::to_string(to_);
}

change_place tool_place() { return change_place{}; }

change_place board_place() {
    change_place place;
    place.directory = SYSPATH;
    if (!place.directory.empty() && place.directory.back() != '\\') place.directory += '\\';
    place.journal_name = "KX_BOARD.UND";
    place.log_name = "KX_BOARD.LOG";
    place.program = "kx_board";
    return place;
}

// ---------------------------------------------------------------- the scan's steps

bool read_scan_block(std::int32_t first, std::int32_t count, USERSDATA* block) {
    return users.is_open == 1 && hold_records_shared(users.stream, block, sizeof(USERSDATA), first, count);
}

scan_hold keep_scan_block(std::int32_t first, std::int32_t count, bool to_change) {
    if (to_change && !users.read_only && upgrade_records(users.stream, sizeof(USERSDATA), first, count))
        return scan_hold::exclusive;
    unlock_records(users.stream, sizeof(USERSDATA), first, count);
    return scan_hold::read;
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

std::string stopped_line(int signal, std::int32_t visited, std::int32_t count) {
    char line[96];
    std::snprintf(line, sizeof line, "Stopped by signal %d: %ld of %ld user records visited\n", signal,
                  static_cast<long>(visited), static_cast<long>(count));
    return line;
}

std::string stop_ending(int signal, std::int32_t visited, std::int32_t count) {
    char line[96];
    std::snprintf(line, sizeof line, "Stopped by signal %d after %ld of %ld user records", signal,
                  static_cast<long>(visited), static_cast<long>(count));
    return line;
}

// ---------------------------------------------------------------- the run

collecting_hooks::collecting_hooks(change_hooks& inner, std::string& said) : inner_(inner), said_(said) {}
void collecting_hooks::started() { inner_.started(); }
void collecting_hooks::step() { inner_.step(); }
int collecting_hooks::stop_signal() { return inner_.stop_signal(); }
void collecting_hooks::say(const std::string& text) {
    said_ += text;
    inner_.say(text);
}
void collecting_hooks::say_error(const std::string& text) { inner_.say_error(text); }
void collecting_hooks::ending() { inner_.ending(); }
void collecting_hooks::stopped(const std::string& line) {
    said_ += line;
    inner_.stopped(line);
}
bool collecting_hooks::take_board(const std::string& system_path, long run_number, std::int16_t from,
                                  std::int16_t to) {
    return inner_.take_board(system_path, run_number, from, to);
}
bool collecting_hooks::prepare_undo(bool dry) { return inner_.prepare_undo(dry); }
void collecting_hooks::user_base_opened(dos::Stream* stream, const std::string& path) {
    inner_.user_base_opened(stream, path);
}

namespace {

bool g_change_files_open = false;  // open_change_files opened them for the next run
bool g_keep_user_base_open = false;

// The record as the rule leaves it: edited, then prepared for writing.
template <typename Rule>
void edit_record(const Rule& rule, std::int32_t n, USERSDATA& user) {
    rule.edit_at(n, user);
    prepare_user_record(user);
}

// The records of changes planned at once: their lines go out in one write
// and one commit, their copies kept to tell them again.
constexpr std::size_t kPlannedChanges = 512;
// Plans made again at one block before its new lines go out under its lock.
constexpr int kPlansOfABlock = 3;

// The runs of records a plan read under their blocks' locks and found
// none to change in, in order, each as its first and last record: the
// scan passes over them without reading them again.
class judged_runs {
public:
    void clear() { runs_.clear(); }
    void add(std::int32_t first, std::int32_t last) {
        if (!runs_.empty() && runs_.back().second + 1 == first) runs_.back().second = last;
        else runs_.emplace_back(first, last);
    }
    bool operator()(std::int32_t first, std::int32_t count) const {
        auto after = std::upper_bound(runs_.begin(), runs_.end(), first,
                                      [](std::int32_t n, const std::pair<std::int32_t, std::int32_t>& run) {
                                          return n < run.first;
                                      });
        if (after == runs_.begin()) return false;
        --after;
        return after->first <= first && first + count - 1 <= after->second;
    }

private:
    std::vector<std::pair<std::int32_t, std::int32_t>> runs_;
};

// Hands add the line of record n, read as user: a level change's made from
// the levels alone, any other edit's from the record as the edit leaves
// it, which is kept in after.
template <typename Rule, typename Add>
auto add_line(const Rule& rule, std::int32_t n, const USERSDATA& user, USERSDATA& after, Add add) {
    if constexpr (std::is_same_v<Rule, level_change>) {
        return add(n, user, rule.to());
    } else {
        after = user;
        edit_record(rule, n, after);
        return add(n, user, after);
    }
}

// Plans the records from `from` to last, up to kPlannedChanges to change:
// each block read under a brief shared lock and let go, the lines of its
// records the rule takes journalled in one write and one commit. The last
// record planned; -1 when the write failed. A block whose lock is not had
// is planned as empty: the scan journals its changes itself. Adding, the
// lines join the last plan's (a block of it planned again), and a record
// already planned as it is gets no second line. With judged, the runs of
// records read so and found with none to change are kept there.
template <typename Rule>
std::int32_t plan_changes(const Rule& rule, std::int32_t from, std::int32_t last, judged_runs* judged = nullptr,
                          bool adding = false) {
    std::vector<USERSDATA> block(static_cast<std::size_t>(kScanBlock));
    USERSDATA after;
    std::size_t planned = 0;
    std::int32_t first = from;
    if (judged != nullptr) judged->clear();
    while (first <= last && planned < kPlannedChanges) {
        const std::int32_t in_block = std::min(kScanBlock, last - first + 1);
        if (read_scan_block(first, in_block, block.data())) {
            unlock_records(users.stream, sizeof(USERSDATA), first, in_block);
            if (judged != nullptr && !has_change(rule, first, block.data(), in_block)) judged->add(first, first + in_block - 1);
            for (std::int32_t k = 0; k < in_block; ++k) {
                const USERSDATA& user = block[static_cast<std::size_t>(k)];
                if (!rule.selects_at(first + k, user)) continue;
                add_line(rule, first + k, user, after,
                         [](std::int32_t n, const USERSDATA& was, const auto& now) { journal_plan_add(n, was, now); });
                ++planned;
            }
        }
        first += in_block;
    }
    return journal_plan_out(adding) ? first - 1 : -1;
}

// The run of rule: hooks the caller's, said the same collecting what is
// said into result.message.
template <typename Rule>
void run_with(const Rule& rule, const change_place& place, change_hooks& hooks, change_hooks& said,
              change_range range, change_result& result) {
    const bool kept_open = g_keep_user_base_open && users.is_open == 1;
    if (!kept_open) users.open_standard();
    const std::int32_t count = users.records();
    if (!g_change_files_open) {
        open_change_files(place, said, result);
        if (result.exit_status != 0) {
            result.files_refused = true;
            return;
        }
    }
    g_change_files_open = false;
    const std::int32_t last = range.last <= 0 || range.last > count ? count : range.last;
    const std::int32_t first = range.first < 1 ? 1 : range.first;
    result.count = count;
    // A report a killed run left without its end is made whole first.
    recover_report();
    write_report_header();
    hooks.started();

    // The run's sink: the journal has the record's line, on the disk,
    // before the record is changed, so that an undo knows every record a
    // run may have written. The lines of a plan's records went out before
    // its part is scanned; those of a block's records changed since go out
    // in one write, under the block's shared lock, before it is turned
    // exclusive for the write-backs; a record read again under its own
    // lock gets a line of its own unless it is still as its plan's or its
    // block's line holds it.
    bool journal_failed = false;
    // A block with records changed since they were planned in ways their
    // lines hold is let go and planned again alone (the rest of the plan
    // stands), a few times, so that their lines are committed while no
    // lock is held; after that, they go out under the block's lock.
    bool plan_again = false;
    std::int32_t stale_from = 0, stale_count = 0;  // the block let go
    int plans_at_block = 0;                        // of the block at stale_from
    USERSDATA after;
    auto journal_block = [&](std::int32_t from, const USERSDATA* block, std::int32_t in_block) {
        if (from != stale_from) plans_at_block = 0;
        bool unplanned = false;
        for (std::int32_t k = 0; k < in_block; ++k) {
            if (!rule.selects_at(from + k, block[k])) continue;
            unplanned = add_line(rule, from + k, block[k], after,
                                 [](std::int32_t n, const USERSDATA& was, const auto& now) {
                                     return journal_block_add(n, was, now);
                                 }) ||
                        unplanned;
        }
        if (unplanned && plans_at_block < kPlansOfABlock) {
            journal_block_forget();
            plan_again = true;
            stale_from = from;
            stale_count = in_block;
            ++plans_at_block;
            return false;
        }
        if (journal_block_out()) return true;
        journal_failed = true;
        return false;
    };
    std::int16_t level_before = 0;  // of the record in hand, for its row
    auto change_and_report = [&](std::int32_t n, USERSDATA& user) {
        if (!rule.selects_at(n, user)) return false;
        level_before = user.security_level;
        if (!add_line(rule, n, user, after, [](std::int32_t k, const USERSDATA& was, const auto& now) {
                return journal_change(k, was, now);
            })) {
            journal_failed = true;
            return false;
        }
        // A level change's line needs no copy of the record after.
        if constexpr (std::is_same_v<Rule, level_change>) edit_record(rule, n, user);
        else user = after;
        return true;
    };
    std::int32_t visited = first - 1;
    // The runs of records the part's plan read under their blocks' locks
    // and found with none to change: the scan judges them from that read.
    judged_runs judged;
    // Read, compare, change and write-back under one record lock, so that a
    // node's change to the same record is never lost; only the records the
    // rule takes are locked so. The scan goes part by part, each part's
    // changes planned first: their lines in one write and one commit.
    for (std::int32_t from = first; from <= last && !journal_failed && hooks.stop_signal() == 0;) {
        const std::int32_t planned_to = plan_changes(rule, from, last, &judged);
        if (planned_to < 0) {
            journal_failed = true;
            break;
        }
        // The part, from its start and again from each block of it that was
        // let go and planned again.
        for (std::int32_t scan_from = from;;) {
            plan_again = false;
            scan_user_base_part(
            rule, scan_from, planned_to,
            [&] {
                if (hooks.stop_signal() != 0 || journal_failed) return false;
                hooks.step();
                return true;
            },
            change_and_report,
            [&](std::int32_t n, bool written) {
                if (written) {
                    queue_report_row(users.record, level_before, users.record.security_level);
                    ++result.changed;
                } else if (journal_failed || hooks.stop_signal() != 0) {
                    return false;  // the record is left alone
                }
                visited = n;
                return true;
            },
            journal_block,
            // A block's rows in one write once its write-backs are done: a run
            // ended at any moment has the rows of every block before the one
            // in hand in the log, and the journal names every record it may
            // have written; the next start appends the rest (recover_report).
            [] { write_queued_rows(); }, std::cref(judged));
            if (!plan_again || hooks.stop_signal() != 0) break;
            if (plan_changes(rule, stale_from, stale_from + stale_count - 1, nullptr, true) < 0) {
                journal_failed = true;
                break;
            }
            scan_from = stale_from;
        }
        if (journal_failed || visited != planned_to) break;  // the scan ended in the part
        from = planned_to + 1;
    }
    write_queued_rows();

    if (!kept_open) users.close();
    const int signal = hooks.stop_signal();
    if (signal != 0) write_report_ending(stop_ending(signal, visited, count));
    else if (journal_failed) write_report_ending("Stopped: Can't write " + place.journal_name + "!");
    const std::int16_t closed = close_report();
    // The report is whole in the log: the journal's run is marked ended.
    const bool ended = closed != 0 || journal_run_ended();
    result.run_number = journal_run_written();
    const bool journal_closed = close_journal() && ended;
    said.ending();
    result.visited = visited;
    if (signal != 0) {
        result.signal = signal;
        said.stopped(stopped_line(signal, visited, count));
        result.exit_status = static_cast<std::int16_t>(128 + signal);
        return;
    }
    if (journal_failed || !journal_closed) {
        tell_journal_unwritten();
        result.exit_status = 1;
        return;
    }
    result.exit_status = closed;
}

}  // namespace

void open_change_files(const change_place& place, change_hooks& said, change_result& result) {
    use_change_place(place, said);
    std::string failure = open_change_report();
    if (!failure.empty()) {
        said.say(failure);
        said.say_error(host_reason_text(place.log_path().c_str()));
        result.exit_status = 1;
        return;
    }
    bool in_use = false;
    failure = open_change_journal(&in_use);
    if (!failure.empty()) {
        said.say(failure);
        said.say_error(host_reason_text(place.journal_path().c_str()));
        close_journal();
        // The run goes no further: no log of it either, but for one that
        // the run holding the journal may be writing to.
        if (!in_use) forget_unused_report();
        result.exit_status = 1;
        return;
    }
    g_change_files_open = true;
}

change_result open_change_files(const change_place& place, change_hooks& hooks) {
    change_result result;
    collecting_hooks said(hooks, result.message);
    open_change_files(place, said, result);
    use_change_place(place, hooks);
    return result;
}

void keep_user_base_open(bool keep) { g_keep_user_base_open = keep; }
bool user_base_kept_open() { return g_keep_user_base_open && users.is_open == 1; }

change_result list_change(const change_rule& rule, change_listing& listing, change_hooks& hooks) {
    change_result result;
    const bool kept_open = user_base_kept_open();
    if (!kept_open) users.open_standard();
    const std::int32_t count = users.is_open == 1 ? users.records() : 0;
    result.count = count;
    std::vector<USERSDATA> block(static_cast<std::size_t>(kScanBlock));
    USERSDATA after;
    // Each block read under a shared lock on its bytes and let go at once;
    // a block whose lock is not had soon is read record by record, each
    // under its own lock waited for.
    for (std::int32_t first = 1; first <= count; first += kScanBlock) {
        const std::int32_t in_block = std::min(kScanBlock, count - first + 1);
        const bool read = read_scan_block(first, in_block, block.data());
        if (read) unlock_records(users.stream, sizeof(USERSDATA), first, in_block);
        for (std::int32_t k = 0; k < in_block; ++k) {
            if (const int signal = hooks.stop_signal()) {
                result.signal = signal;
                result.exit_status = static_cast<std::int16_t>(128 + signal);
                if (!kept_open) users.close();
                return result;
            }
            hooks.step();
            USERSDATA& user = block[static_cast<std::size_t>(k)];
            if (!read) {
                if (!users.read(first + k)) {
                    result.exit_status = 1;
                    if (!kept_open) users.close();
                    return result;
                }
                user = users.record;
            }
            result.visited = first + k;
            if (!rule.selects_at(first + k, user)) continue;
            after = user;
            edit_record(rule, first + k, after);
            listing.listed(first + k, user, after);
            ++result.changed;
        }
    }
    if (!kept_open) users.close();
    return result;
}

change_result run_change(const change_rule& rule, const change_place& place, change_hooks& hooks, change_range range) {
    change_result result;
    const change_place_kept kept;
    collecting_hooks said(hooks, result.message);
    use_change_place(place, said);
    // kx_grd10's change, its calls made directly, and its run line's
    // "from A to B" as every journal has had it; any other "change TEXT".
    if (const auto* level = dynamic_cast<const level_change*>(&rule)) {
        use_run_description(level->description());
        run_with(*level, place, hooks, said, range, result);
    } else {
        use_run_description("change " + escaped_description(rule.description()));
        run_with(rule, place, hooks, said, range, result);
    }
    return result;
}

}  // namespace kxboard
