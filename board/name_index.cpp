// The name index: a hash table of 65521 slots with linear probing, step 1,
// no header and no tombstones. A slot is free when its name is empty.
//
// Every slot read and claim is region-locked. Freeing a slot moves entries
// back; so that no search misses an entry on the move, a search (find, and
// add's probe) holds its home slot locked from its first read to its last,
// and the gap closing holds one lock over the whole run, its free slot
// before and its free slot after: the closing waits for every search in
// the run, and a search reaching the run waits for the closing. While a
// search holds its home slot it only tries the next slots' locks: refused,
// it lets go, pauses as the retry policy says and starts again from its
// home slot, so that two searches never wait for each other
// (docs/locking.md). A slot beyond the end of a short file reads as free;
// add() first extends the file to all its slots.
#include <kxboard/board/name_index.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <kxboard/toolkit/held.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/share.h>

namespace kxboard {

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

constexpr std::uint16_t kSlotSize = sizeof(USERSINDEX);

// The failure reported with the index's path, so that the host's reason
// for it is given too: to the handler the program set, as every record
// file's failure goes (a library's caller is never ended from here), else
// to datafile_error.
void report(USERS_IDX& index, const char* format) { report_failure(format, index.path); }

// How one pass of a search from its home slot ended: with its answer, at a
// slot another process held (the pass let go of everything), failed, or
// failed in a write, which may have left the slot half written: the search
// must not go on past it, nor start again over it.
enum class pass { done, busy, failed, write_failed };

pass refused() { return dos::error_number() == dos::ERR_LOCK_VIOLATION ? pass::busy : pass::failed; }

// Slots first to first + count - 1, refused to a search, noted as what the
// operation in progress waits for (its watch tells on_busy the file and
// the slot).
void note_wait(USERS_IDX& index, std::int32_t first, std::int32_t count) {
    if (active_wait_watch == nullptr) return;
    active_wait_watch->waiting_stream = index.stream;
    active_wait_watch->waiting_offset = static_cast<std::uint32_t>(first - 1) * kSlotSize;
    active_wait_watch->waiting_length = static_cast<std::uint32_t>(count) * kSlotSize;
    active_wait_watch->waiting_open = nullptr;
}

// A slot's lock, had by one try: a search that holds its home slot must
// not wait for another.
class slot_lock {
public:
    slot_lock(USERS_IDX& index, std::int32_t slot)
        : index_(index), slot_(slot), held_(try_lock_records(index.stream, kSlotSize, slot, 1)) {
        if (!held_) note_wait(index, slot, 1);
    }
    ~slot_lock() {
        if (held_) unlock_records(index_.stream, kSlotSize, slot_, 1);
    }
    slot_lock(const slot_lock&) = delete;
    slot_lock& operator=(const slot_lock&) = delete;
    bool held() const { return held_; }

