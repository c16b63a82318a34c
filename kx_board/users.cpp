// users: the user base in record order; page and take: a node's who's-on
// queue.
#include <cstdio>

#include <kxboard/board/owner.h>
#include <kxboard/board/whoson.h>
#include "kx_board/commands.h"
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>

using namespace kxboard;

namespace {

// Three board commands that switch to the board owner before touching data and report success or
// trouble through their return value. The listing builds its full output in one string and prints
// it at the end, so a failed read of the base prints no partial list. The two queue commands share
// one opening step, which leaves the global who's-on file open for the put or get that follows.
bool selected(const options& given, int level) {
    // Both ends count: a range of 10 to 20 admits 10 and 20 but not 21.
    return !given.level_given || (level >= given.level_low && level <= given.level_high);
}

// The who's-on file, opened for update when it is there (never created),
// with a record for node.
bool open_queue(std::int16_t node) {
    const std::string path = joined_path(SYSPATH, "MWORK\\WHOSON.DAT");
    if (file_exists(path.c_str()) == 0) {
        complain("the board has no who's-on file " + shown(path));
        return false;
    }
    detect_share();
    whoson.open_standard();
    if (whoson.is_open != 1) return false;  // reported
    const std::int32_t nodes = whoson.records();
    // Nodes count from 1, so with 4 records node 4 passes and node 5 is refused.
    if (node > nodes) {
        complain("node " + std::to_string(node) + " has no record in " + shown(path) + ", which holds " +
                 std::to_string(nodes) + (nodes == 1 ? " node" : " nodes"));
        return false;
    }
    return true;
}

}  // namespace

int list_users(const options& given) {
    work_as_board_owner();
    if (!toolkit_startup_read_only()) return kProblems;
    const int failures_before = g_failures;
    std::vector<USERSDATA> base;
    // When the user file isn't open, base stays empty and the output is just the CSV header, "[]"
    // or nothing.
    if (users.is_open == 1 && !read_whole(users, base)) return kProblems;

    std::string out;
    if (given.csv) out = "number,name,level,counter\n";
    if (given.json) out = "[";
    bool first = true;
    for (std::size_t i = 0; i < base.size(); ++i) {
        const USERSDATA& user = base[i];
        const std::string name = field_text(user.user_name, sizeof user.user_name);
        const int level = user.security_level.get();
        // Skipped records still use up their number: if record 2 has no name, the list goes from 1
        // to 3.
        if (name.empty() || !selected(given, level)) continue;
        const std::string number = std::to_string(i + 1);
        const std::string counter = std::to_string(static_cast<long>(user.user_counter.get()));
        if (given.csv) {
            out += number + "," + csv_field(name) + "," + std::to_string(level) + "," + counter + "\n";
        } else if (given.json) {
            // The separator goes in front of an entry, so records skipped before or after it leave
            // no stray comma.
            out += std::string(first ? "\n" : ",\n") + "  {\"number\": " + number + ", \"name\": " + json_string(name) +
                   ", \"level\": " + std::to_string(level) + ", \"counter\": " + counter + "}";
        } else {
            char columns[64];
            std::snprintf(columns, sizeof columns, "%5s  ", number.c_str());
            // The name bypasses the fixed buffer, so its length can't cut the line. This must copy
            // columns before the next snprintf overwrites it.
            std::string line = columns + shown(name);
            std::snprintf(columns, sizeof columns, "  level %d  counter %s\n", level, counter.c_str());
            out += line + columns;
        }
        first = false;
    }
    if (given.json) out += first ? "]\n" : "\n]\n";
    dos::print(out.c_str());
    return g_failures == failures_before ? kAllWell : kProblems;
}

int page_node(const options& given) {
    work_as_board_owner();
    if (!open_queue(given.node)) return kProblems;
    std::string text = given.text;
    // "hi" is queued as "hi\r\n"; text already ending in a newline goes unchanged.
    if (text.empty() || text.back() != '\n') text += "\r\n";
    const int stored = whoson_puts(whoson, given.node, text.c_str());
    if (stored == static_cast<int>(text.size())) return kAllWell;
    // A failure already counted keeps its own message instead of being reported as a full queue.
    if (g_failures == 0)
        complain("the queue of node " + std::to_string(given.node) + " is full: " + std::to_string(stored) + " of " +
                 std::to_string(text.size()) + " bytes were put into it");
    return kProblems;
}

int take_from_node(const options& given) {
    work_as_board_owner();
    if (!open_queue(given.node)) return kProblems;
    char line[kWhosonRing + 1];
    int taken = 0;
    while ((taken = whoson_gets(whoson, given.node, line, sizeof line)) > 0) {
        std::string text(line, static_cast<std::size_t>(taken));
        const bool line_end = !text.empty() && text.back() == '\n';
        if (line_end) text.pop_back();
        // A carriage return is dropped only as part of a line end: "hi\r\n" gives "hi", but "hi\r"
        // keeps it.
        if (line_end && !text.empty() && text.back() == '\r') text.pop_back();
        say(shown(text));
    }
    // Zero means the queue was drained; a negative count ends the loop too, but as a problem.
    return taken == 0 ? kAllWell : kProblems;
}
