// The lock check: whether record locks on the board's files exclude other
// processes where the board lives (a local disk, a file server's share).
#pragma once

#include <cstdint>

// Takes a lock on record 1 of MWORK\USERS.DAT under SYSPATH in this
// process, as a run takes it, and tests from a second process with its own
// open of the file that the record is refused there. Prints the file, the
// kind of lock the host takes, and the finding on standard output; creates,
// writes and appends nothing. read_config() must have run. 0 when locks
// work on the file's file system; 1 when they are refused, are not
// enforced between processes, or cannot be tested (the file missing too).
std::int16_t check_locks();