    // The slot into index.record with a plain transfer under the lock;
    // beyond the end of the file it reads as free. Never opens the file
    // afresh, which would let go of every lock of the search.
    bool read() {
        if (held_read(index_.stream, &index_.record, kSlotSize, slot_, 1)) return true;
        if (index_.records() < slot_) {
            std::memset(&index_.record, 0, sizeof index_.record);
            return true;
        }
        return false;
    }
    bool write(const USERSINDEX& entry) { return held_write(index_.stream, &entry, kSlotSize, slot_, 1); }

private:
    USERS_IDX& index_;
    std::int32_t slot_;
    bool held_;
};

// ---------------------------------------------------------------- waiting marks
// A search refused a slot again and again, and a gap closing refused its
// span, mark what they wait for until they end: a shared lock on the marks
// of those slots, one byte a slot far beyond the index's end (slot s's
// mark at kWaitMarks + s - 1), which no slot's lock reaches and no node
// takes. A search about to begin looks now and then whether its home
// slot's mark is held by another; when it is, it lets the waiters go
// first: it starts with a pause, as though refused. Every waiter paces alike
// (paced_evenly), so one that has waited long tries as often as one just
// refused, and searches begun later no longer take every free moment
// before it. The look is one question to the system, asked when this
// process has not looked at the index for a millisecond (at its fourth
// search since) or its last search there waited: a search that meets no
// other costs what it did.
constexpr std::uint32_t kWaitMarks = kIndexWaitMarks;
constexpr unsigned kLookEveryMs = 1;
constexpr unsigned kLookEverySearches = 4;  // the clock itself asked only so often
// The refusals after which a wait holds its marks: a wait of a moment, as
// most are, marks nothing and holds no one back.
constexpr int kMarkAfter = 3;

std::uint32_t mark_of(std::int32_t slot) { return kWaitMarks + static_cast<std::uint32_t>(slot - 1); }

// When this process last looked at an index's marks, and whether a search
// of it waited since.
struct last_look {
    const USERS_IDX* index = nullptr;
    std::uint64_t at = 0;
    unsigned searches = 0;
    bool waited = false;
};
last_look g_looks[4];
unsigned g_next_look = 0;

last_look& look_of(const USERS_IDX& index) {
    for (last_look& look : g_looks)
        if (look.index == &index) return look;
    last_look& look = g_looks[g_next_look++ % 4];
    look = {&index, 0, 0, true};
    return look;
}

// Whether another process's search or gap closing waits for the slot: its
// mark is held. Asked of the system without taking a lock (where it cannot
// be asked, as on Windows, no one is seen waiting, and the even pacing
// alone serves the waiters).
bool others_wait_for(USERS_IDX& index, std::int32_t slot) {
    last_look& look = look_of(index);
    if (!look.waited && ++look.searches % kLookEverySearches != 0) return false;
    const std::uint64_t now = dos::clock_ms();
    if (!look.waited && now - look.at < kLookEveryMs) return false;
    look.at = now;
    look.waited = false;
    return sharing_present() && dos::lock_holder(dos::fileno(index.stream), mark_of(slot), 1) != 0;
}

// The marks of slots first .. first + count - 1, held shared from take()
// (tried again at each take() until had) to the end of the scope.
class wait_mark {
public:
    wait_mark(USERS_IDX& index, std::int32_t first, std::int32_t count)
        : index_(index), first_(first), count_(count) {}
    ~wait_mark() {
        if (held_) dos::unlock(dos::fileno(index_.stream), mark_of(first_), static_cast<std::uint32_t>(count_));
        if (taken_) look_of(index_).waited = true;
    }
    wait_mark(const wait_mark&) = delete;
    wait_mark& operator=(const wait_mark&) = delete;
    // One more refusal: from the kMarkAfter-th on, the marks are held.
    void refused() {
        if (++refusals_ >= kMarkAfter) take();
    }

private:
    void take() {
        taken_ = true;
        if (held_ || !sharing_present()) return;
        const int handle = dos::fileno(index_.stream);
        const auto length = static_cast<std::uint32_t>(count_);
        dos::lock_check_exempt_range(handle, kWaitMarks, kIndexSlots);
        held_ = dos::lock_shared(handle, mark_of(first_), length) == 0;
    }

