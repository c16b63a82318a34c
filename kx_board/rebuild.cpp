// rebuild-index: USERS.IDX made again from the names in USERS.DAT, written
// in place under one lock over the whole index, after a copy of the old
// one is kept beside it.
#include <cstring>
#include <map>

#include <kxboard/board/owner.h>
#include "kx_board/commands.h"
#include <kxboard/toolkit/file_copy.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/utility.h>

using namespace kxboard;

namespace {

// The old index, kept beside it under a DOS name.
constexpr char kBackupName[] = "MWORK\\USERSIDX.BAK";

// The name's first byte alone decides whether a slot is free; the user number is shown only for a
// slot in use.
std::string entry_text(const USERSINDEX& entry) {
    if (entry.name[0] == '\0') return "free";
    return "\"" + shown(field_text(entry.name, sizeof entry.name)) + "\" (user " +
           std::to_string(entry.number.get()) + ")";
}

// One line a slot that differs; the number of them.
long list_changes(const std::vector<USERSINDEX>& before, const std::vector<USERSINDEX>& after, bool listed) {
    // Both tables must hold at least kIndexSlots entries. Slots are compared byte for byte and
    // numbered from 1 in the output, so slot 1 is element 0.
    long changed = 0;
    for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
        const USERSINDEX& was = before[s - 1];
        const USERSINDEX& now = after[s - 1];
        if (std::memcmp(&was, &now, sizeof was) == 0) continue;
        // A free slot is free whatever its other bytes hold.
        if (was.name[0] == '\0' && now.name[0] == '\0') continue;
        ++changed;
        if (listed) say("slot " + std::to_string(s) + ": " + entry_text(was) + " -> " + entry_text(now));
    }
    return changed;
}

}  // namespace

int rebuild_index(const options& given) {
    // The change of owner comes before startup, so that the board's files are opened and the
    // backup is written under that owner.
    work_as_board_owner();
    if (!(given.dry_run ? toolkit_startup_read_only() : toolkit_startup())) return kProblems;
    // Counted after startup, so the status returned here reflects only failures of the rebuild
    // itself; main still looks at the whole count.
    const int failures_before = g_failures;

    // The user base as one snapshot, under a shared lock, from a read-only
    // open of its own.
    USERS_DAT base_file;
    base_file.open_read_only(users.path);
    std::vector<USERSDATA> base;
    if (base_file.is_open != 1 || !read_whole(base_file, base)) return kProblems;
    base_file.close();

    std::vector<std::string> names;
    std::vector<index_name> entries;
    std::map<std::string, std::size_t> first_of;
    names.reserve(base.size());
    for (std::size_t i = 0; i < base.size(); ++i) {
        const long n = static_cast<long>(i) + 1;
        names.push_back(field_text(base[i].user_name, sizeof base[i].user_name));
        const std::string& name = names.back();
        if (name.empty()) continue;
        // Names are compared in upper case, so "Ann" as user 3 and "ANN" as user 8 are one name:
        // user 3 stays and user 8 is told and left out. Going through the records in order is what
        // makes the lowest number win.
        const auto [first, unique] = first_of.emplace(upper_cased(name), i + 1);
        if (!unique) {
            say("user " + std::to_string(n) + " \"" + shown(name) + "\": the name of user " +
                std::to_string(first->second) + " as well; the index keeps user " + std::to_string(first->second));
            continue;
        }
        if (name.size() > kMaxIndexName) {
            say("user " + std::to_string(n) + " \"" + shown(name) + "\": longer than the index holds (" +
                std::to_string(kMaxIndexName) + " characters); left out");
            continue;
        }
        // The record's position is its user number. The name pointer stays null until the loop
        // below sets it.
        entries.push_back({nullptr, static_cast<std::uint16_t>(n)});
    }
    // Names are pointed to only now that the vector has stopped growing. It must stay unchanged
    // until build_index_table has run, as the entries borrow its strings.
    for (index_name& entry : entries) entry.name = names[entry.number - 1].c_str();
    std::vector<USERSINDEX> table(kIndexSlots);
    const std::int32_t placed = build_index_table(entries.data(), static_cast<std::int32_t>(entries.size()), table.data());
    // Names left out, here or above, are told on standard output and don't by themselves change
    // the exit status.
    if (placed != static_cast<std::int32_t>(entries.size()))
        say(std::to_string(entries.size() - static_cast<std::size_t>(placed)) +
            " names do not fit in the index's " + std::to_string(kIndexSlots) + " slots; left out");

    std::vector<USERSINDEX> before(kIndexSlots);
    if (given.dry_run) {
        // With no index open, before keeps its fresh entries and the new table is compared against
        // those.
        if (usersidx.is_open == 1 && !read_whole(usersidx, before)) return kProblems;
        // read_whole sizes the vector to the file, down to nothing for an empty one, while
        // list_changes goes through all kIndexSlots entries.
        before.resize(kIndexSlots);
        const long changed = list_changes(before, table, true);
        say("Would write " + std::to_string(placed) + " names into USERS.IDX: " + std::to_string(changed) +
            (changed == 1 ? " slot changes" : " slots change") + "; nothing was written.");
        return g_failures == failures_before ? kAllWell : kProblems;
    }

    const std::string backup = joined_path(SYSPATH, kBackupName);
    const bool kept = usersidx.records() > 0;
    // The copy must succeed before the index is touched, because the rewrite is in place and would
    // leave nothing to go back to. An index without records has nothing to copy.
    if (kept && copy_file(usersidx.path, backup.c_str()) != 0) {
        complain("can't keep a copy of USERS.IDX as " + shown(backup) + "; nothing was written");
        return kProblems;
    }
    // before is passed along for the old slots, which list_changes then sets against the new
    // table.
    if (!rewrite_index(usersidx, table.data(), before.data())) {
        complain("USERS.IDX could not be written; the old index is kept as " + shown(backup));
        return kProblems;
    }
    const long changed = list_changes(before, table, true);
    say("Wrote " + std::to_string(placed) + " names into USERS.IDX: " + std::to_string(changed) +
        (changed == 1 ? " slot changed" : " slots changed") +
        (kept ? "; the old index is kept as " + shown(backup) + "." : "; there was no old index."));
    return g_failures == failures_before ? kAllWell : kProblems;
}
