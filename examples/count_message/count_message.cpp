// count_message BOARD FROM TO CONFERENCE: counts one message from user FROM
// to user TO in CONFERENCE (TO's message count there, FROM's user counter),
// each under its record's lock, and prints TO's count.
#include <cstdio>
#include <cstdlib>

#include <kxboard/board/board.h>

using namespace kxboard;

int main(int argc, char** argv) {
    if (argc != 5) return std::fprintf(stderr, "usage: count_message BOARD FROM TO CONFERENCE\n"), 2;
    Result<Board> board = Board::open(argv[1]);
    if (!board) return std::fprintf(stderr, "count_message: %s\n", board.message().c_str()), 1;
    const int conference = std::atoi(argv[4]);
    Result<void> counted = board->count_message(argv[2], argv[3], conference);
    if (!counted) return std::fprintf(stderr, "count_message: %s\n", counted.message().c_str()), 1;
    Result<std::int32_t> count = board->message_count(argv[3], conference);
    if (!count) return std::fprintf(stderr, "count_message: %s\n", count.message().c_str()), 1;
    std::printf("%s: %d messages in conference %d\n", argv[3], *count, conference);
    return 0;
}
