/*
 * Turns the start and end of a lock wait into lines on standard error. tell_lock_waits_on_stderr()
 * installs began() and ended() as the handlers; both describe the place through lock_wait_place(),
 * which maps the stream to a file and the byte range to record numbers. The start time is a single
 * shared value, so each end is measured from the latest beginning.
 */
#include <kxboard/board/lock_waits.h>

#include <cctype>
#include <chrono>
#include <cstdio>

#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/datafile.h>
#include <kxboard/toolkit/share.h>

namespace kxboard {

namespace {

struct named_file {
    const char* path = nullptr;
    std::uint32_t record_size = 0;
};

named_file g_named;
dos::Stream* g_named_stream = nullptr;

named_file file_of(dos::Stream* stream) {
    named_file found;
    if (stream == nullptr) return found;
    // The named stream is tried before the host instances; a null stream has already returned, so
    // an unset name matches nothing.
    if (stream == g_named_stream) return g_named;
#define KXBOARD_NAME_STARTED(type, instance, name, step) KXBOARD_NAME_OTHER(type, instance)
// The is_open test comes first, so a stream pointer left in a closed instance is not taken for a
// match.
#define KXBOARD_NAME_OTHER(type, instance) \
    if (instance.is_open == 1 && instance.stream == stream) found = {instance.path, sizeof instance.record};
    KXBOARD_HOST_FILES(KXBOARD_NAME_STARTED, KXBOARD_NAME_OTHER)
#undef KXBOARD_NAME_STARTED
#undef KXBOARD_NAME_OTHER
    return found;
}

path_text g_shown = nullptr;
void (*g_before_line)() = nullptr;
std::chrono::steady_clock::time_point g_began;

void say(const std::string& text) {
    if (g_before_line != nullptr) g_before_line();
    dos::print_error((std::string(dos::program_name()) + ": " + text + "\n").c_str());
}

void began(dos::Stream* stream, std::uint32_t offset, std::uint32_t length) {
    g_began = std::chrono::steady_clock::now();
    say("Waiting: " + lock_wait_place(stream, offset, length, g_shown) + " is locked by another process");
}

void ended(dos::Stream* stream, std::uint32_t offset, std::uint32_t length) {
    const auto waited = std::chrono::steady_clock::now() - g_began;
    char count[32];
    // Rounded to whole seconds: 3600 ms prints as 4, and 400 ms as 0.
    std::snprintf(count, sizeof count, "%.0f",
                  static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()) / 1000.0);
    const std::string seconds = count;
    const std::string place = lock_wait_place(stream, offset, length, g_shown);
    // Tested before the break signal, so a lock that was obtained is told as a wait even if a stop
    // arrived meanwhile.
    if (lock_wait_held) return say("Waited " + seconds + " s for " + place);
    if (dos::break_signal() != 0) return say("Stopped while waiting for " + place);
    std::string text = place + " still locked after " + seconds + " s";
    const int round = datafile_fresh_open;
    char tail[96] = "";
    // If kTransferAttempts is 3, round 1 announces try 2 of 3, and round 3 says none is left. A
    // round below 1 adds no tail.
    if (round >= 1 && round < kTransferAttempts)
        std::snprintf(tail, sizeof tail, "; trying a fresh open (%d of %d)", round + 1, kTransferAttempts);
    else if (round >= 1)
        std::snprintf(tail, sizeof tail, "; no fresh open is left (%d of %d tried)", round, kTransferAttempts);
    text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    say(text + tail);
}

}  // namespace

void name_lock_stream(dos::Stream* stream, const char* dos_path, std::uint32_t record_size) {
    g_named_stream = stream;
    g_named = {dos_path, record_size};
}

lock_wait_spot lock_wait_spot_of(dos::Stream* stream, std::uint32_t offset, std::uint32_t length) {
    const named_file file = file_of(stream);
    if (file.path == nullptr || file.record_size == 0) return {"offset " + std::to_string(offset) + " of ", nullptr};
    const std::uint32_t first = offset / file.record_size + 1;
    // Uses the last byte of the region, not the one after it. With 100-byte records, offset 200
    // and length 100 end at byte 299, so first and last are both 3; length 300 ends at byte 499
    // and gives records 3 to 5.
    const std::uint32_t last = (offset + (length == 0 ? 1 : length) - 1) / file.record_size + 1;
    std::string place = first == last ? "record " + std::to_string(first)
                                      : "records " + std::to_string(first) + " to " + std::to_string(last);
    return {place + " of ", file.path};
}

std::string lock_wait_place(dos::Stream* stream, std::uint32_t offset, std::uint32_t length, path_text shown) {
    const lock_wait_spot spot = lock_wait_spot_of(stream, offset, length);
    if (spot.dos_path == nullptr) return spot.place + "a board file";
    return spot.place + (shown != nullptr ? shown(spot.dos_path) : std::string(spot.dos_path));
}

void tell_lock_waits_on_stderr(path_text shown, void (*before_line)()) {
    g_shown = shown;
    g_before_line = before_line;
    lock_wait_started = began;
    lock_wait_ended = ended;
}

}  // namespace kxboard
