// The lock check: whether record locks on the board's files exclude other
// processes where the board lives (a local disk, a file server's share).
#pragma once

#include <cstdint>

// Takes a lock on record 1 of MWORK\USERS.DAT under SYSPATH in this
// process, as a run takes it, and tests from a second process with its own
// open of the file that the record is refused there. Prints the file, the
// kind of lock the host takes, and the finding on standard output; then
// the other processes that have the board's files open, watched for a
// few seconds or until each has been seen holding a lock. Creates, writes
// and appends nothing. read_config() must have run. 0 when locks work on
// the file's file system and every holder took one; kHeldWithoutLocks when
// they work but a holder took none (a node whose DOS locks never reach the
// host); 1 when they are refused, are not enforced between processes, or
// cannot be tested (the file missing too).
inline constexpr std::int16_t kHeldWithoutLocks = 3;
std::int16_t check_locks();
