// kx_board: checks a board's files, rebuilds its user name index, lists and
// exports its users and pages its nodes, beside the nodes that use them. Built on the
// library's public API alone.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kxboard/board/lock_waits.h>
#include <kxboard/board/owner.h>
#include "kx_board/commands.h"
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/version.h>

using namespace kxboard;

namespace {

#ifndef KX_VERSION
// Main pastes this between two string literals to form the --version line, so a value the build
// defines has to be a quoted literal as well.
#define KX_VERSION "0.0"
#endif

constexpr char kUsageLine[] =
    "usage: kx_board COMMAND SYSTEM_DIR [options]  (kx_board --help tells more)\n";

// The limits told here (flags 0 to 9, levels -32768 to 32767, users, node and seconds) are
// enforced separately by the parsers below, so a change to either has to be made in both.
constexpr char kHelpText[] =
    "usage: kx_board COMMAND SYSTEM_DIR [options] [--quiet]\n"
    "\n"
    "SYSTEM_DIR is the board's system directory, a Linux or a DOS path.\n"
    "\n"
    "commands:\n"
    "  check SYSTEM_DIR [--json]    report each problem of the user base, its name\n"
    "                               indexes and the who's-on file; reads only\n"
    "  rebuild-index SYSTEM_DIR [--dry-run]\n"
    "                               make USERS.IDX again from USERS.DAT, in place,\n"
    "                               keeping the old one as MWORK\\USERSIDX.BAK\n"
    "  users SYSTEM_DIR [--level N | --level N-M] [--csv [--raw] | --json]\n"
    "                               list the users: number, name, level, counter;\n"
    "                               levels from -32768 to 32767, such as -5 or -10-20\n"
    "  page SYSTEM_DIR NODE TEXT [--raw]\n"
    "                               put TEXT into that node's who's-on queue, in code\n"
    "                               page 437 (--raw: its bytes as they are)\n"
    "  take SYSTEM_DIR NODE         print and remove what that node's queue holds\n"
    "  export SYSTEM_DIR [--users LIST] [--output FILE]\n"
    "                               the users as JSON Lines: a line about the board,\n"
    "                               then a line a user with its number, name, level,\n"
    "                               counter, flags and every byte of its record in\n"
    "                               base64; LIST is numbers and ranges (1,5,10-20);\n"
    "                               FILE is made new, never written over; reads only\n"
    "  nodes SYSTEM_DIR [--watch SECONDS]\n"
    "                               list the processes that have the board's files\n"
    "                               open and whether they took locks while watched\n"
    "                               (3 seconds unless told); status 1 when one took none\n"
    "  set SYSTEM_DIR SELECTION... EDIT... [-n]\n"
    "                               change the users the selection takes, journalled\n"
    "                               in KX_BOARD.UND, reported in KX_BOARD.LOG; -n lists\n"
    "                               each with its level and flags before and after\n"
    "                               and changes nothing. SELECTION, all of them must\n"
    "                               hold, at least one: --level N | --level N-M,\n"
    "                               --flag K, --no-flag K (K from 0 to 9), --name GLOB\n"
    "                               (* ? [...], any case), --counter-below N,\n"
    "                               --counter-above N, --users LIST. EDIT, at least\n"
    "                               one: --to-level N | --add-level N (held to\n"
    "                               -32768..32767), --set-flag K, --clear-flag K\n"
    "  undo SYSTEM_DIR [--run N] [-n]\n"
    "                               undo the last set or restore (or run N): each\n"
    "                               record put back where it is as the run left it,\n"
    "                               one a node changed since left alone and named\n"
    "  restore SYSTEM_DIR FILE [--users LIST] [-n] [--other-board] [--force]\n"
    "                               write users back from an export, journalled as a\n"
    "                               set is; refuses another board's export unless\n"
    "                               --other-board, and leaves a user whose name has\n"
    "                               changed since unless --force\n"
    "\n"
    "--quiet: nothing on standard output or standard error unless something fails\n"
    "or a problem is found. kx_board --version tells the version.\n"
    "\n"
    "exit status: 0 all well; 1 problems found or a command failed; 2 usage error;\n"
    "3 the command could not read everything it had to (check: could not check);\n"
    "set, undo and restore: 128 + N stopped by signal N, 255 the report in\n"
    "KX_BOARD.LOG not written whole.\n"
    "Run as root, kx_board works as the owner of the board's directories.\n";

// A new value needs a row in kCommands to be reachable and a case in main's switch to run; without
// the case, status stays at the kProblems it starts from.
enum class command { check, rebuild_index, users, page, take, nodes, export_users, set, undo, restore };

struct command_name {
    const char* name;
    command which;
};
// Main compares argv[1] with these names exactly, case included, and quotes the name found in its
// messages about options and operands.
constexpr command_name kCommands[] = {{"check", command::check},
                                      {"rebuild-index", command::rebuild_index},
                                      {"users", command::users},
                                      {"page", command::page},
                                      {"take", command::take},
                                      {"nodes", command::nodes},
                                      {"export", command::export_users},
                                      {"set", command::set},
                                      {"undo", command::undo},
                                      {"restore", command::restore}};

// Callers rely on this not returning: after a call main goes on to dereference found, read argv[i
// + 1] or index operands with no further test.
[[noreturn]] void usage(const std::string& why) {
    complain(why);
    dos::print_error(kUsageLine);
    dos::exit(kUsageError);
}

// The six-digit cap comes before strtol, so the conversion cannot overflow. A sign, a blank or an
// empty text is refused, and so is 0000010, which has seven digits. A number outside low to high
// is still stored in value, so callers use value only after true.
bool whole_number(const std::string& text, long low, long high, long& value) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

// A level: a whole number from -32768 to 32767, a minus before it or not.
bool signed_level(const std::string& text, long& value) {
    // A lone minus leaves an empty rest, and --5 leaves -5, which still holds a non-digit;
    // whole_number refuses both.
    const bool negative = !text.empty() && text[0] == '-';
    // The two limits differ because a 16-bit signed level reaches one further below zero than
    // above it: -32768 is taken and 32768 is refused.
    if (!whole_number(negative ? text.substr(1) : text, 0, negative ? 32768 : 32767, value)) return false;
    if (negative) value = -value;
    return true;
}

constexpr char kLevelForm[] =
    "--level takes a level N or a range N-M, each from -32768 to 32767 (10, -5, 10-20, -10--5)";

// "N" or "N-M" (N at most M), levels of -32768 to 32767; the dash of a
// range is the first one after the first character. False, why said,
// when it is not.
bool level_range(const std::string& text, options& given, std::string& why) {
    // Set first, so that each early return below already carries the general message; the reversed
    // range alone puts its own in place of it.
    why = kLevelForm;
    // The search starts at the second character so that a leading minus stays with the first
    // number. For -10--5 the dash is at 3, giving -10 and -5; for -10-20 it gives -10 and 20; for
    // -5 there is none, and the text is a single level.
    const std::size_t dash = text.size() > 1 ? text.find('-', 1) : std::string::npos;
    long low = 0, high = 0;
    if (!signed_level(text.substr(0, dash), low)) return false;
    // A single level is a range of one, so 10 becomes 10 to 10 and whoever reads the options has
    // just one form to handle.
    high = low;
    if (dash != std::string::npos && !signed_level(text.substr(dash + 1), high)) return false;
    if (high < low) {
        why = "--level " + shown(text) + " runs from a higher level to a lower one; give the lower first (" +
              std::to_string(high) + "-" + std::to_string(low) + ")";
        return false;
    }
    // Written after the last check, so a refused text leaves the options as they were.
    given.level_given = true;
    given.level_low = static_cast<int>(low);
    given.level_high = static_cast<int>(high);
    return true;
}

// The most user records a user base under 2 GiB holds.
constexpr long kMostUsers = 2097151;

// The upper limit is spelled out in this text and has to be changed together with kMostUsers.
constexpr char kUsersForm[] =
    "--users takes user numbers and ranges of them, apart by commas, each from 1 to 2097151 (5, 1,5,10-20)";

// A user number: 1 to kMostUsers, in decimal digits alone.
bool user_number(const std::string& text, long& value) {
    // Seven digits are enough for kMostUsers and keep strtol far from overflow; the range test
    // afterwards refuses 0 and such numbers as 2097152.
    if (text.empty() || text.size() > 7 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= 1 && value <= kMostUsers;
}

// "1,5,10-20": numbers and ranges, each from 1 to kMostUsers, a range's
// first at most its last; kept in order with overlapping and touching ones
// joined. False, why said, when it is not.
bool user_list(const std::string& text, options& given, std::string& why) {
    why = kUsersForm;
    std::vector<options::number_range> ranges;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // An empty item, from an empty text, a doubled comma or one at the end, reaches
        // user_number as an empty string and makes the whole list fail.
        const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        // User numbers carry no sign, so the first dash is the range's wherever it stands; -5
        // splits into an empty first number and is refused.
        const std::size_t dash = item.find('-');
        long first = 0, last = 0;
        if (!user_number(item.substr(0, dash), first)) return false;
        last = first;
        if (dash != std::string::npos && !user_number(item.substr(dash + 1), last)) return false;
        if (last < first) {
            why = "--users: " + shown(item) + " runs from a higher number to a lower one; give the lower first (" +
                  std::to_string(last) + "-" + std::to_string(first) + ")";
            return false;
        }
        ranges.push_back({static_cast<std::int32_t>(first), static_cast<std::int32_t>(last)});
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    // Sorting by first alone is enough: ranges with the same first are joined below, and the
    // larger last is kept whichever of them comes first.
    std::sort(ranges.begin(), ranges.end(),
              [](const options::number_range& a, const options::number_range& b) { return a.first < b.first; });
    // The earlier list is dropped here, once the whole text has parsed, so a refused text leaves
    // it in place.
    given.users.clear();
    for (const options::number_range& r : ranges) {
        // The + 1 joins ranges that merely touch. 10-20,5,1,21-25 sorts to 1, 5, 10-20, 21-25 and
        // ends as 1, 5, 10-25; the max keeps 1-100,5-10 at 1-100. The export depends on this form:
        // chosen moves forward through the ranges without going back, and the last range's end
        // tells it when to stop scanning.
        if (!given.users.empty() && r.first <= given.users.back().last + 1)
            given.users.back().last = std::max(given.users.back().last, r.last);
        else
            given.users.push_back(r);
    }
    return true;
}

// A whole number from low to high, a minus before it or not.
bool signed_number(const std::string& text, long long low, long long high, long long& value) {
    // The minus is taken off before the digits are checked, so a plus sign, a second minus or a
    // lone minus fails the test below.
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    // Ten digits cover 2147483648, the largest magnitude a caller allows, and the greatest
    // ten-digit number still fits a long long, so an oversized value is refused by the range test
    // and not by overflow.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::strtoll(digits.c_str(), nullptr, 10);
    if (negative) value = -value;
    return value >= low && value <= high;
}

// A flag bit the board keeps: 0 to 9.
bool flag_number(const std::string& text, int& k) {
    // One character exactly, so 10 and 05 are both refused and k is left unset.
    if (text.size() != 1 || text[0] < '0' || text[0] > '9') return false;
    k = text[0] - '0';
    return true;
}

// A failure's message with the DOS path it names given as the host's
// path, each piece through as (shown for a screen, as it is for JSON).
std::string failure_line(const toolkit_error& error, std::string (*as)(const std::string&)) {
    const std::string message = error.message;
    const std::string path = error.path;
    std::string line = as(message);
    if (!path.empty()) {
        // Path and message are compared in capitals because their case may differ. Each byte is
        // changed in place, so an offset found in the capitals holds for the original message too.
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF.
        std::string upper_message = message, upper_path = path;
        for (char& c : upper_message) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (char& c : upper_path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // The first occurrence alone is replaced. When the path does not occur in the message, the
        // line stays the whole message passed through as.
        const std::size_t at = upper_message.find(upper_path);
        if (at != std::string::npos)
            line = as(message.substr(0, at)) + as(host_path(error.path)) + as(message.substr(at + path.size()));
    }
    if (error.reason[0] != '\0') line += std::string(" (") + error.reason + ")";
    return line;
}

// Stands in for shown where failure_line must leave the text untouched, as for g_last_failure.
std::string as_is(const std::string& text) { return text; }

// The toolkit's error handler, installed by main. The failure is kept as plain text in
// g_last_failure and told in its shown form; the count is what later turns a command's kAllWell
// into kProblems.
void count_failure(const toolkit_error& error) {
    ++g_failures;
    g_last_failure = failure_line(error, as_is);
    complain(failure_line(error, shown));
}

// A board file in a wait's line: the host's path, and the DOS name the
// board knows it by.
std::string dos_path_shown(const char* dos_path) { return path_and_dos_name(dos_path); }

}  // namespace

int main(int argc, char** argv) {
    // A board's files are regular files; anything else there is refused,
    // never waited on.
    dos::refuse_special_files();
    // This pass runs before the command and its options are looked at, so --help wins over a
    // mistake elsewhere on the line.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            dos::print(kHelpText);
            dos::exit(kAllWell);
        }
    }
    // Taken only as the sole argument; with more after it, --version is looked up as a command and
    // refused.
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        dos::print("kx_board " KX_VERSION "\n");
        dos::exit(kAllWell);
    }
    // From here on argv[1] and argv[2] are known to exist.
    if (argc < 3) usage(argc < 2 ? "no command given" : "no system directory given");
    const command_name* found = nullptr;
    for (const command_name& c : kCommands)
        if (std::strcmp(argv[1], c.name) == 0) found = &c;
    if (found == nullptr) usage("no command " + shown(argv[1]));

    options given;
    std::vector<std::string> operands;
    const command which = found->which;
    // These three take both -n and --dry-run; rebuild-index takes --dry-run alone, further down.
    const bool changes = which == command::set || which == command::undo || which == command::restore;
    bool users_given = false;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        // "--name VALUE" or "--name=VALUE".
        const auto is = [&arg](const char* name) {
            // The character after the name has to be the end or an equals sign, so --flag matches
            // --flag and --flag=3 but not --flags.
            const std::size_t size = std::strlen(name);
            return arg.compare(0, size, name) == 0 && (arg.size() == size || arg[size] == '=');
        };
        const auto value_of = [&](const char* name, const std::string& form) -> std::string {
            const std::size_t size = std::strlen(name);
            // Relies on is having matched already, so the character skipped is the equals sign:
            // --flag=3 gives 3, and --flag= gives an empty value for the option's own parser to
            // judge.
            if (arg.size() > size) return arg.substr(size + 1);
            if (i + 1 == argc) usage(form);
            // Moves the main loop's i past the value, so this may be called once per option. The
            // value is taken whatever it begins with, which lets --level -5 work.
            return argv[++i];
        };
        const auto flag_of = [&](const char* name) {
            const std::string form = std::string(name) + " takes a flag K, from 0 to 9";
            int k = 0;
            if (!flag_number(value_of(name, form), k)) usage(form);
            return flag_bit(k);
        };
        const auto once = [](bool given_before, const char* name) {
            if (given_before) usage(std::string(name) + " is given once");
        };
        // The options of set alone come first, each ending in continue. What matches none of them
        // falls through to the shared ones below, such as -n, --users and --quiet.
        if (which == command::set) {
            user_selection& who = given.who;
            user_edit& what = given.what;
            long long n = 0;
            if (is("--level")) {
                once(given.level_given, "--level");
                std::string why;
                if (!level_range(value_of("--level", kLevelForm), given, why)) usage(why);
                // level_range has already held both ends to 16-bit values, so the narrowing casts
                // below lose nothing.
                who.level_given = true;
                who.level_low = static_cast<std::int16_t>(given.level_low);
                who.level_high = static_cast<std::int16_t>(given.level_high);
                continue;
            }
            // Flag options may be repeated, unlike --level: their bits gather, so --flag 1 --flag
            // 4 asks for both.
            if (is("--flag")) { who.flags_set |= flag_of("--flag"); continue; }
            if (is("--no-flag")) { who.flags_clear |= flag_of("--no-flag"); continue; }
            if (is("--set-flag")) { what.set_flags |= flag_of("--set-flag"); continue; }
            if (is("--clear-flag")) { what.clear_flags |= flag_of("--clear-flag"); continue; }
            if (is("--name")) {
                once(!who.name.empty(), "--name");
                std::string why;
                if (!who.name.parse(value_of("--name", "--name takes a GLOB: * ? and [...] over the user's name"), why))
                    usage(why);
                continue;
            }
            // One body serves both counter options; below picks the name, the given mark and the
            // field to fill.
            for (const bool below : {true, false}) {
                const char* name = below ? "--counter-below" : "--counter-above";
                if (!is(name)) continue;
                once(below ? who.counter_below_given : who.counter_above_given, name);
                const std::string form = std::string(name) + " takes a number N from -2147483648 to 2147483647";
                if (!signed_number(value_of(name, form), INT32_MIN, INT32_MAX, n)) usage(form);
                (below ? who.counter_below_given : who.counter_above_given) = true;
                (below ? who.counter_below : who.counter_above) = static_cast<std::int32_t>(n);
                break;
            }
            // The break above leaves the inner loop alone, so the name is tested again to go on to
            // the next argument. arg is a copy made before value_of moved i, so it still holds the
            // option's name.
            if (is("--counter-below") || is("--counter-above")) continue;
            if (is("--to-level")) {
                once(what.to_level_given, "--to-level");
                const char* form = "--to-level takes a level N from -32768 to 32767";
                if (!signed_number(value_of("--to-level", form), INT16_MIN, INT16_MAX, n)) usage(form);
                what.to_level_given = true;
                what.to_level = static_cast<std::int16_t>(n);
                continue;
            }
            if (is("--add-level")) {
                once(what.add_level_given, "--add-level");
                const char* form = "--add-level takes a number N from -65535 to 65535 (-5 lowers each level by 5)";
                // 65535 is the distance from -32768 to 32767, enough to carry a level from one end
                // to the other; it does not fit 16 bits, hence the 32-bit field.
                if (!signed_number(value_of("--add-level", form), -65535, 65535, n)) usage(form);
                what.add_level_given = true;
                what.add_level = static_cast<std::int32_t>(n);
                continue;
            }
        }
        if (changes && (arg == "-n" || arg == "--dry-run")) {
            given.dry_run = true;
            continue;
        }
        if (which == command::undo && is("--run")) {
            // Zero can stand for no run given because the lowest number accepted below is 1.
            once(given.run != 0, "--run");
            const char* form = "--run takes N, the number of a run in the journal, from 1";
            long long n = 0;
            if (!signed_number(value_of("--run", form), 1, 2147483647, n)) usage(form);
            given.run = static_cast<long>(n);
            continue;
        }
        if (which == command::restore && arg == "--other-board") {
            given.other_board = true;
            continue;
        }
        if (which == command::restore && arg == "--force") {
            given.force = true;
            continue;
        }
        // Parsed into given.users for both commands; for set the list is copied into the selection
        // once all arguments are read.
        if ((which == command::set || which == command::restore) && is("--users")) {
            if (users_given) usage("--users is given once; name every user in its LIST");
            users_given = true;
            std::string why;
            if (!user_list(value_of("--users", kUsersForm), given, why)) usage(why);
            continue;
        }
        const bool takes_json = found->which == command::check || found->which == command::users;
        if (arg == "--json" && takes_json) given.json = true;
        else if (arg == "--csv" && found->which == command::users) given.csv = true;
        else if (arg == "--dry-run" && found->which == command::rebuild_index) given.dry_run = true;
        else if (arg == "--quiet") given.quiet = true;
        else if (arg == "--raw" && (found->which == command::users || found->which == command::page)) given.raw = true;
        else if ((arg == "--level" || arg.rfind("--level=", 0) == 0) && found->which == command::users) {
            // Joined means --level=N. Its value starts at character 8, past the equals sign; the
            // separate form takes the next argument and steps over it once it has parsed.
            const bool joined = arg != "--level";
            if (!joined && i + 1 == argc) usage(kLevelForm);
            std::string why;
            if (!level_range(joined ? arg.substr(8) : std::string(argv[i + 1]), given, why)) usage(why);
            if (!joined) ++i;
        } else if ((arg == "--users" || arg.rfind("--users=", 0) == 0) && found->which == command::export_users) {
            const bool joined = arg != "--users";
            if (!joined && i + 1 == argc) usage(kUsersForm);
            // A non-empty list serves as the mark that --users was given, since user_list leaves
            // at least one range whenever it succeeds.
            if (!given.users.empty()) usage("--users is given once; name every user in its LIST");
            std::string why;
            if (!user_list(joined ? arg.substr(8) : std::string(argv[i + 1]), given, why)) usage(why);
            if (!joined) ++i;
        } else if ((arg == "--output" || arg.rfind("--output=", 0) == 0) && found->which == command::export_users) {
            const bool joined = arg != "--output";
            if (!given.output.empty()) usage("--output is given once");
            if (!joined && i + 1 == argc) usage("--output takes FILE, the new file to write the export to");
            given.output = joined ? arg.substr(9) : std::string(argv[i + 1]);
            // An empty name is refused because export_users reads an empty output as standard
            // output.
            if (given.output.empty()) usage("--output takes FILE, the new file to write the export to");
            if (!joined) ++i;
        } else if (arg == "--watch" && found->which == command::nodes) {
            long seconds = 0;
            // The value has to be an argument of its own; --watch=5 does not match this branch and
            // ends as an unknown option. Zero seconds is accepted.
            if (i + 1 == argc || !whole_number(argv[i + 1], 0, 3600, seconds)) usage("--watch takes SECONDS, from 0 to 3600");
            given.watch_seconds = static_cast<unsigned>(seconds);
            ++i;
        } else if (arg.size() > 1 && arg[0] == '-' && operands.empty()) {
            // Applies until the first operand is met. After NODE, an argument with a dash that
            // matches no option is an operand, so page can take a TEXT such as -hello. A lone dash
            // is an operand anywhere.
            usage("no option " + shown(arg) + " for " + found->name);
        } else {
            operands.push_back(arg);
        }
    }
    // Checked after the loop, since the options may come in either order.
    if (given.csv && given.json) usage("--csv or --json, not both");
    if (given.raw && found->which == command::users && !given.csv) usage("--raw goes with --csv");
    const bool on_node = found->which == command::page || found->which == command::take;
    // Two for page, one for take and restore, none for the rest. The count has to match exactly,
    // which is what makes operands[0] and operands[1] valid below.
    const std::size_t wanted =
        found->which == command::page ? 2 : found->which == command::take || found->which == command::restore ? 1 : 0;
    if (operands.size() != wanted)
        usage(std::string(found->name) + (found->which == command::page      ? " takes NODE and TEXT"
                                          : found->which == command::take    ? " takes NODE"
                                          : found->which == command::restore ? " takes FILE, an export of the board"
                                                                             : " takes no operand after SYSTEM_DIR"));
    if (which == command::restore) given.file = operands[0];
    if (which == command::set) {
        // Copied before the test that follows, so that takes_everyone judges a selection that
        // includes the --users list.
        given.who.users = given.users;
        // A set changes users a sysop chose: one that names no criterion
        // would change every user, so it is asked for in so many words.
        if (given.who.takes_everyone())
            usage("set takes at least one selection (--level, --flag, --no-flag, --name, --counter-below, "
                  "--counter-above, --users); for every user give --level -32768-32767");
        if (!given.what.given()) usage("set takes at least one edit (--to-level, --add-level, --set-flag, --clear-flag)");
        if (!given.who.contradiction().empty()) usage(given.who.contradiction());
        if (!given.what.contradiction().empty()) usage(given.what.contradiction());
    }
    if (on_node) {
        long node = 0;
        // The upper limit is the largest 16-bit signed value, so the cast below keeps the number
        // as typed.
        if (!whole_number(operands[0], 1, 32767, node)) usage("NODE is a node number, 1 to 32767");
        given.node = static_cast<std::int16_t>(node);
        if (found->which == command::page) given.text = operands[1];
    }
    // The last check that can end in a usage error; the calls below that work on the board come
    // after it.
    if (!set_syspath(argv[2])) usage("the system directory is longer than 80 characters");

    // Every failure is told on standard error and counted; the command
    // goes on where it can and ends with status 1.
    set_error_handler(count_failure);
    // dos_path_shown is handed over to name a file in a wait's line by the host's path and its DOS
    // name together.
    tell_lock_waits_on_stderr(dos_path_shown, flush_out);
    // Has to follow the call above, so that the two wait hooks end up null. The error handler is
    // left in place: failures are still told and counted under --quiet.
    if (given.quiet) {
        tell_owner_switch_to(nullptr);
        lock_wait_started = lock_wait_ended = nullptr;
    }
    // Runs once the handler is set, so a failure reported to it from here on is counted.
    find_board_owner();
    finish_stopped_rebuild();
    int status = kProblems;
    switch (found->which) {
    case command::check: status = check_board(given); break;
    case command::rebuild_index: status = rebuild_index(given); break;
    case command::users: status = list_users(given); break;
    case command::page: status = page_node(given); break;
    case command::take: status = take_from_node(given); break;
    case command::nodes: status = board_nodes(given); break;
    case command::export_users: status = export_users(given); break;
    case command::set: status = set_users(given); break;
    case command::undo: status = undo_set(given); break;
    case command::restore: status = restore_users(given); break;
    }
    // A failure counted before the command began matters here too: export_users compares against
    // the count at its own start and may return kAllWell, which this turns into kProblems. Other
    // statuses are kept.
    if (status == kAllWell && g_failures != 0) status = kProblems;
    // Has to come before out_failed is asked, or a failure in writing the last buffered output
    // would go unnoticed.
    flush_out();
    // Output that did not reach standard output is a failure of its own (the
    // export says so itself): a check whose report was lost could not tell
    // what it found, any other command did not do what it was asked.
    if (out_failed() && found->which != command::export_users) {
        complain("could not write to standard output: " + out_failure() + "; the output is incomplete");
        // Statuses 0 and 1 alone are replaced; a 3, or the 128 + N of a command stopped by a
        // signal, says more and is kept. A check that found problems thus ends with 3 when its
        // report was lost.
        if (status == kAllWell || status == kProblems)
            status = found->which == command::check ? kIncomplete : kProblems;
    }
    dos::exit(status);
}
