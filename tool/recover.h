// The next start's repair of a report cut short: the change engine's
// (<kxboard/board/change_recover.h>), for kx_grd10's log and journal.
#pragma once

#include <kxboard/board/change_recover.h>

using namespace kxboard;
