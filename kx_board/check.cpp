// check: every problem of the user base, its name indexes and the who's-on
// file that a node would trip over, read under shared locks only.
#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

#include <kxboard/board/owner.h>
#include "kx_board/commands.h"
#include <kxboard/board/holders.h>
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/utility.h>

using namespace kxboard;

namespace {

struct problem {
    const char* kind;   // for JSON: not_found, found_elsewhere, ...
    const char* file;   // USERS.DAT, USERS.IDX, ALIAS.IDX, WHOSON.DAT
    const char* where;  // user, slot, node, or "" for the file itself
    long at;            // the record, slot or node
    std::string name;   // board text, as read
    std::string text;   // what is wrong, after the name
};

// A problem's text is board text: the names in it are the board's bytes,
// which the text output shows escaped (shown) and JSON decodes whole.
std::string quoted(const std::string& name, std::string (*as)(const std::string&)) { return "\"" + as(name) + "\""; }
std::string as_is(const std::string& text) { return text; }

std::string line_of(const problem& p, std::string (*as)(const std::string&)) {
    std::string line = p.file;
    if (p.where[0] != '\0') line += std::string(" ") + p.where + " " + std::to_string(p.at);
    if (!p.name.empty()) line += " " + quoted(p.name, as);
    return line + ": " + as(p.text);
}

std::string line_of(const problem& p) { return line_of(p, shown); }

// The message carries the same text as the name: both are the board's
// bytes decoded once, whatever the locale.
std::string json_of(const problem& p) {
    std::string out = std::string("{\"kind\": \"") + p.kind + "\", \"file\": \"" + p.file + "\"";
    if (p.where[0] != '\0') out += std::string(", \"") + p.where + "\": " + std::to_string(p.at);
    out += ", \"name\": " + json_string(p.name);
    return out + ", \"message\": " + json_string(line_of(p, as_is)) + "}";
}

// The problems as they are found, each written out at once (through the
// output's buffer) in the form asked for, and counted.
class problem_report {
public:
    explicit problem_report(bool json) : json_(json) {}
    // A problem of user n of USERS.DAT whose text says nothing but what is
    // given: the most a check may find, one for each user, so put straight
    // into the output.
    void add_user(const char* kind, long n, const char* name, std::size_t size, const char* what) {
        if (json_) return add_user_json(kind, n, name, size, what);
        static constexpr char kHead[] = "USERS.DAT user ";
        const std::size_t what_size = std::strlen(what);
        char* const start = out_room(sizeof kHead + 24 + size + what_size + 8);
        char* at = start;
        std::memcpy(at, kHead, sizeof kHead - 1);
        at += sizeof kHead - 1;
        at = std::to_chars(at, at + 24, n).ptr;
        *at++ = ' ';
        *at++ = '"';
        if (!put_plain_shown(at, name, size)) {  // escaped, as shown() gives it
            std::string line(start, static_cast<std::size_t>(at - start));
            add_shown(line, name, size);
            line += "\": ";
            line += what;
            line += '\n';
            out_put(start);
            out(line);
            ++count_;
            return;
        }
        *at++ = '"';
        *at++ = ':';
        *at++ = ' ';
        std::memcpy(at, what, what_size);
        at += what_size;
        *at++ = '\n';
        out_put(at);
        ++count_;
    }
    // The same as add() makes of it in JSON, put straight into the
    // output: {"kind": KIND, "file": "USERS.DAT", "user": N, "name": NAME,
    // "message": "USERS.DAT user N \"NAME\": WHAT"}, each text escaped as
    // json_string() escapes it.
    void add_user_json(const char* kind, long n, const char* name, std::size_t size, const char* what) {
        const std::size_t what_size = std::strlen(what);
        char* at = out_room(2 * 7 * size + 7 * what_size + 2 * std::strlen(kind) + 192);
        const auto put = [&at](const char* text) {
            const std::size_t bytes = std::strlen(text);
            std::memcpy(at, text, bytes);
            at += bytes;
        };
        char number[24];
        const std::size_t digits = static_cast<std::size_t>(std::to_chars(number, number + sizeof number, n).ptr - number);
        put(count_ == 0 ? "\n  {\"kind\": " : ",\n  {\"kind\": ");
        at = put_json_string(at, kind, std::strlen(kind));
        put(", \"file\": \"USERS.DAT\", \"user\": ");
        std::memcpy(at, number, digits);
        at += digits;
        put(", \"name\": ");
        at = put_json_string(at, name, size);
        put(", \"message\": \"USERS.DAT user ");
        std::memcpy(at, number, digits);
        at += digits;
        put(" \\");
        at = put_json_string(at, name, size);  // \"NAME"
        at[-1] = '\\';
        put("\": ");
        char* const text = at;
        at = put_json_string(at, what, what_size);  // "WHAT", of which the opening quote goes
        std::memmove(text, text + 1, static_cast<std::size_t>(at - text - 1));
        at[-1] = '}';
        out_put(at);
        ++count_;
    }
    void add(const problem& p) {
        if (json_) out((count_ == 0 ? "\n  " : ",\n  ") + json_of(p));
        else say(line_of(p));
        ++count_;
    }
    void add(std::vector<problem>& found) {
        for (const problem& p : found) add(p);
        found.clear();
    }
    std::size_t count() const { return count_; }

private:
    bool json_;
    std::size_t count_ = 0;
};

// A name field's text, in place: its bytes up to its NUL or the field's end.
struct name_text {
    const char* bytes;
    std::size_t size;
    bool ends_in_nul;  // bytes[size] is a NUL within the field
};

name_text text_of(const char* field, std::size_t field_size) {
    const void* nul = std::memchr(field, '\0', field_size);
    if (nul == nullptr) return {field, field_size, false};
    return {field, static_cast<std::size_t>(static_cast<const char*>(nul) - field), true};
}

// Two names a search takes for one: a..z folded as the index folds them.
// Bytes that fold alike are equal, or a letter in its two cases, which
// differ in bit 20h alone; only those are folded.
bool same_name(name_text a, name_text b) {
    if (a.size != b.size) return false;
    if (a.bytes == b.bytes) return true;
    for (std::size_t i = 0; i < a.size; ++i) {
        const unsigned char x = static_cast<unsigned char>(a.bytes[i]), y = static_cast<unsigned char>(b.bytes[i]);
        if (x != y && ((x ^ y) != 0x20 || dos::upper(x) != dos::upper(y))) return false;
    }
    return true;
}

// A byte of what two names that same_name() takes for one share: their
// length and their last byte but for bit 20h. Names that differ here need
// no compare.
std::uint8_t fingerprint(name_text name) {
    const unsigned last = name.size == 0 ? 0 : static_cast<unsigned char>(name.bytes[name.size - 1]) | 0x20u;
    return static_cast<std::uint8_t>(last ^ (name.size << 3));
}

// name_hash() of a field's text, which need not end within the field.
std::int32_t hash_of(name_text name) {
    if (name.ends_in_nul) return name_hash(name.bytes);
    char copy[sizeof(USERSDATA::user_name) + 1];
    std::memcpy(copy, name.bytes, name.size);
    copy[name.size] = '\0';
    return name_hash(copy);
}

std::string text(name_text name) { return std::string(name.bytes, name.size); }

// A hash of a name that same_name() takes for the same whatever the case
// of its letters: each byte as the index folds it, FNV-1a.
// Eight bytes folded as the index folds them: a..z as A..Z, each byte on
// its own.
constexpr std::uint64_t fold8(std::uint64_t x) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, high_bits = 0x80 * ones;
    const std::uint64_t heptets = x & ~high_bits;
    const std::uint64_t at_least_a = heptets + (0x80 - 'a') * ones;
    const std::uint64_t beyond_z = heptets + (0x80 - 'z' - 1) * ones;
    const std::uint64_t lower = at_least_a & ~beyond_z & ~x & high_bits;
    return x - (lower >> 2);
}
static_assert(fold8(0x7A61607B41005A7Full) == 0x5A41607B41005A7Full);

