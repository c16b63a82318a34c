/*
 * Builds user records and paths for the tests, and completes kx_board's arguments before run_tool
 * starts it.
 */
#include "tests/kx_board/fixture.h"

#include <utility>

namespace tool_test {

std::string user_record(const std::string& name) {
    std::string record(kUserSize, '\0');
    // Overwrites as many zeros as the name has bytes, so the record's size stays kUserSize.
    record.replace(0, name.size(), name);
    return record;
}

std::string mwork(const Board& board, const std::string& name) { return board.file("bbs/MWORK/" + name); }

ToolRun kx_board(const Board& board, std::vector<std::string> args, RunOptions options) {
    // Needs args non-empty: {"check", "--json"} becomes check, the bbs path, --json.
    args.insert(args.begin() + 1, board.file("bbs"));
    options.args = std::move(args);
    return run_tool(board.root(), options);
}

RunOptions as_unprivileged() {
    RunOptions options;
    options.unprivileged = true;
    return options;
}

RunOptions with_in_child(std::function<void()> in_child) {
    RunOptions options;
    options.in_child = std::move(in_child);
    return options;
}

}  // namespace tool_test
