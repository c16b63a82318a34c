#include "tool/check_locks.h"

#include <string>

#include <kxboard/platform/dos.h>
#include <kxboard/records/users.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/board/holders.h>
#include "tool/screen.h"
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/shown.h>

using namespace kxboard;

namespace {

constexpr std::uint32_t kRecord = sizeof(USERSDATA);
// How long the check watches a holder of the board's files for a lock.
constexpr unsigned kHolderWatchMs = 3000;

// Its lines name the configured path, which may hold any byte: shown escaped.
void say(const std::string& text) { dos::print((screen_text(text) + "\n").c_str()); }

std::string dos_error() { return "DOS error " + std::to_string(dos::error_number()); }

// Opened as a run opens it, but never created; for reading only where
// writing is refused (read_only set then). nullptr when it cannot be opened
// at all.
dos::Stream* open_user_base(const char* path, bool& read_only) {
    read_only = false;
    if (!file_exists(path)) return nullptr;
    if (dos::Stream* stream = shared_open(path, "r+b", dos::SH_DENYNO)) return stream;
    // Only a refused right to write leads to the second try; after any other error, such as a
    // sharing violation, read_only stays false. It is true even when the second open fails as
    // well.
    if (dos::error_number() != dos::ERR_ACCESS_DENIED) return nullptr;
    read_only = true;
    return shared_open(path, "rb", dos::SH_DENYNO);
}

// The caller must already hold the lock on record 1: without it, a grant to the second process
// would prove nothing.
std::int16_t check_held_lock(const char* path, bool read_only) {
    switch (dos::locked_elsewhere(path, 0, kRecord)) {
    case 1:
        say(read_only ? "A second process with its own open is refused an exclusive lock on record 1: locks work on"
                        " this file system."
                      : "A second process with its own open is refused record 1: locks work on this file system.");
        return 0;
    case 0:
        say("A second process with its own open was granted record 1 as well: this file system accepts");
        say("locks but does not enforce them between processes. Nodes and the tool would overwrite each");
        say("other's changes here.");
        return 1;
    default:
        // An impossible test counts as a failure, so 0 is returned only for a lock seen to be
        // refused.
        say("Record 1 could not be tested from a second process (" + dos_error() + ").");
        return 1;
    }
}

}  // namespace

std::int16_t check_locks() {
    const std::string path = joined_path(SYSPATH, board_file::kUsers);
    say("Checking record locks on " + path);
    bool read_only = false;
    dos::Stream* stream = open_user_base(path.c_str(), read_only);
    if (!stream) {
        say(file_exists(path.c_str()) ? "Unable to open " + path + " (" + dos_error() + ")"
                                      : path + " is missing; the check needs the board's user base");
        return 1;
    }
    const char* kind = dos::lock_kind(dos::fileno(stream));
    say(std::string("Lock kind: ") + (kind ? kind : "none; the file system answers no lock call"));

    detect_share();
    tell_lock_waits_on_stderr();
    name_stream(stream, path.c_str(), kRecord);
    std::int16_t status = 1;
    if (read_only) {
        say("This user may only read the file: the check holds a read lock, as a dry run takes it, and tries an");
        say("exclusive lock, as a writing node takes it, from the second process.");
    }
    if (region_lock(stream, 0, kRecord)) {
        say(read_only ? "Record 1 is read-locked by this process." : "Record 1 is locked by this process.");
        status = check_held_lock(path.c_str(), read_only);
        region_unlock(stream, 0, kRecord);
    } else if (dos::error_number() == dos::ERR_LOCK_VIOLATION) {
        say("Record 1 stayed locked by another process; run the check again later.");
    } else {
        say("Locks are refused by this file system (" + dos_error() + "): the tool and the board's nodes");
        say("cannot exclude each other on it.");
    }
    name_stream(nullptr, nullptr, 0);
    dos::fclose(stream);

    // Locks that work here help only where the board's nodes take them:
    // whoever holds the board's files open is named, with whether it took
    // a lock while the check watched.
    const board_holders found = watch_board_holders(kHolderWatchMs, true);
    for (const std::string& line : holder_lines(found)) say(line);
    if (status == 0 && found.lockless() > 0) status = kHeldWithoutLocks;
    return status;
}
