// Ctrl-Break over POSIX signals: once watched, SIGINT, SIGTERM and SIGHUP
// only note that the program is asked to stop, and a pause ends early.

#include "platform/posix/posix.h"

#include <csignal>
#include <poll.h>

namespace dos::posix {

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

// The pause of delay(): a stop asked for before or during it ends it. The
// signals are held off while the flag is tested and let in only inside
// the wait, so that one arriving in between is not slept through.
void sys_sleep(unsigned ms) {
    const sigset_t held = break_set();
    sigset_t before;
    if (::sigprocmask(SIG_BLOCK, &held, &before) != 0) before = held;
    struct timespec left;
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    struct timespec deadline;
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += left.tv_sec;
    deadline.tv_nsec += left.tv_nsec;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (g_break == 0) {
        if (::ppoll(nullptr, 0, &left, &before) == 0) break;  // the time is up
        if (errno != EINTR) break;
        struct timespec now;
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        long long rest = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000000000LL +
                         (deadline.tv_nsec - now.tv_nsec);
        if (rest <= 0) break;
        left.tv_sec = static_cast<time_t>(rest / 1000000000LL);
        left.tv_nsec = static_cast<long>(rest % 1000000000LL);
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace dos::posix

namespace dos {

int watch_break() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = posix::note_break;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a transfer in progress completes; delay() waits with ppoll
    for (const int signal : posix::kBreakSignals)
        if (::sigaction(signal, &action, nullptr) != 0) {
            posix::fail_errno(errno);
            return -1;
        }
    return 0;
}

int break_signal() { return posix::g_break; }

}  // namespace dos
