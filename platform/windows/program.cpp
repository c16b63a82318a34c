// Standard output, the exit path and its handlers; the DOS-sized heap and
// the text helpers are the common ones (platform/common/program.cpp).

#include "platform/windows/internal.h"

#include <cstdlib>
#include <cstring>

namespace dos::win {

bool write_all(HANDLE h, const void* buffer, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (n > 0) {
        const DWORD want = n < (1u << 30) ? static_cast<DWORD>(n) : (1u << 30);
        DWORD put = 0;
        if (!WriteFile(h, p, want, &put, nullptr) || put == 0) return false;
        p += put;
        n -= put;
    }
    return true;
}

namespace {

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

}  // namespace

void mark_exiting() { g_exiting = true; }

}  // namespace dos::win

namespace dos {

void print(const char* text) {
    win::console_flush();  // keeps the screen in order when standard output is the console too
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE) win::write_all(out, text, std::strlen(text));
}

void exit(int status) {
    win::console_flush();
    if (win::g_exiting) {
        // Called again from an exit handler or the teardown, where a second
        // exit() is undefined: the handlers not yet run still run, once
        // each; what is open is flushed and closed instead of the global
        // teardown; the process ends here with the new status.
        while (win::g_exit_handlers > 0) win::g_exit_handler[--win::g_exit_handlers]();
        win::close_all();
        win::console_flush();
        std::_Exit(status & 0xFF);
    }
    win::g_exiting = true;
    std::exit(status & 0xFF);
}

int atexit(void (*handler)()) {
    if (handler == nullptr || win::g_exit_handlers >= win::kMaxExitHandlers) {
        win::fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    static bool registered = false;
    if (!registered) {
        if (std::atexit(win::run_exit_handlers) != 0) {
            win::fail(ERR_GENERAL_FAILURE);
            return -1;
        }
        registered = true;
    }
    win::g_exit_handler[win::g_exit_handlers++] = handler;
    return 0;
}

}  // namespace dos
