// The name index: a hash table of 65521 slots with linear probing, step 1,
// no header and no tombstones. A slot is free when its name is empty.
//
// Every slot transfer is region-locked by itself; no lock spans a search.
// Writers claim a slot with one locked read and write-back that writes only
// while the slot is as expected (USERS_IDX::update), so two nodes adding
// at once never fill the same slot. A slot beyond the end of a short file
// reads as free; add() first extends the file to all its slots.
#include "board/name_index.h"

#include <cstring>

#include "toolkit/hostfiles.h"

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
// accept(slot) holds.
template <typename Accept>
claim write_if(USERS_IDX& index, std::int32_t s, const USERSINDEX& entry, Accept accept) {
    bool read = false;
    const bool written = index.update(s, [&](USERSINDEX& slot) {
        read = true;
        if (!accept(slot)) return false;
        slot = entry;
        return true;
    });
    return written ? claim::written : read ? claim::refused : claim::failed;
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

// After slot `hole` was freed, moves back each later entry of the run that
// a search would no longer reach, up to the first free slot. An entry is
// written into the hole before its old slot is freed, so it is findable at
// every moment. Entries of one name keep their order.
void close_gap(USERS_IDX& index, std::int32_t hole) {
    const USERSINDEX free_entry = entry_for("", 0);
    std::int32_t s = hole;
    for (std::int32_t step = 1; step < kIndexSlots; ++step) {
        s = next_slot(s);
        if (!index.read_or_zero(s) || is_free(index.record)) return;
        const USERSINDEX moving = index.record;
        if (stays(hole, entry_home(moving), s)) continue;
        // Another writer filled the hole: there is no gap any more.
        if (fill_if_free(index, hole, moving) != claim::written) return;
        auto unchanged = [&](const USERSINDEX& slot) { return same_entry(slot, moving); };
        if (write_if(index, s, free_entry, unchanged) != claim::written) {
            // The entry changed under us: take the copy back, leave the rest.
            write_if(index, hole, free_entry, unchanged);
            return;
        }
        hole = s;
    }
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
    const std::int32_t s = find(old_name);
    if (s == 0) return 0;
    const USERSINDEX renamed = entry_for(new_name, record.number);
    auto still_old = [&](const USERSINDEX& slot) { return names_match(slot, old_name); };

    // Same home slot: the slot being freed is the first one add() would
    // find free, so the entry is rewritten where it is, in one step.
    if (home_slot(new_name) == home_slot(old_name))
        return write_if(*this, s, renamed, still_old) == claim::written ? s : 0;

    if (write_if(*this, s, entry_for("", 0), still_old) != claim::written) return 0;
    close_gap(*this, s);
    return add(new_name, renamed.number);
}

std::int16_t user_number(const char* name) {
    if (usersidx.find(name) != 0) return static_cast<std::int16_t>(usersidx.record.number.get());
    if (aliasidx.find(name) != 0) return static_cast<std::int16_t>(aliasidx.record.number.get());
    return -1;
}
