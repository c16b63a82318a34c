/*
 * Turns one timed look at the other processes on the board's files into a result structure, and
 * that structure into report lines. watch_board_holders() has dos::watch_holders() fill a raw
 * buffer, then copies it into strings that own their text, so nothing in the result points into
 * the buffer once it is freed. holder_lines() works from that result alone and watches nothing
 * itself. An empty locked list is what marks a holder as lockless, both in the count and in the
 * report.
 */
#include <kxboard/board/holders.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include <kxboard/platform/dos.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/shown.h>

namespace kxboard {

namespace {

// Holders the buffer has room for in one watch; more than these show up only as a number.
constexpr int kHolderRoom = 256;

// A host's text (a program's name, a file's name) as a screen may show it:
// every control and every byte above 0x7E as \xNN.
std::string host_text(const char* text) { return screen_text(text, std::strlen(text), false); }

// Two names and more = 3 give "A, B and 3 more"; with more = 0 the tail is left out.
std::string joined(const std::vector<std::string>& names, int more) {
    std::string out;
    for (const std::string& name : names) out += (out.empty() ? "" : ", ") + name;
    if (more > 0) out += " and " + std::to_string(more) + " more";
    return out;
}

// Tenths are cut, not rounded: 1290 ms gives "1.2 s".
std::string seconds(unsigned ms) {
    return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

// Counts listed holders only; those in more have no entry to test.
int board_holders::lockless() const {
    return static_cast<int>(
        std::count_if(holders.begin(), holders.end(), [](const board_holder& h) { return h.locked.empty(); }));
}

board_holders watch_board_holders(unsigned ms, bool until_all_locked) {
    board_holders found;
    try {
        std::unique_ptr<dos::Holder[]> room(new dos::Holder[kHolderRoom]);
        auto watch = std::make_unique<dos::HolderWatch>();
        watch->holders = room.get();
        watch->room = kHolderRoom;
        // On failure the watch's own text is preferred; the DOS error number stands in when that
        // text is empty.
        if (dos::watch_holders(SYSPATH, ms, until_all_locked, watch.get()) != 0) {
            found.why = watch->unknown[0] != '\0' ? watch->unknown
                                                  : "the processes could not be watched (DOS error " +
                                                        std::to_string(dos::error_number()) + ")";
            return found;
        }
        found.watched = true;
        // Time is counted as the gaps between looks, 100 ms each: 4 looks give 300. A single look
        // gives 0, and the report then names no duration.
        found.watched_ms = watch->looks > 1 ? static_cast<unsigned>(watch->looks - 1) * 100 : 0;
        found.more = watch->more;
        found.unseen = watch->unseen;
        for (int i = 0; i < watch->count; ++i) {
            const dos::Holder& h = watch->holders[i];
            board_holder one;
            one.pid = h.pid;
            one.program = host_text(h.program);
            one.user = h.user[0] != '\0' ? host_text(h.user) : "uid " + std::to_string(h.uid);
            for (int f = 0; f < h.file_count; ++f) {
                one.files.push_back(host_text(h.files[f].name));
                // Takes the name just escaped and pushed, so each entry in locked matches one in
                // files exactly.
                if (h.files[f].locked) one.locked.push_back(one.files.back());
            }
            one.more_files = h.more_files;
            found.holders.push_back(std::move(one));
        }
    } catch (const std::bad_alloc&) {
        // Memory can run out halfway through the copying, with watched already true. The reset
        // drops the partial list, so it can't pass for a full one.
        found = board_holders{};
        found.why = "memory is short";
    }
    return found;
}

std::vector<std::string> holder_lines(const board_holders& found) {
    std::vector<std::string> lines;
    // Must come before the test for an empty list, which would otherwise report a failed watch as
    // no holders.
    if (!found.watched) {
        lines.push_back("Processes with the board's files open: not known. " + found.why + ".");
        return lines;
    }
    const std::string watched = found.watched_ms > 0 ? " (watched " + seconds(found.watched_ms) + ")" : "";
    const std::string unseen = std::to_string(found.unseen) +
                               (found.unseen == 1 ? " other process" : " other processes") +
                               " could not be seen: that needs their accounts' rights or root's.";
    if (found.holders.empty() && found.more == 0) {
        if (found.unseen == 0) lines.push_back("No other process has the board's files open" + watched + ".");
        else lines.push_back("No other process seen has the board's files open" + watched + "; the open files of " + unseen);
        return lines;
    }
    {
        lines.push_back("Processes with the board's files open" + watched + ":");
        for (const board_holder& h : found.holders) {
            const std::string who = "  pid " + std::to_string(h.pid) + " (" + h.program + ", user " + h.user + ")";
            if (h.locked.empty()) {
                lines.push_back(who + " holds " + joined(h.files, h.more_files) +
                                " open and took no lock while watched: if it is a DOS emulator that drops DOS locks,"
                                " stop its nodes before changing the board");
            } else {
                lines.push_back(who + " has " + joined(h.files, h.more_files) + " open and took locks on " +
                                joined(h.locked, 0));
            }
        }
        if (found.more > 0) lines.push_back("  and " + std::to_string(found.more) + " more processes, not listed");
    }
    // Reached only after a list of holders; the branch without holders has already worked the
    // unseen processes into its own sentence.
    if (found.unseen > 0) lines.push_back("The open files of " + unseen);
    return lines;
}

}  // namespace kxboard
