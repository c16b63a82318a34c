// find_user BOARD NAME: a user's record number and security level, looked
// up by name in the board's name index, on a board opened for reading.
#include <cstdio>

#include <kxboard/board/board.h>

using namespace kxboard;

int main(int argc, char** argv) {
    if (argc != 3) return std::fprintf(stderr, "usage: find_user BOARD NAME\n"), 2;
    board_options options;
    options.read_only = true;
    Result<Board> board = Board::open(argv[1], options);
    if (!board) return std::fprintf(stderr, "find_user: %s\n", board.message().c_str()), 1;
    Result<std::int32_t> number = board->find_user(argv[2]);
    if (number.status() == status::not_found) return std::printf("%s: not found\n", argv[2]), 1;
    Result<USERSDATA> user = number ? board->user(*number) : number.failure();
    if (!user) return std::fprintf(stderr, "find_user: %s\n", user.message().c_str()), 1;
    std::printf("%s: record %d, level %d\n", user->user_name, *number, user->security_level.get());
    return 0;
}
