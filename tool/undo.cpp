#include "tool/undo.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "tool/config.h"
#include "tool/journal.h"
#include "board/owner.h"
#include "tool/report.h"
#include "tool/run.h"
#include "tool/screen.h"
#include "board/hostfiles.h"
#include "toolkit/datafile.h"
#include "toolkit/share.h"
#include "toolkit/shown.h"
#include "toolkit/utility.h"

namespace {

enum class Found { restore, already_restored, changed_since, missing };

// What the undo does with the record as it is now.
Found classify(const USERSDATA& user, const JournalRecord& record) {
    if (!same_name(user, record)) return Found::changed_since;
    USERSDATA before = user;
    restore_kept(before, record);
    if (std::memcmp(&before, &user, sizeof user) == 0) return Found::already_restored;
    USERSDATA prepared = user;
    prepare_user_record(prepared);
    const bool as_the_run_left_it =
        user.security_level == record.now && std::memcmp(&prepared, &user, sizeof user) == 0;
    return as_the_run_left_it ? Found::restore : Found::changed_since;
}

// The record and its name, shown as standard output shows it, or as the
// log holds it.
enum class Shown { on_screen, in_log };

std::string describe(const JournalRecord& record, Shown shown = Shown::on_screen) {
    const std::string name = shown == Shown::in_log ? log_text(record.name) : screen_text(record.name);
    return "record " + std::to_string(record.n) + " (" + name + ")";
}

std::string left_alone_line(const JournalRecord& record, const USERSDATA* user, Shown shown = Shown::on_screen) {
    std::string line = "Left alone, changed since the run: " + describe(record, shown);
    if (user != nullptr) line += ", level " + std::to_string(static_cast<int>(user->security_level));
    else line += ", no longer in the user base";
    return line + "\n";
}

std::string user_base_path() {
    return upper_cased(joined_path(SYSPATH, board_file::kUsers));
}

// The run's board: its system directory and levels become the tool's.
bool take_board_of(const JournalRun& run) {
    if (run.system_path.empty() || run.system_path.size() > kMaxPath) return false;
    std::strcpy(SYSPATH, run.system_path.c_str());
    old_level = run.from;
    new_level = run.to;
    return true;
}

std::int16_t dry_undo(const JournalRun& run, const char* heading) {
    std::string out = std::string("Dry run: nothing is written.\n") + heading + "\n";
    const std::string path = user_base_path();
    dos::Stream* stream = shared_open(path.c_str(), "rb", dos::SH_DENYNO);
    if (stream == nullptr) {
        dos::print((failure_text(kUnableToOpen, path) + "\n").c_str());
        print_host_reason(path.c_str());
        return 1;
    }
    name_stream(stream, path.c_str(), sizeof(USERSDATA));
    const std::int32_t length = dos::filelength(dos::fileno(stream));
    const std::int32_t count = length < 0 ? 0 : length / static_cast<std::int32_t>(sizeof(USERSDATA));
    long restorable = 0;
    static USERSDATA user;
    for (const JournalRecord& record : run.records) {
        const bool there = record.n >= 1 && record.n <= count &&
                           dos::fseek(stream, (record.n - 1) * static_cast<std::int32_t>(sizeof user),
                                      dos::FROM_START) == 0 &&
                           locked_read(&user, sizeof user, 1, stream) == 1;
        if (!there && record.n >= 1 && record.n <= count) {
            dos::fclose(stream);
            dos::print((out + failure_text(kUnableToRead, path) + "\n").c_str());
            return 1;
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
        }
    }
    dos::fclose(stream);
    out += std::to_string(restorable) + " of " + std::to_string(run.records.size()) +
           " records of run " + std::to_string(run.number) + " would be restored.\n";
    dos::print(out.c_str());
    return 0;
}

}  // namespace

std::int16_t undo_last_run(bool dry) {
    JournalRun run;
    if (!last_run_to_undo(run)) {
        dos::print("Can't open KX_GRD10.UND!\n");
        print_host_reason(kJournalName);
        return 1;
    }
    if (run.number == 0) {
        dos::print("No run to undo in KX_GRD10.UND.\n");
        return 1;
    }
    if (!take_board_of(run)) {
        dos::print("System path in KX_GRD10.UND is too long!\n");
        return 1;
    }
    char heading[128];
    std::snprintf(heading, sizeof heading, "Undo of run %ld of %s, level %d back to %d", run.number, run.when.c_str(),
                  run.to, run.from);
    find_board_owner();
    if (dry) {
        // The log the undo would append to: never a link or a FIFO.
        if (dos::plain_file(kLogName, false) < 0) {
            dos::print("Can't open KX_GRD10.LOG!\n");
            print_host_reason(kLogName);
            return 1;
        }
        work_as_board_owner();
        detect_share();
        return dry_undo(run, heading);
    }

    // The log and the journal's last line are the run directory's: opened
    // before the rights of the board's owner are taken.
    open_report();
    if (!open_journal_ahead()) {
        dos::print("Can't open KX_GRD10.UND!\n");
        print_host_reason(kJournalName);
        return 1;
    }
    work_as_board_owner();
    watch_screen_for_lock_waits();
    detect_share();
    if (!file_exists(user_base_path().c_str())) {
        dos::print((failure_text(kUnableToOpen, user_base_path()) + "\n").c_str());
        return 1;
    }
    users.open_standard();
    const std::int32_t count = users.records();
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
    std::string left_alone, left_alone_logged;
    dos::watch_break();
    Spinner spinner;
    std::int32_t visited = 0;
    for (const JournalRecord& each : run.records) {
        if (dos::break_signal() != 0) break;
        spinner.step();
        record = &each;
        found = Found::missing;
        if (each.n >= 1 && each.n <= count && users.update(each.n, revert)) {
            write_report_row(users.record, each.now, each.was);
        } else if (dos::break_signal() != 0 && found == Found::missing) {
            break;  // the lock was awaited: the record is left alone
        } else if (found == Found::changed_since || found == Found::missing) {
            const USERSDATA* now = found == Found::missing ? nullptr : &users.record;
            left_alone += left_alone_line(each, now);
            left_alone_logged += left_alone_line(each, now, Shown::in_log);
        }
        ++visited;
    }
    users.close();
    if (!left_alone_logged.empty()) dos::fputs(left_alone_logged.c_str(), report_log);
    const std::int16_t closed = close_report();
    if (!left_alone.empty()) dos::print(left_alone.c_str());
    if (const int signal = dos::break_signal())
        return stopped_by(signal, visited, static_cast<std::int32_t>(run.records.size()));
    if (!journal_undone(run.number)) {
        dos::print("Can't write KX_GRD10.UND!\n");
        return 1;
    }
    return closed;
}
