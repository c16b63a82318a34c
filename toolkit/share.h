// The shared-access core: opens that retry while a file is busy, and block
// transfers that region-lock exactly the bytes they move.
//
// Threads: call the library from one thread at a time. Its state (the
// host's directories, the file instances and their records, the handlers,
// the counts start-up takes) is one for the whole process.
#pragma once

#include <cstdint>
#include <string>

#include <kxboard/platform/dos.h>
#include <kxboard/toolkit/paths.h>  // the path helpers, declared here before
#include <kxboard/toolkit/retry.h>

namespace kxboard {

// 1 once detect_share() found DOS file sharing support, 0 once it found
// none; gates every lock. -1 until then: the first lock or locked
// transfer detects it, so a program that never calls detect_share() (or
// toolkit_startup()) still locks wherever sharing support is present.
extern std::int16_t share_installed;

void detect_share();

// Whether region locks are taken: share_installed, detected first when
// nothing has detected it yet.
bool sharing_present();

// Opens path with mode and a DOS sharing mode, waiting under the retry
// policy (toolkit/retry.h) while another process's sharing mode refuses it;
// gives up at once when the file or its directory is missing, or when an
// exclusive create ("x" in mode) finds the file there, and stops trying
// once a stop is asked for (dos::break_signal()).
[[nodiscard]] dos::Stream* shared_open(const char* path, const char* mode, int share);

// Block transfers at the stream's position, each under a region lock on
// exactly its bytes while sharing support is installed. The result is the
// number of whole items moved; 0 when the lock was not had within the
// retry policy's wait.
[[nodiscard]] std::uint16_t locked_read(void* buffer, std::uint16_t size, std::uint16_t count, dos::Stream* stream);
[[nodiscard]] std::uint16_t locked_write(const void* buffer, std::uint16_t size, std::uint16_t count, dos::Stream* stream);

// Region lock of [offset, offset + length), waited for under the retry
// policy as the transfers' locks are; true when held (or when nothing
// needs locking: no sharing support, or length 0). A wait ends, not held,
// once a stop is asked for (dos::break_signal()). While the stream holds a
// region lock already, it is tried once, never waited for (docs/locking.md).
// region_unlock undoes exactly that.
[[nodiscard]] bool region_lock(dos::Stream* stream, std::uint32_t offset, std::uint32_t length);
void region_unlock(dos::Stream* stream, std::uint32_t offset, std::uint32_t length);

// region_lock for a scope: taken by the constructor, and let go by
// release() or, at the latest, when the scope ends, also when an exception
// leaves it.
class region_guard {
public:
    region_guard(dos::Stream* stream, std::uint32_t offset, std::uint32_t length)
        : stream_(stream), offset_(offset), length_(length), held_(region_lock(stream, offset, length)) {}
    ~region_guard() { release(); }
    region_guard(const region_guard&) = delete;
    region_guard& operator=(const region_guard&) = delete;
    bool held() const { return held_; }
    void release() {
        if (held_) region_unlock(stream_, offset_, length_);
        held_ = false;
    }

private:
    dos::Stream* stream_;
    std::uint32_t offset_, length_;
    bool held_;
};

// Told when a region lock is refused and its retries begin, and when they
// end, with the lock held or given up. Both default to none; an
// application sets them to show that it is waiting for another process.
using lock_wait_handler = void (*)(dos::Stream* stream, std::uint32_t offset, std::uint32_t length);
extern lock_wait_handler lock_wait_started;
extern lock_wait_handler lock_wait_ended;
// While lock_wait_ended runs: whether the wait ended with the lock held
// (else it was given up, or a stop was asked for: dos::break_signal()).
extern bool lock_wait_held;

}  // namespace kxboard
