#include <kxboard/board/change.h>

#include <kxboard/board/hostfiles.h>

namespace kxboard {

std::string level_change::description() const {
    return "from " + std::to_string(from_) + " to " + std::to_string(to_);
}

change_place tool_place() { return change_place{}; }

change_place board_place() {
    change_place place;
    place.directory = SYSPATH;
    if (!place.directory.empty() && place.directory.back() != '\\') place.directory += '\\';
    place.journal_name = "KX_BOARD.UND";
    place.log_name = "KX_BOARD.LOG";
    place.program = "kx_board";
    return place;
}

}  // namespace kxboard
