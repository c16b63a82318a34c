// Ctrl-Break over POSIX signals: once watched, SIGINT, SIGTERM and SIGHUP
// only note that the program is asked to stop, and a pause ends early.

#include "platform/posix/internal.h"

#include <csignal>
#include <poll.h>

namespace kxboard::dos::posix {

namespace {

volatile std::sig_atomic_t g_break = 0;
constexpr int kBreakSignals[] = {SIGINT, SIGTERM, SIGHUP};

void note_break(int signal) {
    if (g_break == 0) g_break = signal;
}

sigset_t break_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kBreakSignals) sigaddset(&set, signal);
    return set;
}

}  // namespace

}  // namespace kxboard::dos::posix

namespace kxboard::dos::os {

using namespace kxboard::dos::posix;

// The pause of delay(): a stop asked for before or during it ends it. The
// signals are held off while the flag is tested and let in only inside
// the wait, so that one arriving in between is not slept through.
void sleep(unsigned ms) {
    const sigset_t held = break_set();
    sigset_t before;
    const bool blocked = ::sigprocmask(SIG_BLOCK, &held, &before) == 0;
    const long long wait_ns = static_cast<long long>(ms) * 1000000LL;
    struct timespec start;
    const bool timed = ::clock_gettime(CLOCK_MONOTONIC, &start) == 0;
    long long rest = wait_ns;
    while (g_break == 0 && rest > 0) {
        struct timespec left;
        left.tv_sec = static_cast<time_t>(rest / 1000000000LL);
        left.tv_nsec = static_cast<long>(rest % 1000000000LL);
        if (::ppoll(nullptr, 0, &left, blocked ? &before : nullptr) == 0 || errno != EINTR) break;
        // Another signal ended the wait early: the rest of the time is waited.
        struct timespec now;
        if (!timed || ::clock_gettime(CLOCK_MONOTONIC, &now) != 0) break;
        rest = wait_ns - ((static_cast<long long>(now.tv_sec) - start.tv_sec) * 1000000000LL +
                          (now.tv_nsec - start.tv_nsec));
    }
    if (blocked) ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace kxboard::dos::os

namespace kxboard::dos {

using namespace kxboard::dos::posix;

int watch_break() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = note_break;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a transfer in progress completes; delay() waits with ppoll
    for (const int signal : kBreakSignals)
        if (::sigaction(signal, &action, nullptr) != 0) {
            fail_errno(errno);
            return -1;
        }
    return 0;
}

int break_signal() { return g_break; }

std::uint64_t clock_ms() {
    struct timespec now;
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec / 1000000);
}

}  // namespace kxboard::dos
