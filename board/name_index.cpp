// The name index: a hash table of 65521 slots with linear probing, step 1,
// no header and no tombstones. A slot is free when its name is empty.
//
// Every slot read and claim is region-locked by itself; no lock spans a
// search. Writers claim a slot with one locked read and write-back that
// writes only while the slot is as expected (USERS_IDX::update), so two
// nodes adding at once never fill the same slot. Freeing a slot holds one
// lock over the rest of its run while the gap is closed. A slot beyond the
// end of a short file reads as free; add() first extends the file to all
// its slots.
#include "board/name_index.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "toolkit/held.h"
#include "toolkit/hostfiles.h"
#include "toolkit/share.h"

namespace {

int fold(char c) { return dos::upper(static_cast<unsigned char>(c)); }

std::int32_t home_slot(const char* name) { return name_hash(name) + 1; }
std::int32_t next_slot(std::int32_t s) { return s == kIndexSlots ? 1 : s + 1; }

bool is_free(const USERSINDEX& entry) { return entry.name[0] == '\0'; }

// The entry's name, which ends at its NUL or at the end of the field.
bool names_match(const USERSINDEX& entry, const char* name) {
    for (std::size_t i = 0; i < sizeof entry.name; ++i) {
        if (fold(entry.name[i]) != fold(name[i])) return false;
        if (entry.name[i] == '\0') return true;
    }
    return name[sizeof entry.name] == '\0';
}

std::int32_t entry_home(const USERSINDEX& entry) {
    char name[sizeof entry.name + 1] = {};
    std::memcpy(name, entry.name, sizeof entry.name);
    return home_slot(name);
}

// A whole entry: the name (at most 60 characters), the number, zero bytes.
USERSINDEX entry_for(const char* name, std::uint16_t number) {
    USERSINDEX entry;
    std::memset(&entry, 0, sizeof entry);
    std::memcpy(entry.name, name, std::strlen(name));
    entry.number = number;
    return entry;
}

bool same_entry(const USERSINDEX& a, const USERSINDEX& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

enum class claim { written, refused, failed };

// Reads slot s and, under the same lock, writes `entry` there when
// accept(slot) holds. A slot accepted but not written is a failure (it was
// reported), not a refusal: the search must not go on past it.
template <typename Accept>
claim write_if(USERS_IDX& index, std::int32_t s, const USERSINDEX& entry, Accept accept) {
    bool read = false, accepted = false;
    const bool written = index.update(s, [&](USERSINDEX& slot) {
        read = true;
        accepted = accept(slot);
        if (accepted) slot = entry;
        return accepted;
    });
    return written ? claim::written : read && !accepted ? claim::refused : claim::failed;
}

claim fill_if_free(USERS_IDX& index, std::int32_t s, const USERSINDEX& entry) {
    return write_if(index, s, entry, is_free);
}

// Writes the entry into the first slot of its run that is free when
// claimed, trying each slot of the table at most once.
std::int32_t place(USERS_IDX& index, const USERSINDEX& entry) {
    std::int32_t s = entry_home(entry);
    for (std::int32_t probe = 0; probe < kIndexSlots; ++probe, s = next_slot(s)) {
        const claim result = fill_if_free(index, s, entry);
        if (result == claim::written) return s;
        if (result == claim::failed) return 0;
    }
    return 0;
}

// True when home lies cyclically in (hole, s]: the entry in slot s may not
// move back to the hole without leaving its own run.
bool stays(std::int32_t hole, std::int32_t home, std::int32_t s) {
    return hole < s ? hole < home && home <= s : hole < home || home <= s;
}

constexpr std::uint16_t kSlotSize = sizeof(USERSINDEX);

std::int32_t slot_at(std::int32_t first, std::int32_t k) { return (first - 1 + k) % kIndexSlots + 1; }

// The first slot holding exactly `entry`, searched from its home on; 0
// when a free slot or the whole table comes first. False after a failed
// read, which was reported.
bool slot_of(USERS_IDX& index, const USERSINDEX& entry, std::int32_t& found) {
    found = 0;
    std::int32_t s = entry_home(entry);
    for (std::int32_t probe = 0; probe < kIndexSlots; ++probe, s = next_slot(s)) {
        if (!index.read_or_zero(s)) return false;
        if (is_free(index.record)) return true;
        if (same_entry(index.record, entry)) {
            found = s;
            return true;
        }
    }
    return true;
}

// The slots that freeing an entry reshapes: its own slot and those after it
// up to the first free one, or every slot of a table with no other free.
struct run_tail {
    std::int32_t first = 0;  // 0: the entry is not there
    std::int32_t count = 0;
};

bool find_tail(USERS_IDX& index, const USERSINDEX& entry, run_tail& tail) {
    tail = {};
    if (!slot_of(index, entry, tail.first)) return false;
    if (tail.first == 0) return true;
    tail.count = kIndexSlots;
    for (std::int32_t k = 1; k < kIndexSlots; ++k) {
        if (!index.read_or_zero(slot_at(tail.first, k))) return false;
        if (is_free(index.record)) {
            tail.count = k + 1;
            break;
        }
    }
    return true;
}

// A tail that wraps past the last slot is two regions: up to the last slot,
// then from slot 1 on.
std::int32_t first_part(const run_tail& tail) { return std::min(tail.count, kIndexSlots - tail.first + 1); }

bool lock_tail(USERS_IDX& index, const run_tail& tail) {
    const std::int32_t head = first_part(tail);
    if (!lock_records(index.stream, kSlotSize, tail.first, head)) return false;
    if (head == tail.count || lock_records(index.stream, kSlotSize, 1, tail.count - head)) return true;
    unlock_records(index.stream, kSlotSize, tail.first, head);
    return false;
}

void unlock_tail(USERS_IDX& index, const run_tail& tail) {
    const std::int32_t head = first_part(tail);
    if (head < tail.count) unlock_records(index.stream, kSlotSize, 1, tail.count - head);
    unlock_records(index.stream, kSlotSize, tail.first, head);
}

bool read_tail(USERS_IDX& index, const run_tail& tail, std::vector<USERSINDEX>& slots) {
    const std::int32_t head = first_part(tail);
    slots.resize(static_cast<std::size_t>(tail.count));
    return held_read(index.stream, slots.data(), kSlotSize, tail.first, head) &&
           (head == tail.count || held_read(index.stream, slots.data() + head, kSlotSize, 1, tail.count - head));
}

// Read under the lock, the tail is still as the search found it: the entry
// first, then taken slots up to a free last one.
bool tail_unchanged(const std::vector<USERSINDEX>& slots, const USERSINDEX& entry) {
    if (!same_entry(slots[0], entry)) return false;
    const std::size_t n = slots.size();
    const bool ends_free = n < static_cast<std::size_t>(kIndexSlots);
    for (std::size_t k = 1; k < n; ++k)
        if (is_free(slots[k]) != (ends_free && k == n - 1)) return false;
    return true;
}

// Frees the tail's first slot and moves back each later entry that a search
// would no longer reach, in `slots` and in the file. Each move writes the
// entry over the hole, and the slot it leaves is the next hole, written by
// the next move or freed last: no slot of the run is free before the end,
// so every entry can be found at every moment. Entries of one name keep
// their order.
bool close_tail(USERS_IDX& index, const run_tail& tail, std::vector<USERSINDEX>& slots) {
    const std::int32_t n = tail.count;
    std::int32_t hole = 0;
    for (std::int32_t j = 1; j != hole && !is_free(slots[j]); j = (j + 1) % n) {
        if (stays(slot_at(tail.first, hole), entry_home(slots[j]), slot_at(tail.first, j))) continue;
        if (!held_write(index.stream, &slots[j], kSlotSize, slot_at(tail.first, hole), 1)) return false;
        slots[hole] = slots[j];
        hole = j;
    }
    const USERSINDEX free_entry = entry_for("", 0);
    return held_write(index.stream, &free_entry, kSlotSize, slot_at(tail.first, hole), 1);
}

enum class removal { done, absent, failed };

// Frees the slot holding exactly `entry` and closes the gap, all under one
// lock over the tail of its run, so that a peer's search through those
// slots waits instead of missing an entry being moved. A peer that changes
// the tail between the search and the lock sends the search round again.
removal remove_entry(USERS_IDX& index, const USERSINDEX& entry) {
    std::vector<USERSINDEX> slots;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        run_tail tail;
        if (!find_tail(index, entry, tail)) return removal::failed;
        if (tail.first == 0) return removal::absent;
        if (!lock_tail(index, tail)) break;
        const bool unchanged = read_tail(index, tail, slots) && tail_unchanged(slots, entry);
        const bool closed = unchanged && close_tail(index, tail, slots);
        unlock_tail(index, tail);
        if (closed) return removal::done;
        if (unchanged) break;
    }
    datafile_error("Unable to write: %s", index.path);
    return removal::failed;
}

}  // namespace

