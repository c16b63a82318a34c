#include "tool/dry_run.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dos.h"
#include "records/system.h"
#include "records/users.h"
#include "tool/config.h"
#include "tool/screen.h"
#include "toolkit/datafile.h"
#include "board/hostfiles.h"
#include "toolkit/share.h"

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

// Names a run opens, in start-up order after SYSDAT1.DAT; the user base
// is the one that is scanned.
constexpr const char* kCompanions[] = {"MWORK\\MCONF.DAT", "MWORK\\FAREA.DAT", "MWORK\\USERS.DAT",
                                       "MWORK\\USERS.SPM", "MWORK\\USERS.SPF", "MWORK\\USERS.IDX",
                                       "MWORK\\ALIAS.IDX"};
constexpr const char* kUserBase = "MWORK\\USERS.DAT";

// A board file's path as the record files report it: joined, upper-cased.
std::string board_path(const char* name) {
    std::string path = joined_path(SYSPATH, name);
    for (char& c : path) c = static_cast<char>(dos::upper(static_cast<unsigned char>(c)));
    return path;
}

enum class Presence { there, missing, missing_directory };

Presence presence_of(const std::string& path) {
    char host[4096];
    if (!dos::host_path(path.c_str(), host, sizeof host)) return Presence::missing_directory;
    return file_exists(path.c_str()) ? Presence::there : Presence::missing;
}

std::string text_of(const char* field, std::size_t size) { return std::string(field, strnlen(field, size)); }

std::string formatted(const char* format, long a, const std::string& text, long b, long c) {
    char line[600];
    std::snprintf(line, sizeof line, format, a, text.c_str(), b, c);
    return line;
}

// The directory a file of path is created in, as a DOS path.
std::string directory_of(const std::string& path) {
    const std::size_t cut = path.rfind('\\');
    return cut == std::string::npos ? "." : path.substr(0, cut + 1);
}

// Whether a run could open path for update, or create it when missing, as
// the record files and the log do; false with the DOS layer's error set.
bool run_could_open(const std::string& path, Presence presence) {
    if (presence == Presence::there) return dos::access(path.c_str(), 6) == 0;
    return dos::access(directory_of(path).c_str(), 2) == 0;
}

// Record n of an open file read under a lock on its bytes; false when it
// cannot be had.
bool read_record(dos::Stream* stream, void* record, std::uint16_t size, std::int32_t n) {
    dos::clear_error();
    const std::int64_t offset = (std::int64_t{n} - 1) * size;
    if (offset > INT32_MAX || dos::fseek(stream, static_cast<std::int32_t>(offset), dos::FROM_START) != 0)
        return false;
    return locked_read(record, size, 1, stream) == 1;
}

dos::Stream* open_for_reading(const std::string& path, std::uint32_t record_size) {
    dos::Stream* stream = shared_open(path.c_str(), "rb", dos::SH_DENYNO);
    if (stream != nullptr) name_stream(stream, path.c_str(), record_size);
    return stream;
}

// The run's stop, on a line of its own, and the host's reason for it.
std::int16_t stop(Output& out, const std::string& message, const std::string& path) {
    out.add(message + path + "\n");
    out.flush();
    print_host_reason(path.c_str());
    return 1;
}

// The run's stop at a record that could not be read: one that another
// process kept locked is named as the record files name it.
std::int16_t read_stop(Output& out, const std::string& path, dos::Stream* stream, std::int32_t n) {
    const bool locked = dos::error_number() == dos::ERR_LOCK_VIOLATION;
    std::string message = "Unable to read: " + path;
    if (locked) message += " (record " + std::to_string(n) + " stayed locked by another process)";
    stop(out, message, "");
    dos::fclose(stream);
    return 1;
}

// Where a run opens path for update: "Missing, ..." for a file it would
// create; false, after the run's stop, where it could not open it.
bool check_open(Output& out, const std::string& path) {
    const Presence presence = presence_of(path);
    if (presence == Presence::missing_directory || !run_could_open(path, presence))
        return stop(out, "Unable to open: ", path), false;
    if (presence == Presence::missing) out.add("Missing, a run would create it empty: " + path + "\n");
    return true;
}

// The board's name from SYSDAT1 record 1; false when a run would stop.
bool read_board_name(Output& out, std::string& name) {
    const std::string path = board_path("SYSDAT1.DAT");
    const bool there = presence_of(path) == Presence::there;
    if (!check_open(out, path)) return false;
    if (!there) {  // created empty, it has no record 1: no host error
        dos::clear_error();
        return stop(out, "Unable to read: ", path), false;
    }
    dos::Stream* stream = open_for_reading(path, sizeof(SYSDAT1DATA));
    if (stream == nullptr) return stop(out, "Unable to open: ", path), false;
    static SYSDAT1DATA system;
    if (!read_record(stream, &system, sizeof system, 1)) return read_stop(out, path, stream, 1), false;
    dos::fclose(stream);
    name = text_of(system.bbs_name, sizeof system.bbs_name - 1);
    return true;
}

// The log and the undo journal, which a run appends to (creating them)
// before its first change, in that order.
bool check_appendable(Output& out, const std::string& name) {
    const Presence presence = file_exists(name.c_str()) ? Presence::there : Presence::missing;
    const bool can = presence == Presence::there ? dos::access(name.c_str(), 2) == 0 : dos::access(".", 2) == 0;
    if (can) return true;
    out.add("Can't open " + name + "!\n");
    out.flush();
    print_host_reason(name.c_str());
    return false;
}

}  // namespace

std::int16_t dry_run() {
    Output out;
    tell_lock_waits_on_stderr();
    detect_share();
    out.add("Dry run: nothing is written, created or appended.\n");

    std::string board_name;
    if (!read_board_name(out, board_name)) return 1;
    out.add("Board: " + board_name + ", " + SYSPATH + "\n");

    bool base_there = false;
    for (const char* name : kCompanions) {
        const std::string path = board_path(name);
        if (std::strcmp(name, kUserBase) == 0) base_there = presence_of(path) == Presence::there;
        if (!check_open(out, path)) return 1;
    }
    if (!check_appendable(out, "KX_GRD10.LOG") || !check_appendable(out, "KX_GRD10.UND")) return 1;

    std::int32_t count = 0, matching = 0;
    if (base_there) {
        const std::string path = board_path(kUserBase);
        dos::Stream* stream = open_for_reading(path, sizeof(USERSDATA));
        if (stream == nullptr) return stop(out, "Unable to open: ", path);
        const std::int32_t length = dos::filelength(dos::fileno(stream));
        count = length < 0 ? 0 : length / static_cast<std::int32_t>(sizeof(USERSDATA));
        out.add("  Record  User name                      Old level  New level\n");
        static USERSDATA user;
        for (std::int32_t n = 1; n <= count; ++n) {
            if (!read_record(stream, &user, sizeof user, n)) return read_stop(out, path, stream, n);
            if (user.security_level != old_level) continue;
            ++matching;
            out.add(formatted("%8ld  %-28s   %9ld  %9ld\n", static_cast<long>(n),
                              text_of(user.user_name, sizeof user.user_name), old_level, new_level));
        }
        dos::fclose(stream);
    }
    char total[128];
    std::snprintf(total, sizeof total, "%ld of %ld users would change from level %d to level %d.\n",
                  static_cast<long>(matching), static_cast<long>(count), old_level, new_level);
    out.add(total);
    return 0;
}
