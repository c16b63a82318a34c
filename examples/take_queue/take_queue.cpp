// take_queue BOARD NODE: takes every unread byte of node NODE's who's-on
// queue, as the node itself would, and prints them.
#include <cstdio>
#include <cstdlib>

#include <kxboard/board/board.h>

using namespace kxboard;

int main(int argc, char** argv) {
    if (argc != 3) return std::fprintf(stderr, "usage: take_queue BOARD NODE\n"), 2;
    Result<Board> board = Board::open(argv[1]);
    if (!board) return std::fprintf(stderr, "take_queue: %s\n", board.message().c_str()), 1;
    const int node = std::atoi(argv[2]);
    Result<std::string> taken = board->take(node);
    if (!taken) return std::fprintf(stderr, "take_queue: %s\n", taken.message().c_str()), 1;
    std::printf("node %d: \"%s\"\n", node, taken->c_str());
    return 0;
}
