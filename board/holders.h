// Who holds the board: the other processes that have files beneath the
// board's system directory open, and whether each was seen holding a lock
// on them while watched. A node whose DOS locks never reach the host (a DOS
// emulator that drops them) holds the files and takes none: nothing it
// does can be waited for, so its nodes must be stopped before the board is
// changed. One report for kx_grd10 --check-locks, kx_board check and
// kx_board nodes; see docs/nodes.md.
//
// Threads: call the library from one thread at a time.
#pragma once

#include <string>
#include <vector>

namespace kxboard {

// One process that has board files open, its own text (its program's
// name) escaped for a screen or a report.
struct board_holder {
    long pid = 0;
    std::string program;  // escaped
    std::string user;     // the account's name, or "uid N"
    std::vector<std::string> files;   // beneath SYSPATH, DOS style ("MWORK\USERS.DAT"), escaped
    std::vector<std::string> locked;  // those it was seen holding a lock on
    int more_files = 0;               // open files beyond those named
};

struct board_holders {
    bool watched = false;  // false when nothing could be watched: why says so
    std::string why;
    unsigned watched_ms = 0;  // how long the watch ran
    std::vector<board_holder> holders;
    int more = 0;    // holders beyond those listed
    int unseen = 0;  // other processes whose files this account may not see
    // Holders seen taking no lock at all.
    int lockless() const;
};

// Watches the processes for up to ms milliseconds (dos::watch_holders());
// with until_all_locked, the watch ends once every holder seen has been
// seen holding a lock. SYSPATH must be set. Never throws: memory short,
// watched is false.
board_holders watch_board_holders(unsigned ms, bool until_all_locked);

// The report as lines for standard output: a heading, a line a holder, and
// the warning for each that took no lock.
std::vector<std::string> holder_lines(const board_holders& found);

}  // namespace kxboard
