// A run with the system's highest rights over a board that belongs to an
// ordinary account does its work as that account: one rule for every
// program on the library (kx_grd10, kx_board). Messages start with the
// program's name (dos::program_name()).
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <string>

namespace kxboard {

// Holds the board's directories (SYSPATH and its MWORK) open, found once:
// every later open of a board file is made beneath them, following no
// link (dos::hold_directory). find_board_owner() and toolkit start-up call
// it; a missing directory is passed over.
void hold_board_directories();

// With SYSPATH set, before anything is opened: holds the board's
// directories and finds whose rights the run is to take, from the held
// directories. Where the process has the highest rights and the board's
// directories belong to several other accounts, to a user id with no
// account, or can be changed by another account or a group (a directory
// of the board or above it that is not root's or the owner's, or that a
// group or every account may write), prints why, naming the directory,
// its owner and its mode, and ends the program with status 1.
void find_board_owner();

// Whether the owner find_board_owner() found is one to become: the run is
// privileged and the board is another account's.
bool board_owner_to_become();

// For a library that must not change the identity of the process that
// uses it: false when this process may work on the board as it is (it is
// not privileged, or the board is root's and no one else can change it);
// true, with *why naming the directory and its owner, when it is
// privileged and the board is another account's, or is one it must refuse
// as find_board_owner() refuses it.
bool owner_refusal(std::string* why);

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
