// A run with the system's highest rights over a board that belongs to an
// ordinary account does its work as that account: one rule for every
// program on the library (kx_grd10, kx_board). Messages start with the
// program's name (dos::program_name()).
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

namespace kxboard {

// With SYSPATH set, before anything is opened: whose rights the run is to
// take. Where the process has the highest rights and the board's
// directories belong to several other accounts, prints why (naming them)
// and ends the program with status 1.
void find_board_owner();

// Before the first board file is opened (after find_board_owner(), which
// it calls when nothing has): where there is an owner to become, takes
// that account's user, group and groups for good and says so on standard
// error ("kx_board: working as user bbs (uid 1000), the owner of
// /srv/bbs"). Where the switch fails, prints why and ends the program with
// status 1.
void work_as_board_owner();

// Where work_as_board_owner() says the switch: the line, without the
// program's name and line end ("working as user bbs (uid 1000), the owner
// of /srv/bbs"). Standard error until this is called; nullptr says it
// nowhere (a quiet run from cron).
using owner_switch_teller = void (*)(const char* line);
void tell_owner_switch_to(owner_switch_teller teller);

}  // namespace kxboard
