// Ctrl-Break as a check: once watched, SIGINT, SIGTERM and SIGHUP only set
// break_signal(), and a pause in progress ends at once, in a process of
// its own that the test signals once it is waiting.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kxboard/platform/dos.h>
#include "tests/support/support.h"

using namespace kxboard;

namespace {

using test_support::Peer;

struct BreakCase {
    const char* title;
    int signal;
};

class Break : public ::testing::TestWithParam<BreakCase> {};

// The child pauses for ten minutes; a pause that did not end on the signal
// would leave the test to its time-out.
TEST_P(Break, EndsAPauseAndIsReportedBySignalNumber) {
    Peer child([](Peer& self) {
        if (dos::break_signal() != 0) return 10;
        if (dos::watch_break() != 0) return 11;
        self.signal('W');
        dos::delay(600000);
        const int first = dos::break_signal();
        dos::delay(600000);  // a stop already asked for ends a pause at once
        return first == dos::break_signal() ? first : 12;
    });
    ASSERT_EQ(child.wait_signal(), 'W');
    // The signal may come before the pause begins or during it.
    ASSERT_EQ(::kill(child.pid(), GetParam().signal), 0);
    EXPECT_EQ(child.join(), GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(Signals, Break,
                         ::testing::Values(BreakCase{"Interrupt", SIGINT}, BreakCase{"Terminate", SIGTERM},
                                           BreakCase{"HangUp", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.title); });

// Only the first request counts.
TEST(Break, KeepsTheFirstSignal) {
    Peer child([](Peer&) {
        if (dos::watch_break() != 0) return 11;
        ::raise(SIGHUP);
        ::raise(SIGINT);
        return dos::break_signal();
    });
    EXPECT_EQ(child.join(), SIGHUP);
}

}  // namespace