    USERS_IDX& index_;
    std::int32_t first_, count_;
    int refusals_ = 0;
    bool held_ = false, taken_ = false;
};

// Runs one_pass() under the even pacing until a pass is done: a busy pass
// has let go of everything before the pause, and the next one starts again
// from the home slot. Where others already wait for the home slot, the
// first pass waits one pause; from the kMarkAfter-th refusal on the home
// slot's mark is held. A
// pass whose read failed is tried again a few times, as a record transfer
// is; one whose write failed is not. False when no pass was done within the
// policy's total; the failure is reported as `format`.
template <typename Pass>
bool paced_search(USERS_IDX& index, std::int32_t home, const char* format, Pass one_pass) {
    int failures = 0;
    bool done = false;
    wait_mark mark(index, home, 1);
    bool behind_others = others_wait_for(index, home);
    paced_evenly([&](unsigned) {
        if (behind_others) {
            behind_others = false;
            mark.refused();
            return false;
        }
        const pass result = one_pass();
        if (result == pass::done) return done = true;
        if (result == pass::write_failed) return true;
        if (result == pass::busy) mark.refused();
        return result == pass::failed && ++failures >= kTransferAttempts;
    });
    if (!done) report(index, format);
    return done;
}

// One pass of placing the entry: its home slot held from the first read to
// the write, every later slot tried on its own.
pass place_pass(USERS_IDX& index, const USERSINDEX& entry, std::int32_t home, std::int32_t& placed) {
    placed = 0;
    slot_lock home_lock(index, home);
    if (!home_lock.held()) return refused();
    if (!home_lock.read()) return pass::failed;
    if (is_free(index.record)) {
        if (!home_lock.write(entry)) return pass::write_failed;
        placed = home;
        return pass::done;
    }
    std::int32_t s = next_slot(home);
    for (std::int32_t probe = 1; probe < kIndexSlots; ++probe, s = next_slot(s)) {
        slot_lock lock(index, s);
        if (!lock.held()) return refused();
        if (!lock.read()) return pass::failed;
        if (!is_free(index.record)) continue;
        if (!lock.write(entry)) return pass::write_failed;
        placed = s;
        return pass::done;
    }
    return pass::done;  // a full table
}

// Writes the entry into the first slot of its run that is free, trying
// each slot of the table at most once a pass.
std::int32_t place(USERS_IDX& index, const USERSINDEX& entry) {
    const std::int32_t home = entry_home(entry);
    std::int32_t placed = 0;
    if (!paced_search(index, home, kUnableToWrite, [&] { return place_pass(index, entry, home, placed); })) return 0;
    if (placed != 0) index.record = entry;
    return placed;
}

// True when home lies cyclically in (hole, s]: the entry in slot s may not
// move back to the hole without leaving its own run.
bool stays(std::int32_t hole, std::int32_t home, std::int32_t s) {
    return hole < s ? hole < home && home <= s : hole < home || home <= s;
}

std::int32_t slot_at(std::int32_t first, std::int32_t k) { return (first - 1 + k) % kIndexSlots + 1; }
std::int32_t slot_before(std::int32_t s) { return s == 1 ? kIndexSlots : s - 1; }

// One pass of a search: from the home slot on, holding it locked, up to
// the first slot whose entry matches or to a free slot; every later slot
// tried on its own.
template <typename Match>
pass search_pass(USERS_IDX& index, std::int32_t home, Match match, std::int32_t& found) {
    found = 0;
    slot_lock home_lock(index, home);
    if (!home_lock.held()) return refused();
    std::int32_t s = home;
    for (std::int32_t probe = 0; probe < kIndexSlots; ++probe, s = next_slot(s)) {
        if (probe == 0) {
            if (!home_lock.read()) return pass::failed;
        } else {
            slot_lock lock(index, s);
            if (!lock.held()) return refused();
            if (!lock.read()) return pass::failed;
        }
        if (is_free(index.record)) return pass::done;
        if (match(index.record)) {
            found = s;
            return pass::done;
        }
    }
    return pass::done;
}

// The slot matched, or 0. False after a failure, which was reported.
template <typename Match>
bool search(USERS_IDX& index, std::int32_t home, Match match, std::int32_t& found) {
    return paced_search(index, home, kUnableToRead, [&] { return search_pass(index, home, match, found); });
}

// The first slot holding exactly `entry`.
bool slot_of(USERS_IDX& index, const USERSINDEX& entry, std::int32_t& found) {
    return search(index, entry_home(entry), [&](const USERSINDEX& slot) { return same_entry(slot, entry); }, found);
}

// The slots that freeing an entry reshapes, and every search that may be
// on its way through them: its whole run with the free slot before it and
// the one after it. In a table with one free slot that is the whole table
// from the free slot on; in a full one, the whole table from the entry on.
struct run_span {
    std::int32_t first = 0;  // 0: the entry is not there
    std::int32_t count = 0;
    std::int32_t entry = 0;  // the entry's place in the span, from 0
    bool free_first = false, free_last = false;
};

// Free slots the span must have, read under its lock: its first and last
// as found, and none other.
bool expected_free(const run_span& span, std::int32_t k) {
    return (k == 0 && span.free_first) || (k == span.count - 1 && span.free_last);
}

// Slot s into index.record under its own lock, holding nothing else: a
// slot that searches hold again and again is waited for as a search waits,
// evenly and with its mark held. A read that fails, or a lock that fails
// for another reason, takes read_or_zero()'s retries and report. False
// after a failure, which was reported.
bool read_slot(USERS_IDX& index, std::int32_t s) {
    bool had = false, read = false;
    {
        wait_mark mark(index, s, 1);
        had = paced_evenly([&](unsigned) {
            slot_lock lock(index, s);
            if (lock.held()) {
                read = lock.read();
                return true;
            }
            if (refused() == pass::failed) return true;
            mark.refused();
            return false;
        });
    }
    if (had && read) return true;
    if (!had) {
        report(index, kUnableToRead);
        return false;
    }
    return index.read_or_zero(s);
}

bool find_span(USERS_IDX& index, const USERSINDEX& entry, run_span& span) {
    span = {};
    std::int32_t at = 0;
    if (!slot_of(index, entry, at)) return false;
    if (at == 0) return true;
    std::int32_t after = 0, before = 0;  // steps to the free slots around it
    for (std::int32_t k = 1; k < kIndexSlots && after == 0; ++k) {
        if (!read_slot(index, slot_at(at, k))) return false;
        if (is_free(index.record)) after = k;
    }
    if (after == 0) {
        span = {at, kIndexSlots, 0, false, false};
        return true;
    }
    std::int32_t s = at;
    for (std::int32_t k = 1; k <= kIndexSlots - after && before == 0; ++k) {
        s = slot_before(s);
        if (!read_slot(index, s)) return false;
        if (is_free(index.record)) before = k;
    }
    if (before == 0 || before + after >= kIndexSlots) {  // one free slot: reached both ways
        span = {slot_at(at, after), kIndexSlots, kIndexSlots - after, true, false};
        return true;
    }
    span = {slot_at(at, kIndexSlots - before), before + after + 1, before, true, true};
    return true;
}

// A span that wraps past the last slot is two regions: up to the last slot,
// then from slot 1 on. The second is only tried while the first is held,
// once: a search holding its home lock in one part may be waiting for the
// other.
std::int32_t first_part(const run_span& span) { return std::min(span.count, kIndexSlots - span.first + 1); }

// Refused, the closing marks the span's slots as waited for (both parts of
// a span that wraps), so that new searches of its run let it go first.
bool lock_span(USERS_IDX& index, const run_span& span) {
    const std::int32_t head = first_part(span);
    bool failed = false;
    wait_mark mark(index, span.first, head);
    wait_mark wrapped(index, 1, span.count - head);
    const bool held = paced_evenly([&](unsigned) {
        if (!try_lock_records(index.stream, kSlotSize, span.first, head)) {
            note_wait(index, span.first, head);
            failed = refused() == pass::failed;
        } else if (head == span.count || try_lock_records(index.stream, kSlotSize, 1, span.count - head)) {
            return true;
        } else {
            note_wait(index, 1, span.count - head);
            failed = refused() == pass::failed;
            unlock_records(index.stream, kSlotSize, span.first, head);
        }
        if (failed) return true;
        mark.refused();
        if (head < span.count) wrapped.refused();
        return false;
    });
    return held && !failed;
}

void unlock_span(USERS_IDX& index, const run_span& span) {
    const std::int32_t head = first_part(span);
    if (head < span.count) unlock_records(index.stream, kSlotSize, 1, span.count - head);
    unlock_records(index.stream, kSlotSize, span.first, head);
}

bool read_span(USERS_IDX& index, const run_span& span, std::vector<USERSINDEX>& slots) {
    const std::int32_t head = first_part(span);
    slots.resize(static_cast<std::size_t>(span.count));
    return held_read(index.stream, slots.data(), kSlotSize, span.first, head) &&
           (head == span.count || held_read(index.stream, slots.data() + head, kSlotSize, 1, span.count - head));
}

// Read under the lock, the span is still as the search found it.
bool span_unchanged(const run_span& span, const std::vector<USERSINDEX>& slots, const USERSINDEX& entry) {
    if (!same_entry(slots[static_cast<std::size_t>(span.entry)], entry)) return false;
    for (std::int32_t k = 0; k < span.count; ++k)
        if (is_free(slots[static_cast<std::size_t>(k)]) != expected_free(span, k)) return false;
    return true;
}

// Frees the entry's slot and moves back each later entry of the run that a
// search would no longer reach, in `slots` and in the file. Each move
// writes the entry over the hole, and the slot it leaves is the next hole,
// written by the next move or freed last: no slot of the run is free
// before the end, so even a reader that takes no lock finds every entry.
// Entries of one name keep their order.
bool close_gap(USERS_IDX& index, const run_span& span, std::vector<USERSINDEX>& slots) {
    const std::int32_t n = span.count;
    std::int32_t hole = span.entry;
    auto slot = [&](std::int32_t k) -> USERSINDEX& { return slots[static_cast<std::size_t>(k)]; };
    for (std::int32_t j = (hole + 1) % n; j != hole && !is_free(slot(j)); j = (j + 1) % n) {
        if (stays(slot_at(span.first, hole), entry_home(slot(j)), slot_at(span.first, j))) continue;
        if (!held_write(index.stream, &slot(j), kSlotSize, slot_at(span.first, hole), 1)) return false;
        slot(hole) = slot(j);
        hole = j;
    }
    const USERSINDEX free_entry = entry_for("", 0);
    return held_write(index.stream, &free_entry, kSlotSize, slot_at(span.first, hole), 1);
}

enum class removal { done, absent, failed };

// Frees the slot holding exactly `entry` and closes the gap under the
// span's lock. A peer that changes the span between the search and the
// lock sends the search round again.
removal remove_entry(USERS_IDX& index, const USERSINDEX& entry) {
    std::vector<USERSINDEX> slots;
    for (int attempt = 0; attempt < kChangeRounds; ++attempt) {
        run_span span;
        if (!find_span(index, entry, span)) return removal::failed;
        if (span.first == 0) return removal::absent;
        if (!lock_span(index, span)) break;
        const bool unchanged = read_span(index, span, slots) && span_unchanged(span, slots, entry);
        const bool closed = unchanged && close_gap(index, span, slots);
        unlock_span(index, span);
        if (closed) return removal::done;
        if (unchanged) break;
    }
    report(index, kUnableToWrite);
    return removal::failed;
}

}  // namespace