// For a name of n bytes kept in a cell (n up to 14), the bits of the
// cell's two words that hold it, made through memory so that they hold
// for either byte order.
struct name_masks {
    std::uint64_t low[16], high[16];
    name_masks() {
        for (std::size_t n = 0; n < 16; ++n) {
            unsigned char bytes[16] = {};
            std::memset(bytes, 0xFF, n);
            std::memcpy(&low[n], bytes, 8);
            std::memcpy(&high[n], bytes + 8, 8);
        }
    }
};
const name_masks kNameMasks;

// The long names' hash, a byte at a time; equal for names same_name()
// takes for one.
struct fold_table {
    unsigned char to[256];
    fold_table() {
        for (int c = 0; c < 256; ++c) to[c] = static_cast<unsigned char>(dos::upper(c));
    }
};
const fold_table kFolds;

std::uint32_t folded_hash(name_text name) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < name.size; ++i) {
        h ^= kFolds.to[static_cast<unsigned char>(name.bytes[i])];
        h *= 16777619u;
    }
    return h;
}

// Memory that starts out zero, from calloc: a block this large comes from
// the system already zero, so only the pages written to are ever touched.
template <typename T>
class zeroed_array {
    static_assert(std::is_trivial_v<T>);

public:
    explicit zeroed_array(std::size_t count)
        : items_(static_cast<T*>(std::calloc(std::max<std::size_t>(count, 1), sizeof(T)))) {
        if (items_ == nullptr) throw std::bad_alloc();
    }
    ~zeroed_array() { std::free(items_); }
    zeroed_array(const zeroed_array&) = delete;
    zeroed_array& operator=(const zeroed_array&) = delete;

    T& operator[](std::size_t i) { return items_[i]; }
    const T& operator[](std::size_t i) const { return items_[i]; }

private:
    T* items_;
};

// Texts kept one after another in one block, each ending in a NUL as
// name_hash() takes it.
class text_block {
public:
    void reserve(std::size_t texts, std::size_t bytes) {
        start_.reserve(texts + 1);
        bytes_.reserve(bytes);
    }
    void add(name_text name) {
        start_.push_back(static_cast<std::uint32_t>(bytes_.size()));
        bytes_.insert(bytes_.end(), name.bytes, name.bytes + name.size);
        bytes_.push_back('\0');
    }
    std::size_t size() const { return start_.size(); }
    // Text i, from 0.
    name_text operator[](std::size_t i) const {
        const std::size_t end = i + 1 < start_.size() ? start_[i + 1] : bytes_.size();
        return {bytes_.data() + start_[i], end - start_[i] - 1, true};
    }

private:
    std::vector<char> bytes_;
    // start_[i]: where text i begins in bytes_. Names are shorter than the
    // records they come from, so an offset into a file that DOS keeps under
    // 2 GiB fits.
    std::vector<std::uint32_t> start_;
};

// The most users a user base holds (its length stays below 2 GiB), and
// the bits their numbers take.
constexpr std::int32_t kMostUsers = INT32_MAX / static_cast<std::int32_t>(sizeof(USERSDATA));
constexpr int kUserBits = 21;
constexpr std::uint32_t kUserMask = (1u << kUserBits) - 1;

// How many entries ahead of the one at hand the memory of another is asked
// for, so that reads from all over a large block overlap.
constexpr std::int32_t kAhead = 16;

void prefetch(const void* at) {
#if defined(__GNUC__)
    __builtin_prefetch(at);
#else
    static_cast<void>(at);
#endif
}

// The user base's names, in place of its records: each in a cell of its
// own, so that user n's name is one read away, and the few that do not fit
// in a cell in a block beside. A record that could not be read has the
// empty name of a record not in use.
class user_names;

// The users past those an index entry can name (its numbers are 16
// bits), told of as they are read in place of being kept.
class past_reach {
public:
    // At the first of them, with every user before kept: whether to take
    // them as they come (else they are kept too).
    virtual bool begin(const user_names& kept) = 0;
    virtual void take(std::int32_t first, const USERSDATA* users, std::int32_t count) = 0;

protected:
    ~past_reach() = default;
};
constexpr std::int32_t kIndexReach = 0xFFFF;

// A name's hash as user_names::hash() gives it for a name kept in a cell:
// its two words, under the mask for its length.
std::uint32_t mixed_hash(std::uint64_t low, std::uint64_t high, std::size_t size) {
    std::uint64_t h = fold8(low) * 0x9E3779B97F4A7C15ull ^ fold8(high) * 0xC2B2AE3D27D4EB4Full ^ size;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<std::uint32_t>(h >> 32);
}

// The longest name a cell keeps.
constexpr std::size_t kMostInCell = 14;

