// The retry policy of the toolkit, in one place: how a wait for another
// process is paced and bounded, which failures are worth that wait, and how
// often a record transfer is tried from a fresh open. Every retry loop of
// the toolkit and the board takes its numbers from here.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdint>

#include <kxboard/platform/dos.h>

namespace kxboard {

struct retry_policy {
    unsigned first_pause_ms;   // the pause after the first try that failed
    unsigned pause_cap_ms;     // each pause doubles the last, up to this
    unsigned total_ms;         // a wait ends once its pauses add up to this
    unsigned notice_after_ms;  // a wait is told of once it has lasted this long
    int fresh_opens;           // tries of a record transfer, each after a fresh open
    int change_rounds;         // rounds of a change that another process's change to
                               // the same records sent back to its search
};
inline constexpr retry_policy kRetryPolicy = {1, 100, 60000, 250, 3, 606};

constexpr unsigned next_pause(unsigned pause_ms) {
    return pause_ms * 2 < kRetryPolicy.pause_cap_ms ? pause_ms * 2 : kRetryPolicy.pause_cap_ms;
}

// The time waited before try number `tries` (from 0) of a wait: the sum of
// the pauses before it.
constexpr unsigned waited_before(int tries) {
    unsigned waited = 0;
    for (unsigned pause = kRetryPolicy.first_pause_ms; tries > 0; --tries, pause = next_pause(pause))
        waited += pause;
    return waited;
}

// The tries (and pauses: one after each) of a wait that never ends well.
constexpr int tries_of_full_wait() {
    int tries = 0;
    while (waited_before(tries) < kRetryPolicy.total_ms) ++tries;
    return tries;
}

// A brief wait, for a caller with another way to go on: this many tries,
// each after the policy's first pause, not doubled: a peer's lock of a
// moment is had as soon after its end as a pause allows.
inline constexpr int kBriefTries = 4;

// The policy's numbers under the names the callers use.
inline constexpr int kAttempts = tries_of_full_wait();
inline constexpr int kTransferAttempts = kRetryPolicy.fresh_opens;
inline constexpr int kChangeRounds = kRetryPolicy.change_rounds;
// The failed tries after which a wait is told of: the first whose wait so
// far has reached notice_after_ms.
inline constexpr int kTriesBeforeNotice = [] {
    int tries = 0;
    while (waited_before(tries) < kRetryPolicy.notice_after_ms) ++tries;
    return tries;
}();

// What a wait waits for: an open that another process's sharing mode
// refuses, or a region lock that another process holds.
enum class wait_for { open, lock };

// Whether a failure with this DOS error can end by waiting. Only another
// process's sharing mode (an open) or its lock (a lock) goes away; a
// missing file, a file an exclusive create found, an open the host's
// permissions refuse, or a lock the file system refuses outright stays.
inline bool worth_waiting(wait_for what, int error) {
    return error == (what == wait_for::open ? dos::ERR_SHARING_VIOLATION : dos::ERR_LOCK_VIOLATION);
}

// An application's own bound on the waits of one operation, which the
// board handle (board/board.h) sets while an operation of its own runs:
// every wait then ends at `deadline` on dos::clock_ms() (the time really
// waited, a few milliseconds' try beyond it at most), pauses stay within
// pause_cap_ms, and keep_waiting(context, waited_ms) is asked before each
// pause, waited_ms the time since the operation began. keep_waiting
// returning false ends the wait, and every later wait of the operation,
// at once: `cancelled` is set; a wait that reached the deadline sets
// `timed_out`. Without one (nullptr, the default) the policy's numbers
// alone pace and bound each wait.
struct wait_watch {
    std::uint64_t started;   // dos::clock_ms() when the operation began
    std::uint64_t deadline;  // dos::clock_ms() at which every wait ends
    unsigned pause_cap_ms;
    bool (*keep_waiting)(void* context, unsigned waited_ms);
    void* context;
    bool cancelled;
    bool timed_out;
    // What the wait in progress is for, as region_lock and shared_open
    // note it: a region of an open stream, or the DOS path of an open.
    dos::Stream* waiting_stream;
    std::uint32_t waiting_offset, waiting_length;
    const char* waiting_open;
};
extern wait_watch* active_wait_watch;

// Whether a wait may take another pause of pause_ms; the pause, trimmed to
// the watch's deadline and cap, into pause_ms.
bool wait_goes_on(unsigned& pause_ms);

// Whether the operation in progress was cancelled by its watch's
// keep_waiting (false without a watch).
inline bool wait_cancelled() { return active_wait_watch != nullptr && active_wait_watch->cancelled; }

// The policy's pacing: step(waited_ms) until it returns true, each call
// after the first one pause later, the pauses starting short and doubling
// to the cap, until they add up to the total (or a wait watch ends the
// wait). A stop asked for (dos::break_signal()) ends it before the next
// pause. True when step() returned true.
template <typename Step>
bool paced(Step step) {
    unsigned pause = kRetryPolicy.first_pause_ms;
    for (unsigned waited = 0; waited < kRetryPolicy.total_ms || active_wait_watch != nullptr;
         waited += pause, pause = next_pause(pause)) {
        if (step(waited)) return true;
        if (dos::break_signal() != 0) return false;
        unsigned this_pause = pause;
        if (!wait_goes_on(this_pause)) return false;
        dos::delay(this_pause);
    }
    return false;
}

// The pacing of waits that crowd the same few bytes and are each had in a
// moment once had (the name index's searches and gap closings): as paced(),
// but every pause is the policy's first, never doubled. A wait that has
// lasted long then tries as often as one just begun, so the newer ones do
// not take every free moment before it. Bounded as paced() is: the pauses
// add up to the total (kEvenTries of them), or a wait watch ends the wait.
inline constexpr int kEvenTries =
    static_cast<int>((kRetryPolicy.total_ms + kRetryPolicy.first_pause_ms - 1) / kRetryPolicy.first_pause_ms);

template <typename Step>
bool paced_evenly(Step step) {
    const unsigned pause = kRetryPolicy.first_pause_ms;
    for (unsigned waited = 0; waited < kRetryPolicy.total_ms || active_wait_watch != nullptr; waited += pause) {
        if (step(waited)) return true;
        if (dos::break_signal() != 0) return false;
        unsigned this_pause = pause;
        if (!wait_goes_on(this_pause)) return false;
        dos::delay(this_pause);
    }
    return false;
}

// One wait under the policy: try() until it succeeds, fails with an error
// not worth waiting for, or the policy's total has passed; waiting(ms) is
// called after each failure worth waiting for, before the pause, with the
// time waited so far. A stop asked for (dos::break_signal()) ends the wait
// at once. True when try() succeeded.
template <typename Try, typename Waiting>
bool wait_while_busy(wait_for what, Try try_once, Waiting waiting) {
    bool given_up = false;
    const bool done = paced([&](unsigned waited) {
        if (try_once()) return true;
        if (!worth_waiting(what, dos::error_number())) return given_up = true;
        waiting(waited);
        return false;
    });
    return done && !given_up;
}

// A brief wait: try() up to kBriefTries times, each after the policy's
// first pause, until it succeeds or fails with an error not worth waiting
// for. True when try() succeeded.
template <typename Try>
bool wait_briefly(wait_for what, Try try_once) {
    for (int tries = 1; !try_once(); ++tries) {
        if (tries == kBriefTries || !worth_waiting(what, dos::error_number())) return false;
        dos::delay(kRetryPolicy.first_pause_ms);
    }
    return true;
}

}  // namespace kxboard