// Five more bytes fit beside a remainder in 64 bits, so the remainder is
// taken once every five bytes; a..z are folded here, as dos::upper folds
// them, without a call a byte.
std::int32_t name_hash(const char* name) {
    std::uint64_t h = 0;
    int unreduced = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        unsigned byte = static_cast<unsigned char>(*p);
        if (byte >= 'a' && byte <= 'z') byte -= 'a' - 'A';
        h = h * 256 + byte;
        if (++unreduced == 5) {
            h %= kIndexSlots;
            unreduced = 0;
        }
    }
    return static_cast<std::int32_t>(h % kIndexSlots);
}

// A name an entry can hold so that a lookup finds it again: at most 60
// characters, and not the empty name, which marks a free slot.
static bool storable(const char* name) {
    const std::size_t length = std::strlen(name);
    return length >= 1 && length <= kMaxIndexName;
}

// True when the index is open; otherwise the call is reported ("Not open",
// as records() reports it).
static bool open_or_reported(USERS_IDX& index) {
    if (index.is_open == 1) return true;
    static_cast<void>(index.records());
    return false;
}

std::int32_t USERS_IDX::find(const char* name) {
    if (!open_or_reported(*this)) return 0;
    std::int32_t found = 0;
    search(*this, home_slot(name), [&](const USERSINDEX& slot) { return names_match(slot, name); }, found);
    return found;
}