// user_names::hash() of any name, through a copy of it.
std::uint32_t hash_of_text(name_text name) {
    if (name.size > kMostInCell) return folded_hash(name);
    unsigned char bytes[16] = {};
    std::memcpy(bytes, name.bytes, name.size);
    std::uint64_t low = 0, high = 0;
    std::memcpy(&low, bytes, 8);
    std::memcpy(&high, bytes + 8, 8);
    return mixed_hash(low, high, name.size);
}

// user_names::hash() of a user's name that is not kept, read in place:
// the field's first sixteen bytes as two words, under the mask for the
// name's length (never through a copy of the name, whose bytes a word
// read would have to wait for).
std::uint32_t hash_of_name(const USERSDATA& user, name_text name) {
    static_assert(sizeof user.user_name >= 16);
    if (name.size > kMostInCell) return folded_hash(name);
    std::uint64_t low = 0, high = 0;
    std::memcpy(&low, user.user_name, 8);
    std::memcpy(&high, user.user_name + 8, 8);
    return mixed_hash(low & kNameMasks.low[name.size], high & kNameMasks.high[name.size], name.size);
}

class user_names {
public:
    // Reads them by the block scan, a block at a time under a brief shared
    // lock; records it could not read are kept as not in use, and named.
    // Users past kIndexReach go to past, when given, if its begin() says so.
    user_names(USERS_DAT& file, past_reach* past) {
        static const char no_name[sizeof(USERSDATA::user_name)] = {};
        if (file.is_open == 1) {
            const std::int32_t records = std::max(file.records(), 0);
            cells_.reserve(static_cast<std::size_t>(past != nullptr ? std::min(records, kIndexReach) : records));
        }
        bool begun = false, streaming = false;
        read_ = scan_blocks(file, [&](std::int32_t first, const USERSDATA* part, std::int32_t count) {
            if (streaming) {
                past->take(first, part, count);
                return true;
            }
            for (std::int32_t i = 0; i < count; ++i) {
                const std::int32_t n = first + i;
                if (n > kIndexReach && past != nullptr && !begun) {
                    while (cells_.size() < static_cast<std::size_t>(kIndexReach)) add(no_name, false);
                    begun = true;
                    streaming = past->begin(*this);
                    if (streaming) {
                        past->take(n, part + i, count - i);
                        return true;
                    }
                }
                while (cells_.size() + 1 < static_cast<std::size_t>(n)) add(no_name, false);
                add(part[i].user_name, true);
            }
            return true;
        });
        if (!streaming)
            while (static_cast<std::int32_t>(cells_.size()) < read_.records) add(no_name, false);
    }

    // The users kept.
    std::size_t size() const { return cells_.size(); }
    const scan_result& read() const { return read_; }
    // folded_hash() of user n's name, n from 1: for a name kept in its cell,
    // eight bytes at a time.
    std::uint32_t hash(std::size_t n) const {
        const cell& kept = cells_[n - 1];
        if (kept.size == kLong) return folded_hash((*this)[n]);
        static_assert(sizeof(cell) == 16, "a cell is read as two words");
        std::uint64_t low = 0, high = 0;
        std::memcpy(&low, &kept, 8);
        std::memcpy(&high, reinterpret_cast<const char*>(&kept) + 8, 8);
        return mixed_hash(low & kNameMasks.low[kept.size], high & kNameMasks.high[kept.size], kept.size);
    }
    // Whether kept user n's record was read.
    bool was_read(std::size_t n) const { return read_from_file_[n - 1]; }

    // User n's name, n from 1.
    name_text operator[](std::size_t n) const {
        const cell& kept = cells_[n - 1];
        if (kept.size != kLong) return {kept.bytes, kept.size, true};
        std::uint32_t at = 0;
        std::memcpy(&at, kept.bytes, sizeof at);
        return long_names_[at];
    }
    // Where user n's name begins to be kept.
    const void* where(std::size_t n) const { return &cells_[n - 1]; }

private:
    struct cell {
        char bytes[15];     // a name of up to 14 bytes and its NUL, or which of long_names_
        std::uint8_t size;  // the name's length, or kLong
    };
    static constexpr std::uint8_t kLong = 0xFF;

    void add(const char (&field)[sizeof(USERSDATA::user_name)], bool read) {
        read_from_file_.push_back(read);
        const name_text name = text_of(field, sizeof field);
        cell kept;
        if (name.size < sizeof kept.bytes) {
            std::memcpy(kept.bytes, field, sizeof kept.bytes);  // the NUL and bytes after it, within the field
            kept.size = static_cast<std::uint8_t>(name.size);
        } else {
            const std::uint32_t at = static_cast<std::uint32_t>(long_names_.size());
            std::memcpy(kept.bytes, &at, sizeof at);
            kept.size = kLong;
            long_names_.add(name);
        }
        cells_.push_back(kept);
    }

    std::vector<cell> cells_;
    std::vector<bool> read_from_file_;
    text_block long_names_;
    scan_result read_;
};

// A file whose length is not a whole number of its records.
template <typename T>
void check_length(DATAFILE<T>& file, const char* name, std::vector<problem>& found) {
    if (file.is_open != 1) return;
    const std::int32_t bytes = dos::filelength(dos::fileno(file.stream));
    if (bytes < 0 || bytes % static_cast<std::int32_t>(sizeof(T)) == 0) return;
    found.push_back({"partial_record", name, "", 0, "",
                     std::to_string(bytes) + " bytes, not a whole number of its " + std::to_string(sizeof(T)) +
                         "-byte records"});
}

// USERS.IDX as searches see it, read a part at a time under one shared lock
// on all its slots, and worked out for every entry: how far its slot lies
// from its home, and whether a free slot keeps every search from it. An
// entry whose name is its user's, byte for byte, is not kept twice; only
// other names are kept. The entries a search can reach are
// chained by their home slots, so that what find() would return for a name
// is read off the few entries of its home. A short file's missing slots,
// and those of a part that could not be read, are free.
class index_view {
public:
    index_view(USERS_IDX& file, const user_names& base);
    const scan_result& read() const { return read_; }
    // Entries in use.
    std::int32_t entries() const { return entries_; }

    // The slot find() returns for the name whose name_hash() is hash; 0 when
    // it finds none.
    std::int32_t search(std::int32_t hash, name_text name) const;
    // Whether another reachable entry of slot s's name lies nearer their
    // home, so that a search of the name never reaches slot s.
    bool nearer_of_its_name(std::int32_t s) const;

