// check: every problem of the user base, its name indexes and the who's-on
// file that a node would trip over, read under shared locks only.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <kxboard/board/owner.h>
#include "kx_board/commands.h"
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

std::string quoted(const std::string& name) { return "\"" + shown(name) + "\""; }

std::string line_of(const problem& p) {
    std::string line = p.file;
    if (p.where[0] != '\0') line += std::string(" ") + p.where + " " + std::to_string(p.at);
    if (!p.name.empty()) line += " " + quoted(p.name);
    return line + ": " + p.text;
}

std::string json_of(const problem& p) {
    std::string out = std::string("{\"kind\": \"") + p.kind + "\", \"file\": \"" + p.file + "\"";
    if (p.where[0] != '\0') out += std::string(", \"") + p.where + "\": " + std::to_string(p.at);
    out += ", \"name\": " + json_string(p.name);
    return out + ", \"message\": " + json_string(line_of(p)) + "}";
}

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
bool same_name(name_text a, name_text b) {
    if (a.size != b.size) return false;
    for (std::size_t i = 0; i < a.size; ++i)
        if (a.bytes[i] != b.bytes[i] &&
            dos::upper(static_cast<unsigned char>(a.bytes[i])) != dos::upper(static_cast<unsigned char>(b.bytes[i])))
            return false;
    return true;
}

// The same for an entry's name, read in place up to its end.
bool entry_holds(const USERSINDEX& entry, name_text name) {
    if (name.size > sizeof entry.name || (name.size < sizeof entry.name && entry.name[name.size] != '\0'))
        return false;
    return same_name({entry.name, name.size, false}, name);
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

// The user base's names, in one block in place of its records, each ending
// in a NUL as name_hash() takes it. A record that could not be read has
// the empty name of a record not in use.
class user_names {
public:
    // Reads them under one shared lock on all the records.
    explicit user_names(USERS_DAT& file) {
        std::int32_t records = 0;
        static_cast<void>(read_in_parts<USERSDATA>(
            file, kPart, records, [this](std::int32_t, const USERSDATA* part, std::int32_t count) {
                if (start_.empty()) {  // names are rarely longer than this
                    bytes_.reserve(static_cast<std::size_t>(count) * 16);
                    start_.reserve(static_cast<std::size_t>(count) + 1);
                }
                for (std::int32_t i = 0; i < count; ++i) {
                    const name_text name = text_of(part[i].user_name, sizeof part[i].user_name);
                    start_.push_back(static_cast<std::uint32_t>(bytes_.size()));
                    bytes_.insert(bytes_.end(), name.bytes, name.bytes + name.size);
                    bytes_.push_back('\0');
                }
            }));
        while (static_cast<std::int32_t>(start_.size()) < records) {
            start_.push_back(static_cast<std::uint32_t>(bytes_.size()));
            bytes_.push_back('\0');
        }
        start_.push_back(static_cast<std::uint32_t>(bytes_.size()));
    }

    std::size_t size() const { return start_.size() - 1; }

    // User n's name, n from 1.
    name_text operator[](std::size_t n) const {
        return {bytes_.data() + start_[n - 1], start_[n] - start_[n - 1] - 1, true};
    }

private:
    static constexpr std::int32_t kPart = 256;  // records a read: 256 KiB, kept in cache
    std::vector<char> bytes_;
    // start_[n - 1]: where user n's name begins in bytes_; start_[size()]
    // the end. Names are shorter than their records, so an offset into a
    // file that DOS keeps under 2 GiB fits.
    std::vector<std::uint32_t> start_;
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

// The index as searches see it, worked out in one pass over the table for
// every entry: how far its slot lies from its home, and whether a free slot
// keeps every search from it. The entries a search can reach are chained by
// their home slots, so that what find() would return for a name is read off
// the few entries of its home.
struct index_view {
    explicit index_view(const std::vector<USERSINDEX>& slots);

    // The slot find() returns for the name whose name_hash() is hash; 0 when
    // it finds none.
    std::int32_t search(std::int32_t hash, name_text name) const;

    const std::vector<USERSINDEX>& table;
    // gap[s - 1]: how far back from slot s the nearest free slot lies
    // (kIndexSlots + 1 when there is none).
    std::vector<std::int32_t> gap;
    // steps[s - 1]: how far slot s lies from its entry's home slot.
    std::vector<std::int32_t> steps;
    // first[h - 1]: a reachable entry whose home is slot h, and next[s - 1]
    // the next after slot s; 0 ends a chain.
    std::vector<std::int32_t> first, next;
};

index_view::index_view(const std::vector<USERSINDEX>& slots)
    : table(slots), gap(kIndexSlots, kIndexSlots + 1), steps(kIndexSlots, 0), first(kIndexSlots, 0),
      next(kIndexSlots, 0) {
    std::int32_t last_free = 0;
    for (std::int32_t pass = 0; pass < 2; ++pass)
        for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
            if (last_free != 0) gap[s - 1] = std::min(gap[s - 1], (s - last_free + kIndexSlots) % kIndexSlots);
            if (table[s - 1].name[0] == '\0') last_free = s;
        }
    for (std::int32_t& g : gap)
        if (g == 0) g = kIndexSlots;  // the only free slot is the slot itself
    for (std::int32_t s = kIndexSlots; s >= 1; --s) {
        const USERSINDEX& entry = table[s - 1];
        if (entry.name[0] == '\0') continue;
        const std::int32_t home = hash_of(text_of(entry.name, sizeof entry.name)) + 1;
        steps[s - 1] = (s - home + kIndexSlots) % kIndexSlots;
        if (gap[s - 1] <= steps[s - 1]) continue;  // behind a free slot
        next[s - 1] = first[home - 1];
        first[home - 1] = s;
    }
}

// Of the reachable entries of that name, the one nearest its home.
std::int32_t index_view::search(std::int32_t hash, name_text name) const {
    std::int32_t found = 0;
    for (std::int32_t s = first[hash]; s != 0; s = next[s - 1]) {
        if (found != 0 && steps[s - 1] >= steps[found - 1]) continue;
        if (entry_holds(table[s - 1], name)) found = s;
    }
    return found;
}

// found_at_own[n] gets whether a search of user n's name finds the entry
// that holds n: the same outcome check_user_names() would work out for n,
// but met here in slot order, beside the entry's neighbours.
void check_users_index(const user_names& base, const index_view& index, std::vector<std::uint8_t>& found_at_own,
                       std::vector<problem>& found) {
    const long count = static_cast<long>(base.size());
    for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
        const USERSINDEX& entry = index.table[s - 1];
        if (entry.name[0] == '\0') continue;
        const name_text name = text_of(entry.name, sizeof entry.name);
        const long number = entry.number.get();
        if (number < 1 || number > count) {
            found.push_back({"past_user_base", "USERS.IDX", "slot", s, text(name),
                             "user " + std::to_string(number) + " lies past the user base of " +
                                 std::to_string(count)});
            continue;
        }
        const name_text holds = base[static_cast<std::size_t>(number)];
        const bool holds_name = same_name(holds, name);
        if (!holds_name)
            found.push_back({"wrong_record", "USERS.IDX", "slot", s, text(name),
                             "user " + std::to_string(number) + " holds " + quoted(text(holds))});
        const std::int32_t steps = index.steps[s - 1];
        const std::int32_t gap = index.gap[s - 1];
        const std::int32_t home = (s - 1 - steps + kIndexSlots) % kIndexSlots + 1;
        if (gap <= steps) {
            const std::int32_t hole = (s - 1 - gap + kIndexSlots) % kIndexSlots + 1;
            found.push_back({"unreachable", "USERS.IDX", "slot", s, text(name),
                             "no search reaches it: it lies behind the free slot " + std::to_string(hole) +
                                 " of its run, which starts at slot " + std::to_string(home)});
        } else if (holds_name && holds.size <= kMaxIndexName && index.search(home - 1, holds) == s) {
            found_at_own[static_cast<std::size_t>(number)] = 1;
        }
    }
}

