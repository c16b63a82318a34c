// Standard output, exit and exit handlers; the heap and the text helpers
// are the common ones (platform/common/program.cpp).

#include "platform/posix/posix.h"

namespace dos::posix {

// ================================================================ program
// Constructed before every other static object and so destroyed after all
// of them: whatever the global record files left open is flushed and closed.

constexpr int kMaxExitHandlers = 32;
void (*g_exit_handler[kMaxExitHandlers])() = {};
int g_exit_handlers = 0;
bool g_exiting = false;

// Registered with the C library at the first atexit(), after the global
// objects are built: our handlers run, last registered first, before their
// teardown. From here on the program is exiting.
void run_exit_handlers() {
    g_exiting = true;
    while (g_exit_handlers > 0) g_exit_handler[--g_exit_handlers]();
}

struct Teardown {
    Teardown() {}
    ~Teardown() {
        g_exiting = true;
        close_all();
        console_flush();
    }
};
__attribute__((init_priority(101))) Teardown g_teardown;

}  // namespace dos::posix

namespace dos {

using namespace dos::posix;

// ================================================================ program

void print(const char* text) {
    console_flush();  // keeps the screen in order when standard output is the terminal too
    write_all(1, text, std::strlen(text));
}

void exit(int status) {
    console_flush();
    if (g_exiting) {
        // Called again from an exit handler or the teardown, where a second
        // exit() is undefined: the handlers not yet run still run, once
        // each; what is open is flushed and closed instead of the global
        // teardown; the process ends here with the new status.
        while (g_exit_handlers > 0) g_exit_handler[--g_exit_handlers]();
        close_all();
        console_flush();
        std::_Exit(status & 0xFF);
    }
    g_exiting = true;
    std::exit(status & 0xFF);
}

int atexit(void (*handler)()) {
    if (handler == nullptr || g_exit_handlers >= kMaxExitHandlers) {
        fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    static bool registered = false;
    if (!registered) {
        if (std::atexit(run_exit_handlers) != 0) {
            fail(ERR_GENERAL_FAILURE);
            return -1;
        }
        registered = true;
    }
    g_exit_handler[g_exit_handlers++] = handler;
    return 0;
}

}  // namespace dos
