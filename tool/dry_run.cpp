#include "tool/dry_run.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <kxboard/platform/dos.h>
#include "tool/config.h"
#include "tool/journal.h"
#include <kxboard/board/owner.h>
#include "tool/report.h"
#include "tool/run.h"
#include "tool/screen.h"
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/shown.h>
#include <kxboard/toolkit/utility.h>

using namespace kxboard;

namespace {

// Standard output, gathered so that a long list costs few writes.
class Output {
public:
    ~Output() { flush(); }
    void add(const std::string& text) {
        text_ += text;
        if (text_.size() >= 32768) flush();
    }
    void flush() {
        if (!text_.empty()) dos::print(text_.c_str());
        text_.clear();
    }

private:
    std::string text_;
};

// A board file's path as the record files report it: joined, upper-cased.
std::string board_path(const char* name) { return upper_cased(joined_path(SYSPATH, name)); }

enum class Presence { there, missing, missing_directory, not_a_file };

// A symbolic link that leads nowhere, or a FIFO or a device, is no file
// that a run would open or create: it stops, as the run does.
Presence presence_of(const std::string& path) {
    char host[4096];
    if (!dos::os_path(path.c_str(), host, sizeof host)) return Presence::missing_directory;
    switch (dos::plain_file(path.c_str(), true)) {
    case 1: return Presence::there;
    case 0: return Presence::missing;
    default: return Presence::not_a_file;
    }
}

std::string text_of(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

std::string formatted(const char* format, long a, const std::string& text, long b, long c) {
    char line[2048];
    std::snprintf(line, sizeof line, format, a, text.c_str(), b, c);
    return line;
}

// The directory a file of path is created in, as a DOS path.
std::string directory_of(const std::string& path) {
    const std::size_t cut = path.rfind('\\');
    return cut == std::string::npos ? "." : path.substr(0, cut + 1);
}

// Whether a run could open path for reading and writing (the record files
// for update, the log and the journal with "a+"), or create it when
// missing; false with the DOS layer's error set.
bool run_could_open(const std::string& path, Presence presence) {
    if (presence == Presence::there) return dos::access(path.c_str(), 6) == 0;
    return dos::access(directory_of(path).c_str(), 2) == 0;
}

// The run's stop (format with the path), on a line of its own, and the
// host's reason for it.
std::int16_t stop(Output& out, const char* format, const std::string& path, const std::string& typed = {}) {
    out.add(screen_text(failure_text(format, path)) + "\n");
    out.flush();
    print_host_reason(typed.empty() ? path.c_str() : typed.c_str());
    return 1;
}

// The output so far, then the run's stop as the record files make it, for
// a board file that a read opens or reads as a run would.
Output* g_output = nullptr;

__attribute__((format(printf, 1, 2))) void stop_after_output(const char* format, ...) {
    if (g_output != nullptr) g_output->flush();
    std::va_list args;
    va_start(args, format);
    vfatal_error(format, args);
}

// Where a run opens path for update: "Missing, ..." for a file it would
// create; false, after the run's stop, where it could not open it. The
// presence found is left in presence.
bool check_open(Output& out, const char* name, Presence& presence) {
    const std::string path = board_path(name);
    presence = presence_of(path);
    // The host's reason names the path as line 1 spelled it, as a run's does.
    if (presence == Presence::missing_directory || presence == Presence::not_a_file || !run_could_open(path, presence))
        return stop(out, kUnableToOpen, path, joined_path(SYSPATH, name)), false;
    if (presence == Presence::missing) out.add("Missing, a run would create it empty: " + path + "\n");
    return true;
}

// The board's name from SYSDAT1 record 1; false when a run would stop.
bool read_board_name(Output& out, std::string& name) {
    const std::string path = board_path(board_file::kSysdat1);
    Presence presence;
    if (!check_open(out, board_file::kSysdat1, presence)) return false;
    if (presence != Presence::there) {  // created empty, it has no record 1: no host error
        dos::clear_error();
        return stop(out, kUnableToRead, path), false;
    }
    // Read as a run reads it: a failure stops the dry run with the run's
    // message (stop_after_output).
    sysdat1.open_read_only(path.c_str());
    sysdat1.read(1);
    sysdat1.close();
    name = text_of(sysdat1.record.bbs_name, sizeof sysdat1.record.bbs_name - 1);
    return true;
}

// The log and the undo journal, which a run appends to (creating them)
// before its first change, in that order.
bool check_appendable(Output& out, const std::string& name) {
    // Never through a symbolic link, and only a regular file, as the run opens them.
    const int kind = dos::plain_file(name.c_str(), false);
    const Presence presence = kind == 1 ? Presence::there : Presence::missing;
    if (kind >= 0 && run_could_open(name, presence)) return true;
    out.add("Can't open " + name + "!\n");
    out.flush();
    print_host_reason(name.c_str());
    return false;
}

// The run's start-up and scan, with the list as the scan's sink.
std::int16_t list_changes(Output& out) {
    // The run opens its log and journal first, with the rights it was
    // started with, and then takes those of the board's owner.
    find_board_owner();
    if (!check_appendable(out, kLogName) || !check_appendable(out, kJournalName)) return 1;
    out.flush();
    work_as_board_owner();

    // The files start-up opens, in its order: SYSDAT1.DAT gives the board's
    // name, and the user base is the one that is scanned.
    bool base_there = false;
    for (const startup_file& file : kStartupFiles) {
        const char* name = file.name;
        if (std::strcmp(name, board_file::kSysdat1) == 0) {
            std::string board_name;
            if (!read_board_name(out, board_name)) return 1;
            out.add("Board: " + screen_text(board_name) + ", " + SYSPATH + "\n");
            if (old_level == new_level) out.add(same_levels_note());
            continue;
        }
        Presence presence;
        if (!check_open(out, name, presence)) return 1;
        if (std::strcmp(name, board_file::kUsers) == 0) base_there = presence == Presence::there;
    }

    std::int32_t count = 0, matching = 0;
    if (base_there) {
        users.open_read_only(board_path(board_file::kUsers).c_str());
        count = users.records();
        out.add("  Record  User name                      Old level  New level\n");
        auto list = [&](std::int32_t n, USERSDATA& user) {
            if (!changes(user)) return false;
            ++matching;
            out.add(formatted("%8ld  %-28s   %9ld  %9ld\n", static_cast<long>(n),
                              screen_text(text_of(user.user_name, sizeof user.user_name)), old_level, new_level));
            return false;  // nothing is written back
        };
        scan_user_base(count, [] { return true; }, list, [](std::int32_t, bool) { return true; });
        users.close();
    }
    char total[128];
    std::snprintf(total, sizeof total, "%ld of %ld users would change from level %d to level %d.\n",
                  static_cast<long>(matching), static_cast<long>(count), old_level, new_level);
    out.add(total);
    return 0;
}

}  // namespace

std::int16_t dry_run() {
    Output out;
    g_output = &out;
    const datafile_error_handler handler = datafile_error;
    datafile_error = stop_after_output;
    tell_lock_waits_on_stderr();
    detect_share();
    out.add("Dry run: nothing is written, created or appended.\n");
    const std::int16_t status = list_changes(out);
    datafile_error = handler;
    g_output = nullptr;
    return status;
}
