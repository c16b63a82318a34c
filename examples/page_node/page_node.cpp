// page_node BOARD NODE TEXT: puts TEXT into node NODE's who's-on queue. A
// full queue keeps what fits and says so; a failure is told apart.
#include <cstdio>
#include <cstdlib>

#include <kxboard/board/board.h>

using namespace kxboard;

int main(int argc, char** argv) {
    if (argc != 4) return std::fprintf(stderr, "usage: page_node BOARD NODE TEXT\n"), 2;
    Result<Board> board = Board::open(argv[1]);
    if (!board) return std::fprintf(stderr, "page_node: %s\n", board.message().c_str()), 1;
    const int node = std::atoi(argv[2]);
    Result<queued> paged = board->page(node, argv[3]);
    if (!paged) return std::fprintf(stderr, "page_node: %s\n", paged.message().c_str()), 1;
    std::printf("node %d: %d of %d bytes queued\n", node, paged->stored, paged->stored + paged->dropped);
    return paged->dropped == 0 ? 0 : 3;
}