// Users in record order. One found at their own number needs no search of
// their own: another of their name, found elsewhere, names them.
void check_user_names(const user_names& base, const index_view& index, const std::vector<std::uint8_t>& found_at_own,
                      std::vector<problem>& found) {
    // The users not found at their own numbers whose names came first,
    // chained by name_hash() as the index's entries are by home slot; and
    // for a user found at their own number, the first before them of their
    // name.
    // (Arrays of their own, not vectors: GCC 12 at -O3 warns falsely on
    // these vectors' release, -Wfree-nonheap-object.)
    const auto zeroed = [](std::size_t count) { return std::make_unique<std::int32_t[]>(count); };
    const auto first_of = zeroed(kIndexSlots), next_of = zeroed(base.size() + 1), earlier = zeroed(base.size() + 1);
    for (std::size_t i = 1; i <= base.size(); ++i) {
        const std::int32_t n = static_cast<std::int32_t>(i);
        const name_text name = base[i];
        if (name.size == 0) continue;  // a record not in use
        if (found_at_own[i] != 0) {
            if (earlier[i] != 0)
                found.push_back({"duplicate_name", "USERS.DAT", "user", n, text(name),
                                 "the name of user " + std::to_string(earlier[i]) + " as well"});
            continue;
        }
        const std::int32_t hash = hash_of(name);
        std::int32_t first = first_of[hash];
        while (first != 0 && !same_name(base[static_cast<std::size_t>(first)], name)) first = next_of[first];
        const std::int32_t s = name.size <= kMaxIndexName ? index.search(hash, name) : 0;
        const long at = s == 0 ? 0 : index.table[s - 1].number.get();
        if (at >= 1 && at <= static_cast<long>(base.size()) && found_at_own[static_cast<std::size_t>(at)] != 0 &&
            same_name(base[static_cast<std::size_t>(at)], name)) {  // the one found at their number of this name
            if (at < n && (first == 0 || at < first)) first = static_cast<std::int32_t>(at);
            if (at > n && first == 0 && earlier[static_cast<std::size_t>(at)] == 0)
                earlier[static_cast<std::size_t>(at)] = n;
        }
        if (first != 0) {
            found.push_back({"duplicate_name", "USERS.DAT", "user", n, text(name),
                             "the name of user " + std::to_string(first) + " as well"});
            continue;
        }
        next_of[i] = first_of[hash];
        first_of[hash] = n;
        if (name.size > kMaxIndexName) {
            found.push_back({"name_too_long", "USERS.DAT", "user", n, text(name),
                             "longer than USERS.IDX holds (" + std::to_string(kMaxIndexName) + " characters)"});
            continue;
        }
        if (s == 0) {
            found.push_back({"not_found", "USERS.DAT", "user", n, text(name), "USERS.IDX does not find the name"});
        } else if (at != n) {
            found.push_back({"found_elsewhere", "USERS.DAT", "user", n, text(name),
                             "USERS.IDX finds the name at user " + std::to_string(at) + " (slot " +
                                 std::to_string(s) + ")"});
        }
    }
}