    // Slot s, from 1.
    bool is_free(std::int32_t s) const { return kind(s) == kFree; }
    long number(std::int32_t s) const { return slots_[s - 1].number; }
    // The home slot of slot s's entry.
    std::int32_t home(std::int32_t s) const {
        const std::int32_t at = s - slots_[s - 1].steps;
        return at < 1 ? at + kIndexSlots : at;
    }
    bool reachable(std::int32_t s) const { return (slots_[s - 1].flags & kReachable) != 0; }
    // Whether the entry's name is its user's name, byte for byte.
    bool names_its_user(std::int32_t s) const { return kind(s) == kUsersName; }
    // Whether the entry's name fills its field, with no NUL: longer than
    // add() stores.
    bool fills_field(std::int32_t s) const { return (slots_[s - 1].flags & kFillsField) != 0; }
    name_text name(std::int32_t s) const;
    // The last free slot of the table; 0 when it has none.
    std::int32_t last_free() const { return last_free_; }

private:
    struct slot {
        std::uint16_t number;
        std::uint16_t steps;  // how far the slot lies from its entry's home slot
        std::uint16_t next;   // the next reachable entry of the same home; 0 ends
        std::uint8_t fingerprint;
        std::uint8_t flags;
    };
    static_assert(kIndexSlots <= 0xFFFF, "slots and steps fit in 16 bits");
    static_assert(kMaxIndexName + 1 == sizeof(USERSINDEX::name));
    // flags: the kind of entry, and what else is known of it; kLikeAnother
    // when another reachable entry of its home has its fingerprint.
    enum : std::uint8_t {
        kFree = 0, kUsersName = 1, kOwnName = 2, kKind = 3,
        kReachable = 4, kLikeAnother = 8, kFillsField = 16
    };
    std::uint8_t kind(std::int32_t s) const { return slots_[s - 1].flags & kKind; }

    void take(std::int32_t first, const USERSINDEX* part, std::int32_t count);
    void chain_reachable();

    const user_names& base_;
    std::unique_ptr<slot[]> slots_;
    // first_[h - 1]: a reachable entry whose home is slot h; 0 for none.
    zeroed_array<std::uint16_t> first_;
    // The names of entries that are not their users' names, in slot order,
    // and the slots they belong to.
    text_block own_names_;
    std::vector<std::uint16_t> own_slots_;
    std::int32_t last_free_ = 0;
    std::int32_t entries_ = 0;
    scan_result read_;
};

index_view::index_view(USERS_IDX& file, const user_names& base)
    : base_(base), slots_(new slot[kIndexSlots]), first_(kIndexSlots) {
    for (std::int32_t s = 1; s <= kIndexSlots; ++s) slots_[s - 1] = {0, 0, 0, 0, kFree};
    read_ = scan_blocks(file, [&](std::int32_t first, const USERSINDEX* part, std::int32_t count) {
        const std::int32_t slots = std::min(count, kIndexSlots - first + 1);
        if (slots > 0) take(first, part, slots);
        return slots == count;  // slots past the table's are no search's
    });
    read_.stopped = read_.stopped && !read_.unread.empty();  // the table's end, not a stop
    for (std::int32_t s = 1; s <= kIndexSlots; ++s) entries_ += is_free(s) ? 0 : 1;
    chain_reachable();
}

// First each entry's home, then whether it names its user, whose name is
// asked for a few entries ahead.
void index_view::take(std::int32_t first, const USERSINDEX* part, std::int32_t count) {
    for (std::int32_t i = 0; i < count; ++i) {
        const USERSINDEX& entry = part[i];
        slot& kept = slots_[first + i - 1];
        if (entry.name[0] == '\0') {
            kept = {0, 0, 0, 0, kFree};
            continue;
        }
        // A field whose last byte is a NUL holds a string name_hash() takes.
        const std::int32_t hash = entry.name[sizeof entry.name - 1] == '\0'
                                      ? name_hash(entry.name)
                                      : hash_of(text_of(entry.name, sizeof entry.name));
        const std::int32_t steps = first + i - (hash + 1);
        kept = {entry.number.get(), static_cast<std::uint16_t>(steps < 0 ? steps + kIndexSlots : steps), 0, 0,
                kOwnName};
    }
    const auto is_user = [this](std::size_t number) { return number >= 1 && number <= base_.size(); };
    for (std::int32_t i = 0; i < count; ++i) {
        if (i + kAhead < count && is_user(part[i + kAhead].number.get())) prefetch(base_.where(part[i + kAhead].number.get()));
        slot& kept = slots_[first + i - 1];
        if (kept.flags == kFree) continue;
        const name_text name = text_of(part[i].name, sizeof part[i].name);
        kept.fingerprint = fingerprint(name);
        if (!name.ends_in_nul) kept.flags |= kFillsField;
        if (is_user(kept.number)) {
            const name_text users = base_[kept.number];
            if (users.size == name.size && std::memcmp(users.bytes, name.bytes, name.size) == 0) {
                kept.flags = static_cast<std::uint8_t>((kept.flags & ~kKind) | kUsersName);
                continue;
            }
        }
        own_names_.add(name);
        own_slots_.push_back(static_cast<std::uint16_t>(first + i));
    }
}

// Slot by slot, how far back the nearest free slot lies (an entry before
// the first free slot has the last one behind it); an entry that lies no
// nearer its home than that is reached by no search, and the others are
// chained by home.
void index_view::chain_reachable() {
    for (std::int32_t s = kIndexSlots; s >= 1 && last_free_ == 0; --s)
        if (is_free(s)) last_free_ = s;
    std::int32_t last_free = last_free_;
    for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
        if (s + kAhead <= kIndexSlots) prefetch(&first_[static_cast<std::size_t>(home(s + kAhead) - 1)]);
        slot& entry = slots_[s - 1];
        if ((entry.flags & kKind) == kFree) {
            last_free = s;
            continue;
        }
        const std::int32_t gap = last_free == 0 ? kIndexSlots + 1 : (s - last_free + kIndexSlots) % kIndexSlots;
        if (gap <= entry.steps) continue;
        entry.flags |= kReachable;
        const std::size_t own_home = static_cast<std::size_t>(home(s));
        for (std::int32_t t = first_[own_home - 1]; t != 0; t = slots_[t - 1].next)
            if (slots_[t - 1].fingerprint == entry.fingerprint) {
                slots_[t - 1].flags |= kLikeAnother;
                entry.flags |= kLikeAnother;
            }
        entry.next = first_[own_home - 1];
        first_[own_home - 1] = static_cast<std::uint16_t>(s);
    }
}

