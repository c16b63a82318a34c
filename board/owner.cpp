#include <kxboard/board/owner.h>

#include <string>

#include <kxboard/board/hostfiles.h>
#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/paths.h>
#include <kxboard/toolkit/share.h>

namespace kxboard {

namespace {

enum class Owner { not_found, none, found };
Owner g_owner = Owner::not_found;
dos::Account g_account;

void say_on_stderr(const char* line) {
    dos::print_error((std::string(dos::program_name()) + ": " + line + "\n").c_str());
}
owner_switch_teller g_teller = say_on_stderr;

[[noreturn]] void refuse(const std::string& line, const char* why) {
    dos::print((line + "\n").c_str());
    dos::print_error((std::string(dos::program_name()) + ": " + why + "\n").c_str());
    dos::exit(1);
}

}  // namespace

void find_board_owner() {
    const std::string system_dir = SYSPATH;
    const std::string work_dir = joined_path(SYSPATH, "MWORK");
    const char* dirs[] = {system_dir.c_str(), work_dir.c_str()};
    char why[1024] = {};
    const int found = dos::owner_to_become(dirs, 2, &g_account, why, sizeof why);
    if (found < 0) refuse("The board's directories belong to several accounts; nothing was done.", why);
    g_owner = found == 1 ? Owner::found : Owner::none;
}

void work_as_board_owner() {
    if (g_owner == Owner::not_found) find_board_owner();
    if (g_owner != Owner::found) return;
    const std::string uid = "uid " + std::to_string(g_account.uid);
    const std::string who =
        g_account.name[0] != '\0' ? "user " + std::string(g_account.name) + " (" + uid + ")" : uid;
    char why[1024] = {};
    if (dos::become(g_account, why, sizeof why) != 0)
        refuse("Can't work as " + who + ", the owner of " + g_account.directory + "; nothing was done.", why);
    g_owner = Owner::none;  // done
    const std::string line = "working as " + who + ", the owner of " + g_account.directory;
    if (g_teller != nullptr) g_teller(line.c_str());
}

void tell_owner_switch_to(owner_switch_teller teller) { g_teller = teller; }

}  // namespace kxboard
