// The retry policy of the toolkit, in one place: how a wait for another
// process is paced and bounded, which failures are worth that wait, and how
// often a record transfer is tried from a fresh open. Every retry loop of
// the toolkit and the board takes its numbers from here.
#pragma once

#include "platform/dos.h"

struct retry_policy {
    int attempts;       // tries of one wait for another process, in all
    unsigned pause_ms;  // the pause after each try that failed
    int fresh_opens;    // tries of a record transfer, each after a fresh open
};
inline constexpr retry_policy kRetryPolicy = {60, 1000, 3};

// The policy's numbers under the names the callers use.
inline constexpr int kAttempts = kRetryPolicy.attempts;
inline constexpr unsigned kRetryPauseMs = kRetryPolicy.pause_ms;
inline constexpr int kTransferAttempts = kRetryPolicy.fresh_opens;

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

// One wait under the policy: try() until it succeeds, fails with an error
// not worth waiting for, or the policy's tries are used up; waiting() is
// called after each failure worth waiting for, before the pause. A stop
// asked for (dos::break_signal()) ends the wait at once. True when try()
// succeeded.
template <typename Try, typename Waiting>
bool wait_while_busy(wait_for what, Try try_once, Waiting waiting) {
    for (int attempt = 0; attempt < kRetryPolicy.attempts; ++attempt) {
        if (try_once()) return true;
        if (!worth_waiting(what, dos::error_number())) return false;
        waiting();
        if (dos::break_signal() != 0) return false;
        dos::delay(kRetryPolicy.pause_ms);
    }
    return false;
}
