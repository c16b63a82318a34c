// list_users BOARD [LEVEL]: the users (at security level LEVEL) with record
// number and level, from a board opened for reading only: it needs no write
// access and leaves the board exactly as it was.
#include <cstdio>
#include <cstdlib>

#include <kxboard/board/board.h>

using namespace kxboard;

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return std::fprintf(stderr, "usage: list_users BOARD [LEVEL]\n"), 2;
    board_options options;
    options.read_only = true;
    Result<Board> board = Board::open(argv[1], options);
    if (!board) return std::fprintf(stderr, "list_users: %s\n", board.message().c_str()), 1;
    USERSDATA block[64];
    Result<std::int32_t> got = 0;
    for (std::int32_t first = 1; (got = board->read_users(first, 64, block)) && *got > 0; first += *got)
        for (std::int32_t i = 0; i < *got; ++i)
            if (argc == 2 || block[i].security_level == std::atoi(argv[2]))
                std::printf("%4d  %-30.30s %5d\n", first + i, block[i].user_name, block[i].security_level.get());
    if (!got) return std::fprintf(stderr, "list_users: %s\n", got.message().c_str()), 1;
    return 0;
}
