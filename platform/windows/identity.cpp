// A privileged run over a board of an ordinary account: on Windows the
// rights stay as they are; the board's files carry their own access lists.

#include <kxboard/platform/dos.h>

namespace kxboard::dos {

int owner_to_become(const char* const*, int, Account*, char*, std::size_t) { return 0; }

int become(const Account&, char* why, std::size_t why_size) {
    if (why_size > 0) why[0] = '\0';
    return 0;
}

}  // namespace kxboard::dos
