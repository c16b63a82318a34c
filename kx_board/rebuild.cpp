// rebuild-index: USERS.IDX made again from the names in USERS.DAT, beside
// nodes that add and rename users meanwhile.
//
// The whole index is locked first (waited for with nothing else held),
// then USERS.DAT is locked shared in one attempt and read in blocks: a
// node's add or rename made before the lock is in what is read, and one
// made after waits for the rebuild and then lands. Where USERS.DAT is
// busy, the index is let go and both are taken again after a pause, so
// that no lock is ever waited for while another is held.
//
// A table that differs is kept safe before it goes in place: the old index,
// as read under the lock, becomes USERSIDX.BAK (the one before that .BK1,
// and before that .BK2), the new table goes to the roll-forward file
// USERSIDX.NEW on the disk, and only then over the index, in one write
// that no stop request cuts short; a kill in between leaves the
// roll-forward, which the next start of kx_board or kx_grd10 finishes.
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <kxboard/board/index_roll.h>
#include <kxboard/board/owner.h>
#include "kx_board/commands.h"
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/held.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/utility.h>

using namespace kxboard;

namespace {

// The old index, kept beside it under DOS names: the newest first.
constexpr const char* kBackupNames[] = {"MWORK\\USERSIDX.BAK", "MWORK\\USERSIDX.BK1", "MWORK\\USERSIDX.BK2"};
// The newest backup while it is written, before it takes its name.
constexpr char kFreshBackupName[] = "MWORK\\USERSIDX.BKN";

// USERS.DAT read this many records at a time: memory stays bounded
// whatever the number of users.
constexpr std::int32_t kUsersPerBlock = 1024;
// Rounds of taking the index and finding USERS.DAT busy before giving up.
constexpr int kRounds = 200;
constexpr unsigned kRoundPauseMs = 50;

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

// The names of USERS.DAT as they come, each user told of when its name
// cannot go into the index. Only the names the table can hold are kept:
// the first kIndexSlots distinct ones, which build_index_table places in
// order, each finding a free slot while the table is not full.
class name_collector {
public:
    name_collector() { names_.reserve(static_cast<std::size_t>(kIndexSlots)); }

    void take(std::int64_t number, const std::string& name) {
        if (name.empty()) return;
        const std::string key = upper_cased(name);
        if (const auto first = first_of_.find(key); first != first_of_.end()) {
            say("user " + std::to_string(number) + " \"" + shown(name) + "\": the name of user " +
                std::to_string(first->second) + " as well; the index keeps user " + std::to_string(first->second));
            return;
        }
        if (name.size() > kMaxIndexName) {
            say("user " + std::to_string(number) + " \"" + shown(name) + "\": longer than the index holds (" +
                std::to_string(kMaxIndexName) + " characters); left out");
            return;
        }
        if (names_.size() == static_cast<std::size_t>(kIndexSlots)) {
            ++not_fitting_;
            return;
        }
        first_of_.emplace(key, number);
        names_.push_back(name);
        // The index holds the low 16 bits of a user number.
        numbers_.push_back(static_cast<std::uint16_t>(number & 0xFFFF));
    }

    // The table of the names taken, into table; the number placed.
    std::int32_t build(std::vector<USERSINDEX>& table) const {
        std::vector<index_name> entries;
        entries.reserve(names_.size());
        for (std::size_t i = 0; i < names_.size(); ++i) entries.push_back({names_[i].c_str(), numbers_[i]});
        table.assign(static_cast<std::size_t>(kIndexSlots), USERSINDEX{});
        return build_index_table(entries.data(), static_cast<std::int32_t>(entries.size()), table.data());
    }

