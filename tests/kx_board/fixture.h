// What kx_board's tests share: the sizes of the index and who's-on files,
// a user record by name, and kx_board run over a board as a sysop runs it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/support.h"
#include "tests/tool/board.h"
#include "tests/tool/spawn.h"

namespace tool_test {

using test_support::exists;
using test_support::Peer;
using test_support::read_file;
using test_support::write_file;

inline constexpr std::size_t kSlotSize = 65;
inline constexpr std::size_t kSlots = 65521;
inline constexpr std::size_t kTableBytes = kSlots * kSlotSize;
inline constexpr std::size_t kNodeSize = 4096;

// A user record that holds only the name; every other byte is zero.
std::string user_record(const std::string& name);

// A file of the board's MWORK directory.
std::string mwork(const Board& board, const std::string& name);

// kx_board with the board's directory after the command: args[0] is the
// command, the rest its options.
ToolRun kx_board(const Board& board, std::vector<std::string> args, RunOptions options = {});

// Options for kx_board: as the unprivileged user when the tests run as
// root; with in_child run in the program's process just before the exec.
RunOptions as_unprivileged();
RunOptions with_in_child(std::function<void()> in_child);

}  // namespace tool_test
