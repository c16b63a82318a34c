// kx_board: checks a board's files, rebuilds its user name index, lists its
// users and pages its nodes, beside the nodes that use them. Built on the
// library's public API alone.
#include <cstdlib>
#include <cstring>
#include <string>

#include <kxboard/board/owner.h>
#include "kx_board/commands.h"
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/version.h>

using namespace kxboard;

namespace {

constexpr char kUsageLine[] =
    "usage: kx_board COMMAND SYSTEM_DIR [options]  (kx_board --help tells more)\n";

constexpr char kHelpText[] =
    "usage: kx_board COMMAND SYSTEM_DIR [options]\n"
    "\n"
    "SYSTEM_DIR is the board's system directory, a Linux or a DOS path.\n"
    "\n"
    "commands:\n"
    "  check SYSTEM_DIR [--json]    report each problem of the user base, its name\n"
    "                               indexes and the who's-on file; reads only\n"
    "  rebuild-index SYSTEM_DIR [--dry-run]\n"
    "                               make USERS.IDX again from USERS.DAT, in place,\n"
    "                               keeping the old one as MWORK\\USERSIDX.BAK\n"
    "  users SYSTEM_DIR [--level N | --level N-M] [--csv | --json]\n"
    "                               list the users: number, name, level, counter\n"
    "  page SYSTEM_DIR NODE TEXT    put TEXT into that node's who's-on queue\n"
    "  take SYSTEM_DIR NODE         print and remove what that node's queue holds\n"
    "\n"
    "exit status: 0 all well; 1 problems found or a command failed; 2 usage error.\n"
    "Run as root, kx_board works as the owner of the board's directories.\n";

enum class command { check, rebuild_index, users, page, take };

struct command_name {
    const char* name;
    command which;
};
constexpr command_name kCommands[] = {{"check", command::check},
                                      {"rebuild-index", command::rebuild_index},
                                      {"users", command::users},
                                      {"page", command::page},
                                      {"take", command::take}};

[[noreturn]] void usage(const std::string& why) {
    complain(why);
    dos::print_error(kUsageLine);
    dos::exit(kUsageError);
}

bool whole_number(const std::string& text, long low, long high, long& value) {
    if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

// "N" or "N-M", levels of -32768 to 32767 given as 0 to 32767.
bool level_range(const std::string& text, options& given) {
    const std::size_t dash = text.find('-');
    long low = 0, high = 0;
    if (!whole_number(text.substr(0, dash), 0, 32767, low)) return false;
    high = low;
    if (dash != std::string::npos && !whole_number(text.substr(dash + 1), low, 32767, high)) return false;
    given.level_given = true;
    given.level_low = static_cast<int>(low);
    given.level_high = static_cast<int>(high);
    return true;
}

void count_failure(const toolkit_error& error) {
    ++g_failures;
    std::string line = shown(error.message);
    if (error.reason[0] != '\0') line += std::string(" (") + error.reason + ")";
    complain(line);
}

// A wait for another process's lock is told on standard error once, when
// it starts, so that a sysop (or a script) sees why a command pauses.
void tell_lock_wait(dos::Stream* stream, std::uint32_t offset, std::uint32_t length) {
    const char* path = "a board file";
    if (stream == nullptr) path = "a board file";
    else if (stream == users.stream) path = users.path;
    else if (stream == usersidx.stream) path = usersidx.path;
    else if (stream == aliasidx.stream) path = aliasidx.path;
    else if (stream == whoson.stream) path = whoson.path;
    complain("waiting: bytes " + std::to_string(offset) + " to " + std::to_string(offset + length - 1) + " of " +
             shown(path) + " are locked by another process");
}

}  // namespace

int main(int argc, char** argv) {
    // A board's files are regular files; anything else there is refused,
    // never waited on.
    dos::refuse_special_files();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            dos::print(kHelpText);
            dos::exit(kAllWell);
        }
    }
    if (argc < 3) usage(argc < 2 ? "no command given" : "no system directory given");
    const command_name* found = nullptr;
    for (const command_name& c : kCommands)
        if (std::strcmp(argv[1], c.name) == 0) found = &c;
    if (found == nullptr) usage("no command " + shown(argv[1]));

    options given;
    std::vector<std::string> operands;
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool takes_json = found->which == command::check || found->which == command::users;
        if (arg == "--json" && takes_json) given.json = true;
        else if (arg == "--csv" && found->which == command::users) given.csv = true;
        else if (arg == "--dry-run" && found->which == command::rebuild_index) given.dry_run = true;
        else if (arg == "--level" && found->which == command::users) {
            if (i + 1 == argc || !level_range(argv[i + 1], given)) usage("--level takes N or N-M, from 0 to 32767");
            ++i;
        } else if (arg.size() > 1 && arg[0] == '-' && operands.empty()) {
            usage("no option " + shown(arg) + " for " + found->name);
        } else {
            operands.push_back(arg);
        }
    }
    if (given.csv && given.json) usage("--csv or --json, not both");
    const bool on_node = found->which == command::page || found->which == command::take;
    const std::size_t wanted = found->which == command::page ? 2 : found->which == command::take ? 1 : 0;
    if (operands.size() != wanted)
        usage(std::string(found->name) + (found->which == command::page   ? " takes NODE and TEXT"
                                          : found->which == command::take ? " takes NODE"
                                                                          : " takes no operand after SYSTEM_DIR"));
    if (on_node) {
        long node = 0;
        if (!whole_number(operands[0], 1, 32767, node)) usage("NODE is a node number, 1 to 32767");
        given.node = static_cast<std::int16_t>(node);
        if (found->which == command::page) given.text = operands[1];
    }
    if (!set_syspath(argv[2])) usage("the system directory is longer than 80 characters");

    // Every failure is told on standard error and counted; the command
    // goes on where it can and ends with status 1.
    set_error_handler(count_failure);
    lock_wait_started = tell_lock_wait;
    find_board_owner();
    finish_stopped_rebuild();
    int status = kProblems;
    switch (found->which) {
    case command::check: status = check_board(given); break;
    case command::rebuild_index: status = rebuild_index(given); break;
    case command::users: status = list_users(given); break;
    case command::page: status = page_node(given); break;
    case command::take: status = take_from_node(given); break;
    }
    if (status == kAllWell && g_failures != 0) status = kProblems;
    dos::exit(status);
}
