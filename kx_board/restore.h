// What restore reads from an export and what it judges a record by.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <kxboard/records/users.h>

struct export_user {
    std::int32_t number = 0;
    kxboard::USERSDATA record;
};

// An export's board line and its users, in number order.
struct export_contents {
    std::string board_path;  // the JSON texts of the board's path and name, quotes and all
    std::string board_name;
    std::vector<export_user> users;
};

// The export at path (a host path), read whole; false, why said, when it
// cannot be read or is no export of kx_board's (a user twice, a record not
// whole).
bool read_export(const std::string& path, export_contents& contents, std::string& why);

// This board's path and name as an export's first line has them.
std::string board_path_json();
std::string board_name_json();

// Whether two records hold the same name, up to the NUL.
bool same_name(const kxboard::USERSDATA& a, const kxboard::USERSDATA& b);

// The users to write back, and how each record is judged: record n is
// restored when the export has it, it is not as the export has it (nor as
// the write preparation would make the export's), and it has the
// export's name (or force).
struct restore_plan {
    std::vector<export_user> users;  // in number order
    bool force = false;
    // The numbers a record of which was passed over for its name, as the
    // judging found them (under the record's lock or not).
    mutable std::set<std::int32_t> renamed;

    const export_user* find(std::int32_t n) const;
    bool selects(std::int32_t n, const kxboard::USERSDATA& now) const;
};
