#include <kxboard/board/change.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <kxboard/platform/dos.h>
#include <kxboard/board/change_journal.h>
#include <kxboard/board/change_recover.h>
#include <kxboard/board/change_report.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/shown.h>
#include <kxboard/toolkit/utility.h>

namespace kxboard {

namespace {

void say(const std::string& text) { change_hooks_in_use().say(text); }
const std::string& journal_name() { return change_place_in_use().journal_name; }

enum class Found { restore, already_restored, changed_since, missing, cannot_restore };

// Flag bits 10 to 79 clear and the reserved tail zero, as the run left them.
bool as_prepared(const USERSDATA& user) {
    USERSDATA prepared = user;
    prepare_user_record(prepared);
    return std::memcmp(&prepared, &user, sizeof user) == 0;
}

// Whether the bytes the run rewrites hold what the journal kept of them.
bool holds_kept(const USERSDATA& user, const JournalRecord& record) {
    USERSDATA before = user;
    restore_kept(before, record);
    if (record.kept_whole) return std::memcmp(&before, &user, sizeof user) == 0;
    // Only the bytes the cut line still holds are known.
    const auto* now = reinterpret_cast<const unsigned char*>(&user) + kKeptFrom;
    const auto* kept = reinterpret_cast<const unsigned char*>(&before) + kKeptFrom;
    return user.security_level == record.was && std::memcmp(now, kept, record.kept_known) == 0;
}

// Whether the run undone is a general edit's ("change TEXT").
bool g_general_run = false;

// What the undo does with the record as it is now.
Found classify(const USERSDATA& user, const JournalRecord& record) {
    if (!same_name(user, record)) return Found::changed_since;
    // A general edit's cut line without its kept bytes whole may lack its
    // levels or its edit: what the run did is not known from it.
    if (g_general_run && !record.kept_whole) return Found::cannot_restore;
    const bool as_the_run_left_it =
        user.security_level == record.now && as_prepared(user) && holds_edit(user, record);
    if (record.kept_whole) {
        if (holds_kept(user, record)) return Found::already_restored;
        return as_the_run_left_it ? Found::restore : Found::changed_since;
    }
    // A cut line without the whole of its kept bytes: the record written by
    // the run cannot be restored from it.
    if (as_the_run_left_it) return Found::cannot_restore;
    return holds_kept(user, record) ? Found::already_restored : Found::changed_since;
}

// A line cut before its record number. Its write was cut, and the run
// writes a record only once the record's line is whole in the journal, so
// its record was never written. That record is one the run had not reached
// by its whole lines (they go in record order): one after the highest they
// name. It is passed over when none of those is as the run leaves a record
// (at the run's new level, prepared); read(n, user) gives record n, false
// when it cannot. Otherwise it might be one the run wrote, and it is named.
bool cut_before_number_passes(std::int32_t highest, std::int32_t count, const JournalRun& run,
                              const std::function<bool(std::int32_t, USERSDATA&)>& read) {
    static USERSDATA user;
    // A general edit leaves no mark that tells its records from others.
    if (run.general) return false;
    for (std::int32_t n = highest + 1; n <= count; ++n) {
        if (!read(n, user)) return false;
        if (user.security_level == run.to && as_prepared(user)) return false;
    }
    return true;
}

// The record and its name, shown as standard output shows it, or as the
// log holds it.
enum class Shown { on_screen, in_log };

std::string shown_text(const std::string& text, Shown shown) {
    return shown == Shown::in_log ? log_text(text) : screen_text(text);
}

std::string describe(const JournalRecord& record, Shown shown = Shown::on_screen) {
    return "record " + std::to_string(record.n) + " (" + shown_text(record.name, shown) +
           (record.name_whole ? "" : "...") + ")";
}

std::string left_alone_line(const JournalRecord& record, const USERSDATA* user, Shown shown = Shown::on_screen) {
    std::string line = "Left alone, changed since the run: " + describe(record, shown);
    if (user != nullptr) line += ", level " + std::to_string(static_cast<int>(user->security_level));
    else line += ", no longer in the user base";
    return line + "\n";
}

// A cut line from which the record cannot be restored, or its record told.
std::string cut_line_text(const JournalRecord& record, const USERSDATA* user, Shown shown = Shown::on_screen) {
    std::string line = "Line " + std::to_string(record.line) + " of " + journal_name() + " was cut short";
    if (record.n == 0) return line + " before its record number: the run is not marked undone\n";
    if (user == nullptr)
        return line + ": " + describe(record, shown) + ", cannot be restored from it: the run is not marked undone\n";
    // The line may have lost the name: the record's own is shown.
    line += ": record " + std::to_string(record.n) + " (" +
            shown_text(std::string(user->user_name, strnlen(user->user_name, sizeof user->user_name)), shown) +
            "), level " +
            std::to_string(static_cast<int>(user->security_level));
    return line + ", cannot be restored from it: the run is not marked undone\n";
}

std::string user_base_path() {
    return upper_cased(joined_path(SYSPATH, board_file::kUsers));
}

std::int16_t dry_undo(dos::Stream* journal, const JournalRun& run, const char* heading) {
    std::string out = std::string("Dry run: nothing is written.\n") + heading + "\n";
    const std::string path = user_base_path();
    dos::Stream* stream = shared_open(path.c_str(), "rb", dos::SH_DENYNO);
    if (stream == nullptr) {
        say(screen_text(failure_text(kUnableToOpen, path)) + "\n");
        change_hooks_in_use().say_error(host_reason_text(path.c_str()));
        return 1;
    }
    change_hooks_in_use().user_base_opened(stream, path);
    // The undo reads the board's name for its report next: the dry run
    // reads it too, and stops where the undo would (a SYSDAT1.DAT that is a
    // link, a FIFO or unreadable ends both with the same message).
    sysdat1.open_read_only(joined_path(SYSPATH, board_file::kSysdat1).c_str());
    if (sysdat1.is_open == 1) sysdat1.read(1);
    sysdat1.close();
    const std::int32_t length = dos::filelength(dos::fileno(stream));
    if (length < 0) {
        const bool too_large = dos::error_number() == dos::ERR_FILE_TOO_LARGE;
        dos::fclose(stream);
        say(out + screen_text(failure_text(kUnableToRead, path)) +
            (too_large ? beyond_record_limit(sizeof(USERSDATA)) : "") + "\n");
        return 1;
    }
    const std::int32_t count = length / static_cast<std::int32_t>(sizeof(USERSDATA));
    long restorable = 0;
    bool unreadable = false, cannot = false;
    static USERSDATA user;
    std::int32_t highest = 0;  // of the run's whole lines so far
    auto read_at = [stream](std::int32_t n, USERSDATA& into) {
        return dos::fseek(stream, (n - 1) * static_cast<std::int32_t>(sizeof into), dos::FROM_START) == 0 &&
               locked_read(&into, sizeof into, 1, stream) == 1;
    };
    each_record_of(journal, run, [&](const JournalRecord& record) {
        if (unreadable) return;
        if (record.n == 0) {
            if (cut_before_number_passes(highest, count, run, read_at)) return;
            cannot = true;
            out += cut_line_text(record, nullptr);
            return;
        }
        if (record.n > highest) highest = record.n;
        const bool in_base = record.n <= count;
        const bool there = in_base && read_at(record.n, user);
        if (!there && in_base) {
            unreadable = true;
            return;
        }
        switch (there ? classify(user, record) : Found::missing) {
        case Found::restore:
            ++restorable;
            out += "Would restore: " + describe(record) + " from level " + std::to_string(record.now) +
                   " to level " + std::to_string(record.was) + "\n";
            break;
        case Found::already_restored:
            out += "Already as before the run: " + describe(record) + "\n";
            break;
        case Found::changed_since:
            out += left_alone_line(record, &user);
            break;
        case Found::missing:
            out += left_alone_line(record, nullptr);
            break;
        case Found::cannot_restore:
            cannot = true;
            out += cut_line_text(record, &user);
            break;
        }
        if (out.size() >= 32768) {  // a long run's list costs little memory
            say(out);
            out.clear();
        }
    });
    dos::fclose(stream);
    if (unreadable) {
        say(out + screen_text(failure_text(kUnableToRead, path)) + "\n");
        return 1;
    }
    out += std::to_string(restorable) + " of " + std::to_string(run.records) + " records of run " +
           std::to_string(run.number) + " would be restored.\n";
    say(out);
    return cannot ? 1 : 0;
}

}  // namespace

// A path for a message: in double quotes, bytes that do not print as \xHH.
std::string quoted_path(const std::string& path) {
    std::string text = "\"";
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7F || b == '"') {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02X", b);
            text += code;
        } else {
            text += c;
        }
    }
    return text + "\"";
}