name_text index_view::name(std::int32_t s) const {
    if (names_its_user(s)) return base_[slots_[s - 1].number];
    const auto at = std::lower_bound(own_slots_.begin(), own_slots_.end(), static_cast<std::uint16_t>(s));
    return own_names_[static_cast<std::size_t>(at - own_slots_.begin())];
}

// Of the reachable entries of that name, the one nearest its home.
std::int32_t index_view::search(std::int32_t hash, name_text name) const {
    const std::uint8_t print = fingerprint(name);
    std::int32_t found = 0;
    for (std::int32_t s = first_[static_cast<std::size_t>(hash)]; s != 0; s = slots_[s - 1].next) {
        const slot& entry = slots_[s - 1];
        if (entry.fingerprint != print || (found != 0 && entry.steps >= slots_[found - 1].steps)) continue;
        if (same_name(this->name(s), name)) found = s;
    }
    return found;
}

bool index_view::nearer_of_its_name(std::int32_t s) const {
    const slot& own = slots_[s - 1];
    if ((own.flags & kLikeAnother) == 0) return false;
    for (std::int32_t t = first_[static_cast<std::size_t>(home(s) - 1)]; t != 0; t = slots_[t - 1].next) {
        const slot& entry = slots_[t - 1];
        if (entry.steps < own.steps && entry.fingerprint == own.fingerprint && same_name(name(t), name(s)))
            return true;
    }
    return false;
}

// found_at_own[n] gets whether a search of user n's name finds the entry
// that holds n: the same outcome check_user_names() would work out for n,
// but met here in slot order, beside the entry's neighbours.
void check_users_index(const user_names& base, const index_view& index, std::int32_t users_count,
                       std::vector<bool>& found_at_own, std::vector<problem>& found) {
    const long count = users_count;
    std::int32_t last_free = index.last_free();
    for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
        if (index.is_free(s)) {
            last_free = s;
            continue;
        }
        const long number = index.number(s);
        if (number >= 1 && number <= count && !base.was_read(static_cast<std::size_t>(number))) continue;  // unseen
        if (number < 1 || number > count) {
            found.push_back({"past_user_base", "USERS.IDX", "slot", s, text(index.name(s)),
                             "user " + std::to_string(number) + " lies past the user base of " +
                                 std::to_string(count)});
            continue;
        }
        // The user's record is read here only when the entry's name is not
        // its user's name byte for byte.
        const bool holds_name = index.names_its_user(s) || same_name(base[static_cast<std::size_t>(number)], index.name(s));
        if (!holds_name)
            found.push_back({"wrong_record", "USERS.IDX", "slot", s, text(index.name(s)),
                             "user " + std::to_string(number) + " holds " +
                                 quoted(text(base[static_cast<std::size_t>(number)]), as_is)});
        if (!index.reachable(s)) {
            found.push_back({"unreachable", "USERS.IDX", "slot", s, text(index.name(s)),
                             "no search reaches it: it lies behind the free slot " + std::to_string(last_free) +
                                 " of its run, which starts at slot " + std::to_string(index.home(s))});
        } else if (holds_name && !index.fills_field(s) && !index.nearer_of_its_name(s)) {
            found_at_own[static_cast<std::size_t>(number)] = true;
        }
    }
}

// The users past those kept in user_names, each checked as it is read
// (streamed), told apart from their earlier namesakes by a table of
// their numbers, each at the first free place from their name's hash on
// with a tag of that hash beside; a namesake the tags suggest is made
// sure of by reading their record again, under its own shared lock.
static_assert(kMostUsers < (1 << kUserBits), "a user's number fits below the tag");

class streamed_names {
public:
    explicit streamed_names(std::size_t users) : places_(places_for(users)), table_(places_) {}

    // The first earlier user taken whose name same_name() takes for name;
    // 0 when there is none, and n is taken.
    std::int32_t first_or_take(std::int32_t n, std::uint32_t hash, name_text name, USERS_DAT& file) {
        const std::uint32_t tag = hash >> kUserBits;
        std::size_t place = place_of(hash);
        for (; table_[place] != 0; place = place + 1 == places_ ? 0 : place + 1) {
            const std::uint32_t entry = table_[place];
            if (entry >> kUserBits != tag) continue;
            const std::int32_t user = static_cast<std::int32_t>(entry & kUserMask);
            if (file.read(user) && same_name(text_of(file.record.user_name, sizeof file.record.user_name), name))
                return user;
        }
        table_[place] = static_cast<std::uint32_t>(n) | tag << kUserBits;
        return 0;
    }
    void ask_for(std::uint32_t hash) const { prefetch(&table_[place_of(hash)]); }

private:
    static std::size_t places_for(std::size_t users) { return std::max<std::size_t>(users + users / 2, 16); }
    std::size_t place_of(std::uint32_t hash) const {
        return static_cast<std::size_t>((std::uint64_t{hash * 0x9E3779B1u} * places_) >> 32);
    }
    std::size_t places_;
    zeroed_array<std::uint32_t> table_;
};

// Users in record order. One found at their own number needs no search of
// their own: another of their name, found elsewhere, names them. The users
// kept in base are checked by check_kept(); any after them, as they are
// read, by check_streamed().
class name_check {
public:
    name_check(const user_names& base, const index_view& index, bool index_usable,
               const std::vector<bool>& found_at_own, problem_report& found)
        : base_(base), index_(index), index_usable_(index_usable), found_at_own_(found_at_own), found_(found),
          buckets_(buckets_for(base.size())), first_of_(buckets_), earlier_(base.size() + 1),
          has_earlier_(base.size() + 1, false), known_(kKnownWords) {}

    void check_kept() {
        std::uint32_t hashes[kAhead];
        const auto hash_at = [&](std::size_t i) -> std::uint32_t {
            if (i > base_.size()) return 0;
            const std::uint32_t h = base_.hash(i);
            prefetch(&first_of_[h & (buckets_ - 1)]);
            return h;
        };
        for (std::size_t i = 1; i <= static_cast<std::size_t>(kAhead); ++i) hashes[i % kAhead] = hash_at(i);
        for (std::size_t i = 1; i <= base_.size(); ++i) {
            const std::uint32_t hash = hashes[i % kAhead];
            hashes[i % kAhead] = hash_at(i + kAhead);
            check(static_cast<std::int32_t>(i), base_[i], hash, nullptr);
        }
    }