    long not_fitting() const { return not_fitting_; }
    std::size_t count() const { return names_.size(); }

private:
    std::vector<std::string> names_;
    std::vector<std::uint16_t> numbers_;
    std::unordered_map<std::string, std::int64_t> first_of_;
    long not_fitting_ = 0;
};

enum class base_read { done, busy, failed };

// USERS.DAT through its own read-only open, under a shared lock on all its
// records taken in one attempt (the caller holds the index's), in blocks.
base_read read_user_names(name_collector& names) {
    USERS_DAT base;
    base.open_read_only(users.path);
    if (base.is_open != 1) return base_read::failed;
    const int failures_before = g_failures;
    const std::int32_t count = base.records();
    if (g_failures != failures_before) return base_read::failed;  // reported: a length not to be had, 2 GiB or more
    if (count == 0) return base_read::done;
    if (!try_lock_records(base.stream, sizeof(USERSDATA), 1, count)) return base_read::busy;
    std::vector<USERSDATA> block(static_cast<std::size_t>(kUsersPerBlock));
    bool read = true;
    for (std::int32_t first = 1; read && first <= count; first += kUsersPerBlock) {
        const std::int32_t n = std::min(kUsersPerBlock, count - first + 1);
        read = held_read(base.stream, block.data(), sizeof(USERSDATA), first, n);
        for (std::int32_t i = 0; read && i < n; ++i) {
            const USERSDATA& record = block[static_cast<std::size_t>(i)];
            names.take(std::int64_t{first} + i, field_text(record.user_name, sizeof record.user_name));
        }
    }
    unlock_records(base.stream, sizeof(USERSDATA), 1, count);
    if (!read) report_failure(kUnableToRead, base.path);
    return read ? base_read::done : base_read::failed;
}

// The index's bytes as they are, for its backup, and its slots (zeros past
// its end) into slots. False after a failure, which is reported.
bool read_index(std::vector<unsigned char>& bytes, std::vector<USERSINDEX>& slots) {
    slots.assign(static_cast<std::size_t>(kIndexSlots), USERSINDEX{});
    bytes.clear();
    if (usersidx.is_open != 1) return true;  // a dry run over a board without an index
    const std::int32_t length = dos::filelength(dos::fileno(usersidx.stream));
    if (length < 0) {
        report_failure(kUnableToRead, usersidx.path);
        return false;
    }
    bytes.resize(static_cast<std::size_t>(length));
    if (length > 0 && (dos::fseek(usersidx.stream, 0, dos::FROM_START) != 0 ||
                       dos::fread(bytes.data(), 1, bytes.size(), usersidx.stream) != bytes.size())) {
        report_failure(kUnableToRead, usersidx.path);
        return false;
    }
    const std::size_t whole = std::min(bytes.size(), slots.size() * sizeof(USERSINDEX)) / sizeof(USERSINDEX);
    if (whole > 0) std::memcpy(slots.data(), bytes.data(), whole * sizeof(USERSINDEX));
    return true;
}

std::string board_path(const char* name) { return joined_path(SYSPATH, name); }

// The old index's bytes as the newest backup, the older ones moved down a
// name; every name there must be a plain file or nothing. A line on what
// failed; the backups as they were then, and no partial file.
bool keep_backup(const std::vector<unsigned char>& bytes) {
    for (const char* name : kBackupNames)
        if (dos::plain_file(board_path(name).c_str(), false) < 0) {
            complain(shown(board_path(name)) + " is not a plain file; nothing was written");
            return false;
        }
    const std::string fresh = board_path(kFreshBackupName);
    if (file_exists(fresh.c_str()) == 1) dos::remove_own_file(fresh.c_str());  // left by a rebuild stopped before
    dos::Stream* file = shared_open(fresh.c_str(), "w+bx", dos::SH_DENYWR);
    bool written = file != nullptr && dos::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size() &&
                   dos::commit(dos::fileno(file)) == 0;
    if (file != nullptr) written = dos::fclose(file) == 0 && written;
    if (!written) {
        char reason[256] = "";
        dos::os_reason(reason, sizeof reason);
        if (file != nullptr) dos::remove_own_file(fresh.c_str());
        complain("can't keep a copy of USERS.IDX as " + shown(board_path(kBackupNames[0])) +
                 (reason[0] != '\0' ? std::string(" (") + reason + ")" : "") + "; nothing was written");
        return false;
    }
    for (int older = 2; older >= 1; --older) {
        const std::string from = board_path(kBackupNames[older - 1]);
        if (file_exists(from.c_str()) == 1 && dos::rename_file(from.c_str(), board_path(kBackupNames[older]).c_str()) != 0) {
            dos::remove_own_file(fresh.c_str());
            complain("can't move " + shown(from) + " aside; nothing was written");
            return false;
        }
    }
    if (dos::rename_file(fresh.c_str(), board_path(kBackupNames[0]).c_str()) != 0 ||
        dos::commit_directory_of(fresh.c_str()) != 0) {
        dos::remove_own_file(fresh.c_str());
        complain("can't name the copy of USERS.IDX " + shown(board_path(kBackupNames[0])) + "; nothing was written");
        return false;
    }
    return true;
}

std::string changes_text(long changed, bool done) {
    return std::to_string(changed) + (changed == 1 ? (done ? " slot changed" : " slot changes")
                                                   : (done ? " slots changed" : " slots change"));
}

// The index and USERS.DAT both held: the names read, the index as it was.
struct snapshot {
    name_collector names;
    std::vector<unsigned char> index_bytes;
    std::vector<USERSINDEX> before;
};

enum class taken { held, failed };

// Locks the whole index (waiting, with nothing else held) and reads it and
// the user base under that lock; round again while USERS.DAT is busy.
taken take_snapshot(snapshot& s) {
    for (int round = 0; round < kRounds; ++round) {
        if (round > 0) dos::delay(kRoundPauseMs);
        const bool locked = usersidx.is_open != 1 || lock_records(usersidx.stream, sizeof(USERSINDEX), 1, kIndexSlots);
        if (!locked) {
            report_failure(kUnableToRead, usersidx.path);
            return taken::failed;
        }
        s.names = name_collector();
        const base_read got = read_user_names(s.names);
        if (got == base_read::done && read_index(s.index_bytes, s.before)) return taken::held;
        if (usersidx.is_open == 1) unlock_records(usersidx.stream, sizeof(USERSINDEX), 1, kIndexSlots);
        if (got != base_read::busy) return taken::failed;
    }
    complain("USERS.DAT stayed locked by nodes through every attempt; nothing was written");
    return taken::failed;
}

void let_index_go() {
    if (usersidx.is_open == 1) unlock_records(usersidx.stream, sizeof(USERSINDEX), 1, kIndexSlots);
}

// A rebuild that failed leaves no file that start-up made empty for it.
int failed() {
    let_index_go();
    remove_created_empty_files();
    return kProblems;
}

}  // namespace

