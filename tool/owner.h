// A run with the system's highest rights over a board that belongs to an
// ordinary account does its work as that account.
#pragma once

// Before the first board file is opened, with SYSPATH set: where the
// process has the highest rights and the board's directories belong to one
// other account, takes that account's user, group and groups for good and
// says so on standard error ("kx_grd10: working as user bbs (uid 1000), the
// owner of /srv/bbs"). Where they belong to several accounts, or the switch
// fails, prints why and ends the program with status 1, nothing opened.
void work_as_board_owner();