void check_alias_index(long count, const std::vector<USERSINDEX>& table, std::vector<problem>& found) {
    for (std::size_t i = 0; i < table.size(); ++i) {
        const USERSINDEX& entry = table[i];
        if (entry.name[0] == '\0') continue;
        const long number = entry.number.get();
        if (number >= 1 && number <= count) continue;
        found.push_back({"past_user_base", "ALIAS.IDX", "slot", static_cast<long>(i) + 1,
                         field_text(entry.name, sizeof entry.name),
                         "user " + std::to_string(number) + " lies past the user base of " + std::to_string(count)});
    }
}

void check_whoson(const std::vector<WHOSONDATA>& nodes, std::vector<problem>& found) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const struct {
            const char* which;
            unsigned value;
        } indexes[] = {{"put", nodes[i].put_index.get()}, {"take", nodes[i].take_index.get()}};
        for (const auto& index : indexes)
            if (index.value >= static_cast<unsigned>(kWhosonRing))
                found.push_back({"outside_ring", "WHOSON.DAT", "node", static_cast<long>(i) + 1, "",
                                 std::string(index.which) + " index " + std::to_string(index.value) +
                                     " lies outside the ring of " + std::to_string(kWhosonRing) + " slots"});
    }
}

// The whole index: a short file's missing slots read as free.
std::vector<USERSINDEX> whole_table(USERS_IDX& index) {
    std::vector<USERSINDEX> table;
    if (index.is_open == 1) static_cast<void>(read_whole(index, table));
    table.resize(kIndexSlots);
    return table;
}

}  // namespace

int check_board(const options& given) {
    work_as_board_owner();
    if (!toolkit_startup_read_only()) return kProblems;  // the handler has said why
    const int failures_before = g_failures;

    std::vector<problem> found;
    check_length(users, "USERS.DAT", found);
    check_length(usersidx, "USERS.IDX", found);
    check_length(aliasidx, "ALIAS.IDX", found);
    check_length(usersspm, "USERS.SPM", found);
    check_length(usersspf, "USERS.SPF", found);
    check_length(mconf, "MCONF.DAT", found);
    check_length(farea, "FAREA.DAT", found);

    const user_names base(users);
    const std::vector<USERSINDEX> table = whole_table(usersidx);
    const index_view index(table);
    std::vector<problem> index_problems;
    std::vector<std::uint8_t> found_at_own(base.size() + 1, 0);
    check_users_index(base, index, found_at_own, index_problems);
    check_user_names(base, index, found_at_own, found);
    found.insert(found.end(), index_problems.begin(), index_problems.end());
    if (aliasidx.is_open == 1) check_alias_index(static_cast<long>(base.size()), whole_table(aliasidx), found);

    WHOSON_DAT nodes_file;
    const std::string whoson_path = joined_path(SYSPATH, "MWORK\\WHOSON.DAT");
    if (file_exists(whoson_path.c_str()) != 0) {
        nodes_file.open_read_only(whoson_path.c_str());
        check_length(nodes_file, "WHOSON.DAT", found);
        std::vector<WHOSONDATA> nodes;
        if (nodes_file.is_open == 1 && read_whole(nodes_file, nodes)) check_whoson(nodes, found);
    }

    const bool failed = g_failures != failures_before;
    if (given.json) {
        std::string out = "{\"system_dir\": " + json_string(SYSPATH) + ", \"users\": " + std::to_string(base.size()) +
                          ", \"complete\": " + (failed ? "false" : "true") + ", \"problems\": [";
        for (std::size_t i = 0; i < found.size(); ++i) out += (i == 0 ? "\n  " : ",\n  ") + json_of(found[i]);
        say(out + (found.empty() ? "]}" : "\n]}"));
    } else {
        for (const problem& p : found) say(line_of(p));
        if (found.empty() && !failed) say("No problems found in " + std::to_string(base.size()) + " users.");
        else if (!found.empty()) say(std::to_string(found.size()) + (found.size() == 1 ? " problem" : " problems") + " found.");
    }
    if (failed) complain("the check could not read every file; it is incomplete");
    return found.empty() && !failed ? kAllWell : kProblems;
}
