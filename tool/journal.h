// KX_GRD10.UND, the undo journal beside the log: the change engine's
// journal (<kxboard/board/change_journal.h>) in kx_grd10's run directory.
// Its grammar is in docs/level-change.md.
#pragma once

#include <kxboard/board/change_journal.h>

using namespace kxboard;

inline constexpr const char* kJournalName = "KX_GRD10.UND";

// Opens the journal for appending (created when missing), holds it for the
// run and takes the next run number (open_change_journal). Prints why and
// ends the program with status 1 when it cannot, before any record is
// changed, with no log left behind but for one another run may be writing.
void open_journal();
