// kx_grd10 --undo: the last run of the undo journal that has not been
// undone is reverted, record by record, where the record is still as that
// run left it.
#pragma once

#include <cstdint>

// Reverts the run: each of its records, under that record's lock, gets
// back its level and the bytes the run's write preparation rewrote, when
// its name is the journal's, its level the run's new level and those bytes
// as the preparation left them. A record already as it was before the run
// is passed over; any other is left alone and listed. The rows go to the
// log as a run's do, and the run is marked undone in the journal once
// every record was seen. With dry, lists the same and writes nothing.
// The exit status: 0, 1 (with a message), 128 plus the signal when asked
// to stop, 255 when the log could not be written whole.
std::int16_t undo_last_run(bool dry);
