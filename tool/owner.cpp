/*
 * Asks the platform layer which account should do the work on the system directory and its MWORK,
 * then switches to it. A negative answer or a failed switch ends the program; zero leaves the
 * process as it is.
 */
#include "tool/owner.h"

#include <string>

#include "board/hostfiles.h"
#include "platform/dos.h"
#include "toolkit/share.h"

namespace {

[[noreturn]] void refuse(const std::string& line, const char* why) {
    dos::print((line + "\n").c_str());
    dos::print_error((std::string(dos::program_name()) + ": " + why + "\n").c_str());
    dos::exit(1);
}

}  // namespace

void work_as_board_owner() {
    const std::string system_dir = SYSPATH;
    const std::string work_dir = joined_path(SYSPATH, "MWORK");
    // These pointers borrow from the two strings above, which must stay named variables to outlive
    // the call.
    const char* dirs[] = {system_dir.c_str(), work_dir.c_str()};
    dos::Account owner;
    char why[1024] = {};
    const int found = dos::owner_to_become(dirs, 2, &owner, why, sizeof why);
    if (found < 0) refuse("The board's directories belong to several accounts; nothing was done.", why);
    if (found == 0) return;
    const std::string uid = "uid " + std::to_string(owner.uid);
    // An account without a name is shown by its number alone, as "uid 1000".
    const std::string who = owner.name[0] != '\0' ? "user " + std::string(owner.name) + " (" + uid + ")" : uid;
    if (dos::become(owner, why, sizeof why) != 0)
        refuse("Can't work as " + who + ", the owner of " + owner.directory + "; nothing was done.", why);
    dos::print_error((std::string(dos::program_name()) + ": working as " + who + ", the owner of " +
                      owner.directory + "\n")
                         .c_str());
}
