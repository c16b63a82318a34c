// The dry run: what a level change would do, with nothing written.
#pragma once

#include <cstdint>

// Lists on standard output every user at old_level, with the record
// number, the name and both levels, and how many there are. read_config()
// must have run. Board files are only tested for existence or opened for
// reading, with full sharing, and every record is read under a region
// lock on its bytes as a run would read it; nothing is created, written
// or appended, KX_GRD10.LOG included. A file that a run would create
// empty is named; where a run would stop (a missing directory, SYSDAT1
// record 1 not readable, a record that cannot be read) the dry run prints
// the run's message on a line of its own and gives 1. Otherwise 0.
std::int16_t dry_run();
