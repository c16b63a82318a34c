// raise_level BOARD: gives the users at security level 10 whose names start
// with A level 20, beside live nodes. Each user is judged again under the
// lock on its record, so a level a node changes meanwhile is never
// overwritten. (A change of many users with a report and an undo journal
// is kx_grd10's work.)
#include <cstdio>

#include <kxboard/board/board.h>

using namespace kxboard;

int main(int argc, char** argv) {
    if (argc != 2) return std::fprintf(stderr, "usage: raise_level BOARD\n"), 2;
    Result<Board> board = Board::open(argv[1]);
    if (!board) return std::fprintf(stderr, "raise_level: %s\n", board.message().c_str()), 1;
    Result<std::int32_t> users = board->user_count();
    if (!users) return std::fprintf(stderr, "raise_level: %s\n", users.message().c_str()), 1;
    for (std::int32_t n = 1; n <= *users; ++n) {
        Result<update_outcome> done = board->update_user(n, [](USERSDATA& user) {
            if (user.security_level != 10 || user.user_name[0] != 'A') return false;
            user.security_level = 20;
            return true;
        });
        if (!done) return std::fprintf(stderr, "raise_level: %s\n", done.message().c_str()), 1;
        if (*done == update_outcome::written) std::printf("user %d: level 10 to 20\n", n);
    }
    return 0;
}
