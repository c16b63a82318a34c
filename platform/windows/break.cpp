// Ctrl-Break over the console's control events: once watched, Ctrl-C,
// Ctrl-Break and the console's close, log-off or shut-down only note that
// the program is asked to stop (as signals 2, 15 and 1), and a pause ends
// early.

#include "platform/windows/internal.h"

namespace kxboard::dos::win {

namespace {

volatile LONG g_break = 0;
HANDLE g_break_event = nullptr;  // set once a stop is asked for

BOOL WINAPI note_break(DWORD event) {
    LONG signal = 0;
    switch (event) {
    case CTRL_C_EVENT: signal = 2; break;
    case CTRL_BREAK_EVENT: signal = 15; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: signal = 1; break;
    default: return FALSE;
    }
    InterlockedCompareExchange(&g_break, signal, 0);
    if (g_break_event != nullptr) SetEvent(g_break_event);
    // After a close the process ends when the handler returns: it lets the
    // program finish its record and exit in the time Windows allows.
    if (signal == 1) Sleep(INFINITE);
    return TRUE;
}

}  // namespace

}  // namespace kxboard::dos::win

namespace kxboard::dos {

int watch_break() {
    if (win::g_break_event == nullptr) win::g_break_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (win::g_break_event == nullptr || !SetConsoleCtrlHandler(win::note_break, TRUE)) {
        win::fail_win32(GetLastError());
        return -1;
    }
    return 0;
}

int break_signal() { return static_cast<int>(win::g_break); }

std::uint64_t clock_ms() { return GetTickCount64(); }

}  // namespace kxboard::dos

namespace kxboard::dos::os {

using namespace kxboard::dos::win;

// The pause of delay(); a stop asked for ends it.
void sleep(unsigned ms) {
    if (g_break != 0) return;
    if (g_break_event == nullptr) Sleep(ms);
    else WaitForSingleObject(g_break_event, ms);
}

}  // namespace kxboard::dos::os