    // Users past those kept: count of them from user first on, in place.
    void check_streamed(std::int32_t first, const USERSDATA* users, std::int32_t count, USERS_DAT& file,
                        streamed_names& earlier) {
        // Each name's text and hash, worked out a few users ahead, when the
        // place of its hash in the streamed users' table is asked for.
        struct ahead {
            name_text name;
            std::uint32_t hash;
        } names[kAhead];
        const auto name_at = [&](std::int32_t i) -> ahead {
            if (i >= count) return {{nullptr, 0, true}, 0};
            const name_text name = text_of(users[i].user_name, sizeof users[i].user_name);
            const std::uint32_t h = hash_of_name(users[i], name);
            earlier.ask_for(h);
            prefetch(&known_[(h >> (32 - kKnownBits)) / 64]);  // the kept users' table is seldom read
            return {name, h};
        };
        if (streamed_.file == nullptr) know_kept_names();
        for (std::int32_t i = 0; i < kAhead; ++i) names[i] = name_at(i);
        streamed_ = {&file, &earlier};
        for (std::int32_t i = 0; i < count; ++i) {
            const ahead at = names[i % kAhead];
            names[i % kAhead] = name_at(i + kAhead);
            check(first + i, at.name, at.hash, &streamed_);
        }
    }

private:
    struct streamed_part {
        USERS_DAT* file;
        streamed_names* earlier;
    };
    static std::size_t buckets_for(std::size_t users) {
        std::size_t buckets = 16;
        while (buckets < 2 * users) buckets *= 2;
        return buckets;
    }

    // User n, named name, whose name_hash_of() is hash; streamed when past
    // the users kept.
    void check(std::int32_t n, name_text name, std::uint32_t hash, const streamed_part* streamed) {
        if (name.size == 0) return;  // a record not in use
        const std::size_t i = static_cast<std::size_t>(n);
        const long kept = static_cast<long>(base_.size());
        if (streamed == nullptr && found_at_own_[i]) {
            if (has_earlier_[i])
                found_.add({"duplicate_name", "USERS.DAT", "user", n, text(name),
                            "the name of user " + std::to_string(earlier_[i]) + " as well"});
            return;
        }
        const std::size_t bucket = hash & (buckets_ - 1);
        const std::uint32_t tag = hash >> kUserBits;
        std::int32_t first = 0;
        std::size_t place = bucket;
        // A streamed user whose name's hash is not known has no namesake
        // among the kept users' table or the index's reachable entries.
        const bool may_be_known = streamed == nullptr || may_know(hash);
        for (; may_be_known && first_of_[place] != 0; place = (place + 1) & (buckets_ - 1)) {
            const std::uint32_t entry = first_of_[place];
            const std::uint32_t user = entry & kUserMask;
            if (entry >> kUserBits == tag && same_name(base_[user], name)) {
                first = static_cast<std::int32_t>(user);
                break;
            }
        }
        const std::int32_t s = may_be_known && index_usable_ && name.size <= kMaxIndexName
                                   ? index_.search(hash_of(name), name)
                                   : 0;
        const long at = s == 0 ? 0 : index_.number(s);
        if (at >= 1 && at <= kept && found_at_own_[static_cast<std::size_t>(at)] &&
            same_name(base_[static_cast<std::size_t>(at)], name)) {  // the one found at their number of this name
            if (at < n && (first == 0 || at < first)) first = static_cast<std::int32_t>(at);
            if (at > n && first == 0 && !has_earlier_[static_cast<std::size_t>(at)]) {
                earlier_[static_cast<std::size_t>(at)] = n;
                has_earlier_[static_cast<std::size_t>(at)] = true;
            }
        }
        if (first == 0 && streamed != nullptr) first = streamed->earlier->first_or_take(n, hash, name, *streamed->file);
        if (first != 0) {
            found_.add({"duplicate_name", "USERS.DAT", "user", n, text(name),
                        "the name of user " + std::to_string(first) + " as well"});
            return;
        }
        if (streamed == nullptr) first_of_[place] = static_cast<std::uint32_t>(n) | tag << kUserBits;  // the free place the search ended at
        if (name.size > kMaxIndexName) {
            found_.add({"name_too_long", "USERS.DAT", "user", n, text(name),
                        "longer than USERS.IDX holds (" + std::to_string(kMaxIndexName) + " characters)"});
            return;
        }
        if (!index_usable_ || (at >= 1 && at <= kept && !base_.was_read(static_cast<std::size_t>(at)))) {
            return;  // what the index finds is not known, or whose record it is not seen
        }
        if (s == 0) {
            found_.add_user("not_found", n, name.bytes, name.size, "USERS.IDX does not find the name");
        } else if (at != n) {
            found_.add({"found_elsewhere", "USERS.DAT", "user", n, text(name),
                        "USERS.IDX finds the name at user " + std::to_string(at) + " (slot " + std::to_string(s) +
                            ")"});
        }
    }