int rebuild_index(const options& given) {
    work_as_board_owner();
    if (!(given.dry_run ? toolkit_startup_read_only() : toolkit_startup())) return kProblems;
    const int failures_before = g_failures;

    snapshot s;
    if (take_snapshot(s) != taken::held) return given.dry_run ? kProblems : failed();
    std::vector<USERSINDEX> table;
    const std::int32_t placed = s.names.build(table);
    const long left_out = s.names.not_fitting() + static_cast<long>(s.names.count()) - placed;
    if (left_out > 0)
        say(std::to_string(left_out) + " names do not fit in the index's " + std::to_string(kIndexSlots) +
            " slots; left out");

    const long changed = list_changes(s.before, table, true);
    if (given.dry_run) {
        let_index_go();
        say("Would write " + std::to_string(placed) + " names into USERS.IDX: " + changes_text(changed, false) +
            "; nothing was written.");
        return g_failures == failures_before ? kAllWell : kProblems;
    }
    const bool had_index = !s.index_bytes.empty();
    // Byte for byte the table already (a free slot's stale tail, a short
    // or long file, all differ): nothing is written, no backup moves.
    const bool same = s.index_bytes.size() == table.size() * sizeof(USERSINDEX) &&
                      std::memcmp(s.index_bytes.data(), table.data(), s.index_bytes.size()) == 0;
    if (same) {
        let_index_go();
        say("USERS.IDX holds the " + std::to_string(placed) + " names already: 0 slots changed; nothing was written" +
            (had_index ? ", and the backups were left as they were." : "."));
        return g_failures == failures_before ? kAllWell : kProblems;
    }
    const std::string backup = board_path(kBackupNames[0]);
    if (had_index && !keep_backup(s.index_bytes)) return failed();
    const std::string kept = had_index ? "; the old index is kept as " + shown(backup) : "; there was no old index";
    const std::string roll = index_roll_forward_path();
    if (file_exists(roll.c_str()) == 1 || !write_index_roll_forward(roll, table.data())) {
        if (file_exists(roll.c_str()) == 1) complain(shown(roll) + " is in the way");
        complain("the new table could not be put on the disk; nothing was written to USERS.IDX" + kept);
        return failed();
    }
    if (!write_table_in_place(usersidx, table.data())) {
        report_failure(kUnableToWrite, usersidx.path);
        let_index_go();
        complain("USERS.IDX could not be written whole; the new table waits in " + shown(roll) +
                 ", and the next start of kx_board or kx_grd10 writes it" + kept);
        return kProblems;
    }
    if (dos::remove_own_file(roll.c_str()) != 0) complain("can't remove " + shown(roll) + "; the next start does");
    let_index_go();
    say("Wrote " + std::to_string(placed) + " names into USERS.IDX: " + changes_text(changed, true) + kept + ".");
    return g_failures == failures_before ? kAllWell : kProblems;
}

void finish_stopped_rebuild() {
    if (file_exists(index_roll_forward_path().c_str()) != 1) return;
    work_as_board_owner();
    USERS_IDX index;
    index.open(joined_path(SYSPATH, "MWORK\\USERS.IDX").c_str());
    switch (finish_index_roll_forward(index)) {
    case roll_forward::finished:
        complain("a stopped rebuild-index left its new table in " + shown(index_roll_forward_path()) +
                 "; it is now written into USERS.IDX");
        break;
    case roll_forward::discarded:
        complain("a rebuild-index stopped before it wrote anything; its unfinished " +
                 shown(index_roll_forward_path()) + " is removed, USERS.IDX is as it was");
        break;
    case roll_forward::failed:
        complain("a stopped rebuild-index left its new table in " + shown(index_roll_forward_path()) +
                 ", and it could not be written into USERS.IDX; the next start tries again");
        break;
    case roll_forward::none: break;
    }
    index.close();
}