std::int32_t USERS_IDX::add(const char* name, std::int32_t number) {
    if (!open_or_reported(*this) || !storable(name)) return 0;
    if (!extend(kIndexSlots)) return 0;
    return place(*this, entry_for(name, static_cast<std::uint16_t>(number)));
}

std::int32_t USERS_IDX::rename(const char* old_name, const char* new_name) {
    if (!open_or_reported(*this) || !storable(new_name)) return 0;
    std::int32_t s = find(old_name);
    if (s == 0) return 0;
    const USERSINDEX old_entry = record;
    const USERSINDEX renamed = entry_for(new_name, record.number);

    // Same home slot: the entry is rewritten where it is, in one step. A
    // peer's gap closing may have moved it back meanwhile: it is looked
    // for again.
    if (home_slot(new_name) == home_slot(old_name)) {
        auto unchanged = [&](const USERSINDEX& slot) { return same_entry(slot, old_entry); };
        for (int attempt = 0; attempt < kChangeRounds; ++attempt) {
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

std::int32_t USERS_IDX::remove(const char* name) {
    if (!open_or_reported(*this)) return 0;
    // A peer's change of the run between the search and the removal's lock
    // sends the search round again.
    for (int attempt = 0; attempt < kChangeRounds; ++attempt) {
        const std::int32_t s = find(name);
        if (s == 0) return 0;
        const USERSINDEX entry = record;
        const removal freed = remove_entry(*this, entry);
        if (freed == removal::failed) return 0;
        if (freed == removal::done) {
            record = entry;
            return s;
        }
    }
    report(*this, kUnableToWrite);
    return 0;
}

std::int16_t user_number(const char* name) {
    // Either index open is enough; with neither, the lookup is reported once.
    if (usersidx.is_open != 1 && aliasidx.is_open != 1) return open_or_reported(usersidx) ? 0 : -1;
    for (USERS_IDX* index : {&usersidx, &aliasidx})
        if (index->is_open == 1 && index->find(name) != 0) return static_cast<std::int16_t>(index->record.number.get());
    return -1;
}

// ---------------------------------------------------------------- whole tables

std::int32_t build_index_table(const index_name* names, std::int32_t count, USERSINDEX* slots) {
    std::memset(slots, 0, sizeof(USERSINDEX) * kIndexSlots);
    // after[s]: a slot after s from which a free one may be looked for,
    // shortened as slots fill, so that placing every name stays linear
    // however long runs grow.
    std::vector<std::int32_t> after(static_cast<std::size_t>(kIndexSlots) + 1);
    for (std::int32_t s = 1; s <= kIndexSlots; ++s) after[static_cast<std::size_t>(s)] = next_slot(s);
    auto free_from = [&](std::int32_t s) {
        std::int32_t found = s;
        for (std::int32_t steps = 0; !is_free(slots[found - 1]); ++steps) {
            if (steps == kIndexSlots) return std::int32_t{0};  // a full table
            found = after[static_cast<std::size_t>(found)];
        }
        for (std::int32_t at = s; at != found;) {
            const std::int32_t later = after[static_cast<std::size_t>(at)];
            after[static_cast<std::size_t>(at)] = found;
            at = later;
        }
        return found;
    };
    std::int32_t placed = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        if (!storable(names[i].name)) continue;
        const std::int32_t s = free_from(home_slot(names[i].name));
        if (s == 0) continue;
        slots[s - 1] = entry_for(names[i].name, names[i].number);
        ++placed;
    }
    return placed;
}

bool rewrite_index(USERS_IDX& index, const USERSINDEX* slots, USERSINDEX* before) {
    if (!open_or_reported(index) || !index.extend(kIndexSlots)) return false;
    if (!lock_records(index.stream, kSlotSize, 1, kIndexSlots)) {
        report(index, kUnableToWrite);
        return false;
    }
    const bool read = before == nullptr || held_read(index.stream, before, kSlotSize, 1, kIndexSlots);
    const bool written = read && held_write(index.stream, slots, kSlotSize, 1, kIndexSlots);
    unlock_records(index.stream, kSlotSize, 1, kIndexSlots);
    if (!written) report(index, read ? kUnableToWrite : kUnableToRead);
    return written;
}

}  // namespace kxboard
