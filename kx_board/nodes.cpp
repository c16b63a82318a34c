// kx_board nodes: the processes that have the board's files open, and
// whether each took a lock on them while watched.
#include "kx_board/commands.h"
#include <kxboard/board/holders.h>
#include <kxboard/board/owner.h>
#include <kxboard/platform/dos.h>

using namespace kxboard;

int board_nodes(const options& given) {
    work_as_board_owner();
    if (dos::access(SYSPATH, 0) != 0) {
        complain("no system directory " + shown(SYSPATH));
        return kProblems;
    }
    const board_holders found = watch_board_holders(given.watch_seconds * 1000u, false);
    for (const std::string& line : holder_lines(found)) say(line);
    return found.watched && found.lockless() == 0 ? kAllWell : kProblems;
}
