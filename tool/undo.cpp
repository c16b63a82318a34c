#include "tool/undo.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <kxboard/platform/dos.h>
#include "tool/config.h"
#include "tool/journal.h"
#include "tool/recover.h"
#include <kxboard/board/owner.h>
#include "tool/report.h"
#include "tool/run.h"
#include "tool/screen.h"
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/shown.h>
#include <kxboard/toolkit/utility.h>

using namespace kxboard;

namespace {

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

// What the undo does with the record as it is now.
Found classify(const USERSDATA& user, const JournalRecord& record) {
    if (!same_name(user, record)) return Found::changed_since;
    const bool as_the_run_left_it = user.security_level == record.now && as_prepared(user);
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
    std::string line = "Line " + std::to_string(record.line) + " of KX_GRD10.UND was cut short";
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

// A path for a message: in double quotes, bytes that do not print as \xHH.
std::string quoted(const std::string& path) {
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

// The run's board, which must be the one KX_GRD10.CFG names: its system
// directory and levels become the tool's. False, with the message, when not.
bool take_board_of(const JournalRun& run) {
    read_config();
    if (!same_board(run.system_path, SYSPATH)) {
        dos::print(("KX_GRD10.UND's run " + std::to_string(run.number) + " was on " + quoted(run.system_path) +
                    ", KX_GRD10.CFG names " + quoted(SYSPATH) + ": nothing was undone.\n")
                       .c_str());
        return false;
    }
    std::snprintf(SYSPATH, sizeof SYSPATH, "%s", run.system_path.c_str());
    old_level = run.from;
    new_level = run.to;
    return true;
}

std::int16_t dry_undo(dos::Stream* journal, const JournalRun& run, const char* heading) {
    std::string out = std::string("Dry run: nothing is written.\n") + heading + "\n";
    const std::string path = user_base_path();
    dos::Stream* stream = shared_open(path.c_str(), "rb", dos::SH_DENYNO);
    if (stream == nullptr) {
        dos::print((screen_text(failure_text(kUnableToOpen, path)) + "\n").c_str());
        print_host_reason(path.c_str());
        return 1;
    }
    name_stream(stream, path.c_str(), sizeof(USERSDATA));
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
        dos::print((out + screen_text(failure_text(kUnableToRead, path)) +
                    (too_large ? beyond_record_limit(sizeof(USERSDATA)) : "") +
                    "\n")
                       .c_str());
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
            dos::print(out.c_str());
            out.clear();
        }
    });
    dos::fclose(stream);
    if (unreadable) {
        dos::print((out + screen_text(failure_text(kUnableToRead, path)) + "\n").c_str());
        return 1;
    }
    out += std::to_string(restorable) + " of " + std::to_string(run.records) + " records of run " +
           std::to_string(run.number) + " would be restored.\n";
    dos::print(out.c_str());
    return cannot ? 1 : 0;
}

}  // namespace

std::int16_t undo_last_run(bool dry) {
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
    switch (find_run_to_undo(journal, run, problem)) {
    case run_found::run:
        break;
    case run_found::none:
        dos::print("No run to undo in KX_GRD10.UND.\n");
        return give_up(1);
    case run_found::unreadable:
    case run_found::unopenable:
        dos::print(problem.c_str());
        return give_up(1);
    }
    if (!take_board_of(run)) return give_up(1);
    char heading[128];
    std::snprintf(heading, sizeof heading, "Undo of run %ld of %s, level %d back to %d", run.number, run.when.c_str(),
                  run.to, run.from);
    find_board_owner();
    if (dry) {
        // The log the undo would append to: never a link or a FIFO.
        if (dos::plain_file(kLogName, false) < 0) {
            dos::print("Can't open KX_GRD10.LOG!\n");
            print_host_reason(kLogName);
            return give_up(1);
        }
        work_as_board_owner();
        detect_share();
        tell_lock_waits_on_stderr();
        return give_up(dry_undo(journal, run, heading));
    }

    // The log as a run opens it (see main()): before the switch where there
    // is one, else once the user base is open.
    if (board_owner_to_become()) open_report();
    work_as_board_owner();
    watch_screen_for_lock_waits();
    detect_share();
    if (!file_exists(user_base_path().c_str())) {
        const std::string message = failure_text(kUnableToOpen, user_base_path());
        close_report_stopped(message);
        dos::print((screen_text(message) + "\n").c_str());
        return give_up(1);
    }
    users.open_standard();
    const std::int32_t count = users.records();
    if (report_log == nullptr) open_report();
    // A report a killed run or undo left without its end is made whole first.
    recover_report();
    write_report_header(heading);
    show_banner();

    const JournalRecord* record = nullptr;
    Found found = Found::missing;
    auto revert = [&record, &found](USERSDATA& user) {
        found = classify(user, *record);
        if (found != Found::restore) return false;
        restore_kept(user, *record);
        return true;
    };
    std::string left_alone, cut_lines, left_alone_logged, cut_lines_logged;
    dos::watch_break();
    Spinner spinner;
    std::int32_t visited = 0;
    std::int32_t highest = 0;  // of the run's whole lines so far
    bool stopped = false;
    const bool read = each_record_of(journal, run, [&](const JournalRecord& each) {
        if (stopped || dos::break_signal() != 0) {
            stopped = true;
            return;
        }
        spinner.step();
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
        } else if (dos::break_signal() != 0 && found == Found::missing) {
            stopped = true;  // the lock was awaited: the record is left alone
            return;
        } else if (found == Found::changed_since || found == Found::missing) {
            const USERSDATA* now = found == Found::missing ? nullptr : &users.record;
            left_alone += left_alone_line(each, now);
            left_alone_logged += left_alone_line(each, now, Shown::in_log);
        } else if (found == Found::cannot_restore) {
            cut_lines += cut_line_text(each, &users.record);
            cut_lines_logged += cut_line_text(each, &users.record, Shown::in_log);
        }
        ++visited;
    });
    users.close();
    const std::string listed = left_alone + cut_lines;
    const std::string logged = left_alone_logged + cut_lines_logged;
    if (!logged.empty()) dos::fputs(logged.c_str(), report_log);
    const std::int16_t closed = close_report();
    if (!listed.empty()) dos::print(listed.c_str());
    if (const int signal = dos::break_signal()) {
        close_journal();
        return stopped_by(signal, visited, run.records);
    }
    if (!read) {
        close_journal();
        dos::print("Can't open KX_GRD10.UND!\n");
        return 1;
    }
    if (!cut_lines.empty()) return give_up(1);
    if (!journal_undone(journal, run.number)) {
        tell_journal_unwritten();
        return 1;
    }
    return closed;
}
