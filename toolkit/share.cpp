/*
 * Puts DOS file sharing behind opens, region locks and block transfers. Opens and contested locks
 * retry through wait_while_busy, and both first record in the active wait watch, if there is one,
 * what they wait for. The transfers take the stream's position, lock the range they are about to
 * move through region_guard, and move it while the guard lives. Whether locks are taken at all
 * hangs on share_installed, which the first caller to need it fills in.
 */
#include <kxboard/toolkit/share.h>

#include <cstring>

namespace kxboard {

std::int16_t share_installed = -1;

wait_watch* active_wait_watch = nullptr;

// Without a watch the wait goes on and pause_ms stays as it was. The deadline is tested before
// keep_waiting, so a watch that has run out ends as timed_out, not cancelled.
bool wait_goes_on(unsigned& pause_ms) {
    wait_watch* watch = active_wait_watch;
    if (watch == nullptr) return true;
    if (watch->cancelled) return false;
    const std::uint64_t now = dos::clock_ms();
    if (now >= watch->deadline) {
        watch->timed_out = true;
        return false;
    }
    const std::uint64_t waited = now - watch->started;
    if (watch->keep_waiting != nullptr &&
        !watch->keep_waiting(watch->context, waited > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(waited))) {
        watch->cancelled = true;
        return false;
    }
    // At least 1, since now >= deadline has returned already. The pause is cut to the smaller
    // limit: 500 with a cap of 200 and 120 left becomes 120, so a sleep cannot overrun the
    // deadline.
    const std::uint64_t left = watch->deadline - now;
    if (pause_ms > watch->pause_cap_ms) pause_ms = watch->pause_cap_ms;
    if (pause_ms > left) pause_ms = static_cast<unsigned>(left);
    return true;
}

void detect_share() { share_installed = dos::share_installation_check() == 0xFF ? 1 : 0; }

bool sharing_present() {
    if (share_installed < 0) detect_share();
    return share_installed == 1;
}

dos::Stream* shared_open(const char* path, const char* mode, int share) {
    dos::Stream* stream = nullptr;
    if (active_wait_watch != nullptr) {
        active_wait_watch->waiting_stream = nullptr;
        active_wait_watch->waiting_open = path;
    }
    wait_while_busy(
        wait_for::open, [&] { return (stream = dos::fsopen(path, mode, share)) != nullptr; }, [](unsigned) {});
    return stream;
}

// Length is tested first, so an empty range never sets off the detection.
static bool needs_lock(std::uint32_t length) { return length != 0 && sharing_present(); }

lock_wait_handler lock_wait_started = nullptr;
lock_wait_handler lock_wait_ended = nullptr;
bool lock_wait_held = false;

bool region_lock(dos::Stream* stream, std::uint32_t offset, std::uint32_t length) {
    if (!needs_lock(length)) return true;
    const int handle = dos::fileno(stream);
    // A caller that holds a lock on the file already only tries: it must
    // not wait for another while it holds one.
    if (dos::holds_locks(handle)) return dos::lock(handle, offset, length) == 0;
    bool waited = false;
    if (active_wait_watch != nullptr) {
        active_wait_watch->waiting_stream = stream;
        active_wait_watch->waiting_offset = offset;
        active_wait_watch->waiting_length = length;
        active_wait_watch->waiting_open = nullptr;
    }
    const bool held = wait_while_busy(
        wait_for::lock, [&] { return dos::lock(handle, offset, length) == 0; },
        [&](unsigned waited_ms) {
            // Short waits draw nothing: the wait is told of once it has lasted a while.
            if (waited || waited_ms < kRetryPolicy.notice_after_ms) return;
            // waited is set even when no start handler is installed, so the end handler still runs
            // after a long wait and runs for no other.
            if (lock_wait_started) lock_wait_started(stream, offset, length);
            waited = true;
        });
    if (waited && lock_wait_ended) {
        lock_wait_held = held;
        lock_wait_ended(stream, offset, length);
    }
    return held;
}

void region_unlock(dos::Stream* stream, std::uint32_t offset, std::uint32_t length) {
    if (needs_lock(length)) dos::unlock(dos::fileno(stream), offset, length);
}

template <typename Transfer>
static std::uint16_t locked_transfer(std::uint16_t size, std::uint16_t count, dos::Stream* stream,
                                     Transfer transfer) {
    const std::int32_t position = dos::ftell(stream);
    if (position < 0) return 0;
    const auto offset = static_cast<std::uint32_t>(position);
    // Widened before multiplying: 65535 * 65535 is 4294836225, which still fits in 32 bits.
    const std::uint32_t length = std::uint32_t{size} * count;
    // The guard outlives the return expression below, so the lock is let go only after the
    // transfer has run.
    const region_guard lock(stream, offset, length);
    if (!lock.held()) return 0;
    return static_cast<std::uint16_t>(transfer());
}

std::uint16_t locked_read(void* buffer, std::uint16_t size, std::uint16_t count, dos::Stream* stream) {
    return locked_transfer(size, count, stream, [&] { return dos::fread(buffer, size, count, stream); });
}

std::uint16_t locked_write(const void* buffer, std::uint16_t size, std::uint16_t count, dos::Stream* stream) {
    return locked_transfer(size, count, stream, [&] { return dos::fwrite(buffer, size, count, stream); });
}

}  // namespace kxboard