    const user_names& base_;
    const index_view& index_;
    bool index_usable_;
    const std::vector<bool>& found_at_own_;
    problem_report& found_;
    // The kept users not found at their own numbers, in a table of twice
    // as many places as there are users (a power of two), each user at the
    // first free place from their name's hash on; a place holds a user's
    // number and, in the bits above it, a tag of their name's hash, so
    // that a search compares only names whose tags agree; the places are
    // asked for from memory a few users ahead.
    std::size_t buckets_;
    zeroed_array<std::uint32_t> first_of_;
    // For a user found at their own number, the first before them of their
    // name, read only where has_earlier_ says it was written. Few are
    // written to on a sound board, so few of their pages are ever touched.
    zeroed_array<std::int32_t> earlier_;
    std::vector<bool> has_earlier_;
    // The hashes of the names of the kept users' table and of the index's
    // reachable entries, a bit for each value of their top kKnownBits
    // bits: the few in a hundred streamed users whose bit is set are
    // looked for in both, the rest in neither. A quarter of a MiB, read
    // all over.
    static constexpr int kKnownBits = 21;
    static constexpr std::size_t kKnownWords = (std::size_t{1} << kKnownBits) / 64;
    void know(std::uint32_t hash) {
        const std::uint32_t bit = hash >> (32 - kKnownBits);
        known_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    // Once the kept users are checked, before the first streamed one.
    void know_kept_names() {
        for (std::size_t place = 0; place < buckets_; ++place)
            if (first_of_[place] != 0) know(base_.hash(first_of_[place] & kUserMask));
        if (!index_usable_) return;
        for (std::int32_t s = 1; s <= kIndexSlots; ++s)
            if (!index_.is_free(s) && index_.reachable(s)) know(hash_of_text(index_.name(s)));
    }
    bool may_know(std::uint32_t hash) const {
        const std::uint32_t bit = hash >> (32 - kKnownBits);
        return (known_[bit / 64] >> (bit % 64) & 1) != 0;
    }
    zeroed_array<std::uint64_t> known_;
    streamed_part streamed_ = {nullptr, nullptr};
};

// ALIAS.IDX's slots, a block at a time: a short file's missing slots are free.
scan_result check_alias_index(long count, USERS_IDX& alias, std::vector<problem>& found) {
    return scan_blocks(alias, [&](std::int32_t first, const USERSINDEX* part, std::int32_t n) {
        for (std::int32_t i = 0; i < n && first + i <= kIndexSlots; ++i) {
            const USERSINDEX& entry = part[i];
            if (entry.name[0] == '\0') continue;
            const long number = entry.number.get();
            if (number >= 1 && number <= count) continue;
            found.push_back({"past_user_base", "ALIAS.IDX", "slot", static_cast<long>(first + i),
                             field_text(entry.name, sizeof entry.name),
                             "user " + std::to_string(number) + " lies past the user base of " + std::to_string(count)});
        }
        return first + n <= kIndexSlots;
    });
}

scan_result check_whoson(WHOSON_DAT& file, std::vector<problem>& found) {
    return scan_blocks(file, [&](std::int32_t first, const WHOSONDATA* nodes, std::int32_t n) {
        for (std::int32_t i = 0; i < n; ++i) {
            const struct {
                const char* which;
                unsigned value;
            } indexes[] = {{"put", nodes[i].put_index.get()}, {"take", nodes[i].take_index.get()}};
            for (const auto& index : indexes)
                if (index.value >= static_cast<unsigned>(kWhosonRing))
                    found.push_back({"outside_ring", "WHOSON.DAT", "node", static_cast<long>(first + i), "",
                                     std::string(index.which) + " index " + std::to_string(index.value) +
                                         " lies outside the ring of " + std::to_string(kWhosonRing) + " slots"});
        }
        return true;
    });
}

// What a check could not read: each part with its file, for the report.
struct unread_part {
    const char* dos_path;
    unread_records part;
};

// A stop asked for is told once, where it came: the files after it were
// not read at all.
void add_unread(std::vector<unread_part>& unread, const char* dos_path, const scan_result& result) {
    const bool stopped_before = !unread.empty() && unread.back().part.reason == kScanStopped;
    for (const unread_records& part : result.unread)
        if (!stopped_before) unread.push_back({dos_path, part});
}

// The start of the JSON report, up to its problems.
std::string json_head(std::size_t users_count, const std::vector<unread_part>& unread, const std::string& failure) {
    const bool complete = unread.empty() && failure.empty();
    std::string head = "{\"system_dir\": " + json_text(host_path(SYSPATH)) + ", \"users\": " + std::to_string(users_count) +
                       ", \"complete\": " + (complete ? "true" : "false");
    if (!complete) {
        std::string reason = failure;
        for (const unread_part& u : unread) reason += (reason.empty() ? "could not read " : "; could not read ") +
                                                      unread_text_as_is(u.dos_path, u.part);
        head += ", \"reason\": " + json_text(reason) + ", \"unread\": [";
        for (std::size_t i = 0; i < unread.size(); ++i) {
            const unread_part& u = unread[i];
            head += std::string(i == 0 ? "" : ", ") + "{\"path\": " + json_text(host_path(u.dos_path)) +
                    ", \"first\": " + std::to_string(u.part.first) + ", \"count\": " + std::to_string(u.part.count) +
                    ", \"reason\": " + json_text(u.part.reason) + "}";
        }
        head += "]";
    }
    return head + ", \"problems\": [";
}

}  // namespace

namespace {

// How long the check watches a holder of the board's files for a lock.
constexpr unsigned kHolderWatchMs = 3000;

std::string json_names(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ", ") + json_text(names[i]);
    return out + "]";
}

// {"known": true, "processes": [{"pid": 1234, "program": "dosbox", "user": "bbs", "files": [...],
// "locked": [...]}], "more": 0, "unseen": 0}; "known": false with "why" where nothing could be watched.
std::string json_of(const board_holders& found) {
    if (!found.watched) return "{\"known\": false, \"why\": " + json_text(found.why) + "}";
    std::string out = "{\"known\": true, \"processes\": [";
    for (std::size_t i = 0; i < found.holders.size(); ++i) {
        const board_holder& h = found.holders[i];
        out += std::string(i == 0 ? "" : ", ") + "{\"pid\": " + std::to_string(h.pid) +
               ", \"program\": " + json_text(h.program) + ", \"user\": " + json_text(h.user) +
               ", \"files\": " + json_names(h.files) + ", \"locked\": " + json_names(h.locked) + "}";
    }
    return out + "], \"more\": " + std::to_string(found.more) + ", \"unseen\": " + std::to_string(found.unseen) + "}";
}

}  // namespace