// Whether two system directories name one board: the same text, or the same
// host directory.
bool same_board(const std::string& a, const std::string& b) {
    if (a == b) return true;
    char host_a[4096], host_b[4096];
    return dos::os_path(a.c_str(), host_a, sizeof host_a) && dos::os_path(b.c_str(), host_b, sizeof host_b) &&
           std::strcmp(host_a, host_b) == 0;
}

bool change_hooks::take_board(const std::string& system_path, long run_number, std::int16_t from, std::int16_t to) {
    (void)from;
    (void)to;
    if (same_board(system_path, SYSPATH)) return true;
    say(journal_name() + "'s run " + std::to_string(run_number) + " was on " + quoted_path(system_path) +
        ", the board is " + quoted_path(SYSPATH) + ": nothing was undone.\n");
    return false;
}

namespace {

std::int16_t undo_run(bool dry, long run_number, change_result& result) {
    change_hooks& hooks = change_hooks_in_use();
    // The journal and the log are the run directory's: opened before the
    // rights of the board's owner are taken.
    dos::Stream* journal = open_journal_for_undo(dry);
    if (journal == nullptr) return 1;
    // The journal read, the board checked and, for the undo, held until
    // the run is marked undone: nothing changes before all of that passed.
    auto give_up = [dry, journal](std::int16_t status) {
        if (dry) dos::fclose(journal);
        else close_journal();
        return status;
    };
    JournalRun run;
    std::string problem;
    switch (run_number == 0 ? find_run_to_undo(journal, run, problem)
                            : find_named_run(journal, run_number, run, problem)) {
    case run_found::run:
        break;
    case run_found::none:
        say(run_number == 0 ? "No run to undo in " + journal_name() + ".\n"
                            : "No run " + std::to_string(run_number) + " to undo in " + journal_name() + ".\n");
        return give_up(1);
    case run_found::unreadable:
    case run_found::unopenable:
        say(problem);
        return give_up(1);
    }
    result.run_number = run.number;
    if (!hooks.take_board(run.system_path, run.number, run.from, run.to)) return give_up(1);
    g_general_run = run.general;
    char level_heading[128];
    std::snprintf(level_heading, sizeof level_heading, "Undo of run %ld of %s, level %d back to %d", run.number,
                  run.when.c_str(), run.to, run.from);
    const std::string general_heading =
        "Undo of run " + std::to_string(run.number) + " of " + run.when + ", change " + run.description;
    const char* heading = run.general ? general_heading.c_str() : level_heading;
    if (!hooks.prepare_undo(dry)) return give_up(1);
    if (dry) return give_up(dry_undo(journal, run, heading));

    if (!file_exists(user_base_path().c_str())) {
        const std::string message = failure_text(kUnableToOpen, user_base_path());
        close_report_stopped(message);
        say(screen_text(message) + "\n");
        return give_up(1);
    }
    const bool kept_open = user_base_kept_open();
    if (!kept_open) users.open_standard();
    const std::int32_t count = users.records();
    if (report_log == nullptr) {
        const std::string failure = open_change_report();
        if (!failure.empty()) {
            say(failure);
            hooks.say_error(host_reason_text(change_place_in_use().log_path().c_str()));
            result.files_refused = true;
            if (!kept_open) users.close();
            return give_up(1);
        }
    }
    // A report a killed run or undo left without its end is made whole first.
    recover_report();
    write_report_header(heading);
    hooks.started();

    const JournalRecord* record = nullptr;
    Found found = Found::missing;
    auto revert = [&record, &found](USERSDATA& user) {
        found = classify(user, *record);
        if (found != Found::restore) return false;
        restore_kept(user, *record);
        return true;
    };
    std::string left_alone, cut_lines, left_alone_logged, cut_lines_logged;
    std::int32_t visited = 0;
    std::int32_t highest = 0;  // of the run's whole lines so far
    bool stopped = false;
    const bool read = each_record_of(journal, run, [&](const JournalRecord& each) {
        if (stopped || hooks.stop_signal() != 0) {
            stopped = true;
            return;
        }
        hooks.step();
        record = &each;
        found = Found::missing;
        if (each.n > highest) highest = each.n;
        if (each.n == 0) {
            const bool passes = cut_before_number_passes(highest, count, run, [](std::int32_t n, USERSDATA& into) {
                if (!users.read(n)) return false;
                into = users.record;
                return true;
            });
            if (!passes) {
                cut_lines += cut_line_text(each, nullptr);
                cut_lines_logged += cut_line_text(each, nullptr, Shown::in_log);
            }
        } else if (each.n <= count && users.update(each.n, revert)) {
            write_report_row(users.record, each.now, each.was);
            ++result.changed;
        } else if (hooks.stop_signal() != 0 && found == Found::missing) {
            stopped = true;  // the lock was awaited: the record is left alone
            return;
        } else if (found == Found::changed_since || found == Found::missing) {
            const USERSDATA* now = found == Found::missing ? nullptr : &users.record;
            left_alone += left_alone_line(each, now);
            ++result.left_alone;
            left_alone_logged += left_alone_line(each, now, Shown::in_log);
        } else if (found == Found::cannot_restore) {
            cut_lines += cut_line_text(each, &users.record);
            cut_lines_logged += cut_line_text(each, &users.record, Shown::in_log);
        }
        ++visited;
    });
    if (!kept_open) users.close();
    const std::string listed = left_alone + cut_lines;
    const std::string logged = left_alone_logged + cut_lines_logged;
    if (!logged.empty()) dos::fputs(logged.c_str(), report_log);
    const std::int16_t closed = close_report();
    if (!listed.empty()) say(listed);
    result.visited = visited;
    result.count = count;
    if (const int signal = hooks.stop_signal()) {
        close_journal();
        result.signal = signal;
        hooks.stopped(stopped_line(signal, visited, run.records));
        return static_cast<std::int16_t>(128 + signal);
    }
    if (!read) {
        close_journal();
        say("Can't open " + journal_name() + "!\n");
        return 1;
    }
    if (!cut_lines.empty()) return give_up(1);
    if (!journal_undone(journal, run.number)) {
        tell_journal_unwritten();
        return 1;
    }
    return closed;
}

}  // namespace

change_result undo_change(const change_place& place, bool dry, long run_number, change_hooks& hooks) {
    change_result result;
    const change_place_kept kept;
    collecting_hooks said(hooks, result.message);
    use_change_place(place, said);
    result.exit_status = undo_run(dry, run_number, result);
    return result;
}

bool undo_log_usable() {
    const change_place& place = change_place_in_use();
    if (dos::plain_file(place.log_path().c_str(), false) >= 0) return true;
    say("Can't open " + place.log_name + "!\n");
    change_hooks_in_use().say_error(host_reason_text(place.log_path().c_str()));
    return false;
}

}  // namespace kxboard