std::int32_t name_hash(const char* name) {
    std::int32_t h = 0;
    for (const char* p = name; *p != '\0'; ++p) h = (h * 256 + fold(*p)) % kIndexSlots;
    return h;
}

// A name an entry can hold so that a lookup finds it again: at most 60
// characters, and not the empty name, which marks a free slot.
static bool storable(const char* name) {
    const std::size_t length = std::strlen(name);
    return length >= 1 && length <= kMaxIndexName;
}

std::int32_t USERS_IDX::find(const char* name) {
    if (is_open != 1) return 0;
    std::int32_t s = home_slot(name);
    for (std::int32_t probe = 0; probe < kIndexSlots; ++probe, s = next_slot(s)) {
        if (!read_or_zero(s) || is_free(record)) return 0;
        if (names_match(record, name)) return s;
    }
    return 0;
}

std::int32_t USERS_IDX::add(const char* name, std::int32_t number) {
    if (is_open != 1 || !storable(name)) return 0;
    if (!extend(kIndexSlots)) return 0;
    return place(*this, entry_for(name, static_cast<std::uint16_t>(number)));
}

std::int32_t USERS_IDX::rename(const char* old_name, const char* new_name) {
    if (is_open != 1 || !storable(new_name)) return 0;
    std::int32_t s = find(old_name);
    if (s == 0) return 0;
    const USERSINDEX old_entry = record;
    const USERSINDEX renamed = entry_for(new_name, record.number);

    // Same home slot: the entry is rewritten where it is, in one step. A
    // peer's gap closing may have moved it back meanwhile: it is looked
    // for again.
    if (home_slot(new_name) == home_slot(old_name)) {
        auto unchanged = [&](const USERSINDEX& slot) { return same_entry(slot, old_entry); };
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            const claim result = write_if(*this, s, renamed, unchanged);
            if (result == claim::written) return s;
            if (result == claim::failed || !slot_of(*this, old_entry, s) || s == 0) return 0;
        }
        return 0;
    }

    // The new entry first, so that a failed add loses nothing; both are
    // there for a moment.
    const std::int32_t added = add(new_name, renamed.number);
    if (added == 0) return 0;
    const removal freed = remove_entry(*this, old_entry);
    // A peer renamed or removed the old entry meanwhile: it keeps that
    // change, and this one is taken back.
    if (freed == removal::absent) remove_entry(*this, renamed);
    if (freed != removal::done) return 0;
    // Gap closing may have moved the new entry back.
    std::int32_t now = 0;
    if (!slot_of(*this, renamed, now)) return 0;
    record = renamed;
    return now != 0 ? now : added;
}

std::int16_t user_number(const char* name) {
    if (usersidx.find(name) != 0) return static_cast<std::int16_t>(usersidx.record.number.get());
    if (aliasidx.find(name) != 0) return static_cast<std::int16_t>(aliasidx.record.number.get());
    return -1;
}