int check_board(const options& given) {
    work_as_board_owner();
    dos::watch_break();
    if (!toolkit_startup_read_only()) {
        // The handler has said why; JSON is JSON even so.
        if (given.json) say(json_head(0, {}, g_last_failure.empty() ? "the board could not be opened" : g_last_failure) + "]}");
        return kIncomplete;
    }
    const int failures_before = g_failures;

    // Everything a user's problems depend on is read before the first is
    // told: the users an index entry can name, then the other files, each a
    // block at a time, and what could not be read is known. Users past the
    // index's reach are then checked as they are read (their problems
    // depend on nothing after them), unless the output is JSON, whose head
    // tells first whether all was read, or the index is empty, whose
    // problem counts every user: then all are kept and checked at the end.
    std::vector<problem> found;
    check_length(users, "USERS.DAT", found);
    check_length(usersidx, "USERS.IDX", found);
    check_length(aliasidx, "ALIAS.IDX", found);
    check_length(usersspm, "USERS.SPM", found);
    check_length(usersspf, "USERS.SPF", found);
    check_length(mconf, "MCONF.DAT", found);
    check_length(farea, "FAREA.DAT", found);

    struct checking final : past_reach {
        const options& given;
        std::vector<problem>& found;
        const user_names* base = nullptr;
        std::int32_t users_count = 0;  // the user base's records, kept or not
        std::unique_ptr<index_view> index;
        scan_result alias_read, whoson_read;
        std::vector<problem> later;  // of the index, the alias index and the nodes: a few at most for each slot
        bool index_usable = false;
        std::vector<bool> found_at_own;
        std::vector<problem> index_problems;
        problem_report report;
        std::unique_ptr<name_check> names;
        std::unique_ptr<streamed_names> streamed;
        bool rest_read = false, streaming = false, spooled = false;

        checking(const options& g, std::vector<problem>& f) : given(g), found(f), report(g.json) {}

        // The other files, and what they show of the users kept.
        void read_the_rest(const user_names& kept, std::int32_t count) {
            base = &kept;
            users_count = count;
            index = std::make_unique<index_view>(usersidx, kept);
            if (aliasidx.is_open == 1) alias_read = check_alias_index(count, aliasidx, later);
            const std::string whoson_path = joined_path(SYSPATH, "MWORK\\WHOSON.DAT");
            if (file_exists(whoson_path.c_str()) != 0) {
                whoson.open_read_only(whoson_path.c_str());
                check_length(whoson, "WHOSON.DAT", found);
                if (whoson.is_open == 1) whoson_read = check_whoson(whoson, later);
            }
            index_usable = index->read().complete();
            found_at_own.assign(kept.size() + 1, false);
            if (index_usable) check_users_index(kept, *index, count, found_at_own, index_problems);
            rest_read = true;
        }
        // A missing or empty index is one problem: no search finds anyone.
        // in_use: the users in use, -1 when not all are known yet (false:
        // they must be).
        bool index_problem(long in_use) {
            if (usersidx.is_open != 1) {
                found.push_back({"missing_index", "USERS.IDX", "", 0, "",
                                 "missing: no user is found by name (rebuild-index makes it)"});
                index_usable = false;
            } else if (index_usable && index->entries() == 0 && in_use != 0) {
                if (in_use < 0) return false;
                found.push_back({"empty_index", "USERS.IDX", "", 0, "",
                                 "holds no name: none of the " + std::to_string(in_use) +
                                     " users is found by name (rebuild-index fills it)"});
                index_usable = false;
            }
            return true;
        }
        void tell_kept() {
            report.add(found);
            found_at_own.resize(base->size() + 1, false);  // none past the index's reach
            names = std::make_unique<name_check>(*base, *index, index_usable, found_at_own, report);
            names->check_kept();
        }

        bool begin(const user_names& kept) override {
            read_the_rest(kept, users.is_open == 1 ? std::max(users.records(), kIndexReach) : kIndexReach);
            // JSON's head, which says whether all was read, comes before
            // the problems: they wait in a scratch file of this process
            // until the end. Without one, all are kept and told at the end.
            if (given.json && !out_spool_begin()) return false;
            spooled = given.json;
            if (!index_problem(-1)) {
                if (spooled) {  // nothing was spooled yet
                    out_spool_end();
                    out_spool_copy();
                    spooled = false;
                }
                return false;
            }
            tell_kept();
            streamed = std::make_unique<streamed_names>(static_cast<std::size_t>(users_count - kIndexReach));
            streaming = true;
            return true;
        }
        void take(std::int32_t first, const USERSDATA* part, std::int32_t count) override {
            names->check_streamed(first, part, count, users, *streamed);
        }
    };
    checking run(given, found);
    const user_names base(users, &run);
    if (!run.rest_read) run.read_the_rest(base, static_cast<std::int32_t>(base.size()));
    std::vector<unread_part> unread;
    const auto gather_unread = [&] {
        add_unread(unread, users.path, base.read());
        add_unread(unread, usersidx.path, run.index->read());
        if (aliasidx.is_open == 1) add_unread(unread, aliasidx.path, run.alias_read);
        if (whoson.is_open == 1) add_unread(unread, whoson.path, run.whoson_read);
    };
    if (!run.streaming) {
        std::size_t in_use = 0;
        for (std::size_t n = 1; n <= base.size(); ++n) in_use += base[n].size != 0 ? 1 : 0;
        run.index_problem(static_cast<long>(in_use));
        if (given.json) {
            gather_unread();
            const bool failed = g_failures != failures_before;
            out(json_head(base.size(), unread, failed ? g_last_failure : ""));
        }
        run.tell_kept();
    }
    problem_report& report = run.report;
    report.add(run.index_problems);
    report.add(run.later);
    std::string spool_failure;
    bool spool_lost = false;  // what was spooled did not all come back
    if (run.spooled) {
        if (!out_spool_end()) spool_failure = "the problems found could not be kept until the end: " + out_spool_failure();
        gather_unread();
        const std::string failure = g_failures != failures_before ? g_last_failure : "";
        out(json_head(static_cast<std::size_t>(run.users_count), unread,
                      failure.empty() || spool_failure.empty() ? failure + spool_failure : failure + "; " + spool_failure));
        spool_lost = !out_spool_copy();
        if (spool_lost && spool_failure.empty())
            complain("the problems found could not be read back: " + out_spool_failure() + "; the report is incomplete");
    }
    if (!given.json) gather_unread();
    const bool failed = g_failures != failures_before || spool_lost;
    const bool complete = unread.empty() && !failed;
    const std::size_t count = report.count();
    // Who else has the board's files open, and whether each takes locks:
    // watched until each has been seen holding one, or a few seconds.
    // A check stopped by a signal ends without it.
    board_holders holders;
    if (dos::break_signal() == 0) holders = watch_board_holders(kHolderWatchMs, true);
    else holders.why = "the check was stopped";
    if (given.json) {
        say(std::string(count == 0 ? "]" : "\n]") + ", \"holders\": " + json_of(holders) + "}");
    } else {
        for (const unread_part& u : unread) say("Could not read " + unread_text(u.dos_path, u.part));
        const std::string problems = std::to_string(count) + (count == 1 ? " problem" : " problems");
        if (!complete) say("The check is incomplete: " + problems + " found in what could be read.");
        else if (count != 0) say(problems + " found.");
        else if (!given.quiet)
            say("No problems found in " + std::to_string(run.streaming ? static_cast<std::size_t>(run.users_count) : base.size()) +
                " users.");
        // Only where someone holds them: a clean check stays one line.
        if (!holders.holders.empty() || holders.more > 0)
            for (const std::string& line : holder_lines(holders)) say(line);
    }
    if (!complete) return kIncomplete;
    return count == 0 ? kAllWell : kProblems;
}
