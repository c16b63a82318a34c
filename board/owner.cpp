#include <kxboard/board/owner.h>

#include <string>

#include <kxboard/board/hostfiles.h>
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>
#include <kxboard/toolkit/shown.h>

namespace kxboard {

namespace {

// not_found means that no search has been made yet, not that one came up empty; that is none.
enum class Owner { not_found, none, found };
Owner g_owner = Owner::not_found;
dos::Account g_account;

void say_on_stderr(const char* line) {
    dos::print_error((std::string(dos::program_name()) + ": " + line + "\n").c_str());
}
owner_switch_teller g_teller = say_on_stderr;

[[noreturn]] void refuse(const std::string& line, const char* why) {
    // The paths come from the configuration or the disk: shown escaped.
    dos::print((line + "\n").c_str());
    dos::print_error((std::string(dos::program_name()) + ": " + host_text(why) + "\n").c_str());
    dos::exit(1);
}

// What a refusal of dos::owner_to_become() says on standard output.
const char* refusal_line(int found) {
    switch (found) {
    case -1: return "The board's directories belong to several accounts; nothing was done.";
    case -2: return "The board's directories belong to a user id with no account; nothing was done.";
    default: return "The board's directories can be changed by others than its owner; nothing was done.";
    }
}

}  // namespace

void hold_board_directories() {
    // A missing one is passed over: the open of a file in it tells.
    dos::hold_directory(SYSPATH);
    dos::hold_directory(joined_path(SYSPATH, "MWORK").c_str());
    dos::clear_error();
}

void find_board_owner() {
    hold_board_directories();
    const std::string system_dir = SYSPATH;
    const std::string work_dir = joined_path(SYSPATH, "MWORK");
    const char* dirs[] = {system_dir.c_str(), work_dir.c_str()};
    char why[1024] = {};
    g_account = dos::Account{};
    const int found = dos::owner_to_become(dirs, 2, &g_account, why, sizeof why);
    if (found < 0) refuse(refusal_line(found), why);
    g_owner = found == 1 ? Owner::found : Owner::none;
}

bool owner_refusal(std::string* why) {
    hold_board_directories();
    const std::string system_dir = SYSPATH;
    const std::string work_dir = joined_path(SYSPATH, "MWORK");
    const char* dirs[] = {system_dir.c_str(), work_dir.c_str()};
    char reason[1024] = {};
    dos::Account account;
    const int found = dos::owner_to_become(dirs, 2, &account, reason, sizeof reason);
    if (found == 0) return false;
    if (found == 1) {
        const std::string uid = "uid " + std::to_string(account.uid);
        *why = std::string(account.directory) + " belongs to " +
               (account.name[0] != '\0' ? std::string(account.name) + " (" + uid + ")" : uid) +
               ", not to root: run this as that account (sudo -u " + account.name + "), not as root";
    } else {
        *why = reason;
    }
    return true;
}

void work_as_board_owner() {
    if (g_owner == Owner::not_found) find_board_owner();
    if (g_owner != Owner::found) return;
    const std::string uid = "uid " + std::to_string(g_account.uid);
    const std::string who =
        g_account.name[0] != '\0' ? "user " + std::string(g_account.name) + " (" + uid + ")" : uid;
    char why[1024] = {};
    if (dos::become(g_account, why, sizeof why) != 0)
        refuse("Can't work as " + who + ", the owner of " + host_text(g_account.directory) + "; nothing was done.", why);
    g_owner = Owner::none;  // done
    const std::string line = "working as " + who + ", the owner of " + host_text(g_account.directory);
    if (g_teller != nullptr) g_teller(line.c_str());
}

bool board_owner_to_become() { return g_owner == Owner::found; }

void tell_owner_switch_to(owner_switch_teller teller) { g_teller = teller; }

}  // namespace kxboard
