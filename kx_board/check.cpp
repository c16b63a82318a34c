// check: every problem of the user base, its name indexes and the who's-on
// file that a node would trip over, read under shared locks only.
#include <cstdio>
#include <unordered_map>

#include <kxboard/board/owner.h>
#include "kx_board/commands.h"
#include <kxboard/platform/dos.h>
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

// The key two names share when a search takes them for one.
std::string folded(const std::string& name) { return upper_cased(name); }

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

// The slots a search passes on the way from an entry's home to the entry:
// gap[s - 1] is how far back from slot s the nearest free slot lies
// (kIndexSlots + 1 when there is none).
std::vector<std::int32_t> gaps_of(const std::vector<USERSINDEX>& table) {
    std::vector<std::int32_t> gap(kIndexSlots, kIndexSlots + 1);
    std::int32_t last_free = 0;
    for (std::int32_t pass = 0; pass < 2; ++pass)
        for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
            if (last_free != 0) gap[s - 1] = std::min(gap[s - 1], (s - last_free + kIndexSlots) % kIndexSlots);
            if (table[s - 1].name[0] == '\0') last_free = s;
        }
    for (std::int32_t& g : gap)
        if (g == 0) g = kIndexSlots;  // the only free slot is the slot itself
    return gap;
}

void check_users_index(const std::vector<USERSDATA>& base, const std::vector<USERSINDEX>& table,
                       const std::vector<std::int32_t>& gap, std::vector<problem>& found) {
    const long count = static_cast<long>(base.size());
    for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
        const USERSINDEX& entry = table[s - 1];
        if (entry.name[0] == '\0') continue;
        const std::string name = field_text(entry.name, sizeof entry.name);
        const long number = entry.number.get();
        if (number < 1 || number > count) {
            found.push_back({"past_user_base", "USERS.IDX", "slot", s, name,
                             "user " + std::to_string(number) + " lies past the user base of " +
                                 std::to_string(count)});
            continue;
        }
        const std::string holds = field_text(base[number - 1].user_name, sizeof base[0].user_name);
        if (folded(holds) != folded(name))
            found.push_back({"wrong_record", "USERS.IDX", "slot", s, name,
                             "user " + std::to_string(number) + " holds " + quoted(holds)});
        const std::int32_t home = name_hash(name.c_str()) + 1;
        const std::int32_t steps = (s - home + kIndexSlots) % kIndexSlots;
        if (gap[s - 1] <= steps) {
            const std::int32_t hole = (s - 1 - gap[s - 1] + kIndexSlots) % kIndexSlots + 1;
            found.push_back({"unreachable", "USERS.IDX", "slot", s, name,
                             "no search reaches it: it lies behind the free slot " + std::to_string(hole) +
                                 " of its run, which starts at slot " + std::to_string(home)});
        }
    }
}

// What a search of the table finds for each name, as find() searches the
// file: the entry of that name nearest its home slot that no free slot
// keeps from it. One pass over the table, however long its runs are.
std::unordered_map<std::string, std::int32_t> searches_of(const std::vector<USERSINDEX>& table,
                                                          const std::vector<std::int32_t>& gap) {
    std::unordered_map<std::string, std::int32_t> found;  // folded name -> slot
    std::unordered_map<std::string, std::int32_t> steps_to;
    found.reserve(kIndexSlots);
    steps_to.reserve(kIndexSlots);
    for (std::int32_t s = 1; s <= kIndexSlots; ++s) {
        const USERSINDEX& entry = table[s - 1];
        if (entry.name[0] == '\0') continue;
        const std::string name = field_text(entry.name, sizeof entry.name);
        const std::int32_t steps = (s - (name_hash(name.c_str()) + 1) + kIndexSlots) % kIndexSlots;
        if (gap[s - 1] <= steps) continue;  // behind a free slot
        const std::string key = folded(name);
        const auto [at, added] = steps_to.emplace(key, steps);
        if (added || steps < at->second) {
            at->second = steps;
            found[key] = s;
        }
    }
    return found;
}

void check_user_names(const std::vector<USERSDATA>& base, const std::vector<USERSINDEX>& table,
                      const std::vector<std::int32_t>& gap, std::vector<problem>& found) {
    const std::unordered_map<std::string, std::int32_t> search = searches_of(table, gap);
    std::unordered_map<std::string, long> first_of;
    first_of.reserve(base.size());
    for (std::size_t i = 0; i < base.size(); ++i) {
        const long n = static_cast<long>(i) + 1;
        const std::string name = field_text(base[i].user_name, sizeof base[i].user_name);
        if (name.empty()) continue;  // a record not in use
        const std::string key = folded(name);
        const auto [first, unique] = first_of.emplace(key, n);
        if (!unique) {
            found.push_back({"duplicate_name", "USERS.DAT", "user", n, name,
                             "the name of user " + std::to_string(first->second) + " as well"});
            continue;
        }
        if (name.size() > kMaxIndexName) {
            found.push_back({"name_too_long", "USERS.DAT", "user", n, name,
                             "longer than USERS.IDX holds (" + std::to_string(kMaxIndexName) + " characters)"});
            continue;
        }
        const auto hit = search.find(key);
        const std::int32_t s = hit == search.end() ? 0 : hit->second;
        if (s == 0) {
            found.push_back({"not_found", "USERS.DAT", "user", n, name, "USERS.IDX does not find the name"});
        } else if (table[s - 1].number.get() != n) {
            found.push_back({"found_elsewhere", "USERS.DAT", "user", n, name,
                             "USERS.IDX finds the name at user " + std::to_string(table[s - 1].number.get()) +
                                 " (slot " + std::to_string(s) + ")"});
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

    std::vector<USERSDATA> base;
    if (users.is_open == 1) static_cast<void>(read_whole(users, base));
    const std::vector<USERSINDEX> table = whole_table(usersidx);
    const std::vector<std::int32_t> gap = gaps_of(table);
    check_user_names(base, table, gap, found);
    check_users_index(base, table, gap, found);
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
