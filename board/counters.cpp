// The message counters over USERS.DAT and USERS.SPM. A counter record
// beyond the end of USERS.SPM is first made by extending the file with
// zeroed records (USERS_SPM::extend), which never overwrites a record
// another node wrote meanwhile.
#include <kxboard/board/counters.h>

#include <algorithm>
#include <cstdint>

#include <kxboard/board/name_index.h>
#include <kxboard/board/hostfiles.h>
#include <kxboard/toolkit/paths.h>

namespace kxboard {

namespace {

constexpr std::int16_t kMaxMessageCount = INT16_MAX;
constexpr std::int32_t kMaxUserCounter = INT32_MAX;
// The last record whose bytes lie within a 32-bit file length.
constexpr std::int64_t kLastCounterRecord = INT32_MAX / sizeof(USERSSUPMESSAGES);

// The user number of a name, or 0: neither index holds it, or the entry's
// number is 0, which names no record of USERS.DAT.
std::uint16_t user_of(const char* name) {
    const std::int16_t number = user_number(name);
    return number == -1 ? 0 : static_cast<std::uint16_t>(number);
}

// message_count of record n becomes change(message_count), under one lock.
// The new count, or -1 when it was not written (reported).
template <typename Change>
std::int16_t update_count(std::int32_t n, Change change) {
    std::int16_t count = -1;
    const bool written = usersspm.update(n, [&](USERSSUPMESSAGES& r) {
        count = change(r.message_count.get());
        r.message_count = count;
        prepare_counter_record(r);
        return true;
    });
    return written ? count : std::int16_t{-1};
}

// The same for a record that may still lie beyond the end of the file;
// -1 also for record 0, which names none.
template <typename Change>
std::int16_t change_count(std::int32_t n, Change change) {
    if (n == 0 || !usersspm.extend(n)) return -1;
    return update_count(n, change);
}

}  // namespace

std::int32_t counter_record(std::int64_t user, std::int16_t conference) {
    if (user < 1 || conference < 1 || conference > mconf_count) return 0;
    const std::int64_t n = (user - 1) * mconf_count + conference;
    return n <= kLastCounterRecord ? static_cast<std::int32_t>(n) : 0;
}

std::int16_t clamped_count(std::int16_t count, std::int16_t delta) {
    const std::int32_t sum = std::int32_t{count} + delta;
    if (sum < 0) return 0;
    return sum > kMaxMessageCount ? kMaxMessageCount : static_cast<std::int16_t>(sum);
}

void count_message(const char* from_name, const char* to_name, std::int16_t conference) {
    if (counter_record(1, conference) == 0) return;
    if (const std::uint16_t from = user_of(from_name); from != 0) {
        // A failure was reported; the receiver's count is raised all the same.
        static_cast<void>(users.update(from, [](USERSDATA& r) {
            if (r.user_counter < kMaxUserCounter) r.user_counter = r.user_counter + 1;
            prepare_user_record(r);
            return true;
        }));
    }
    if (const std::uint16_t to = user_of(to_name); to != 0) {
        static_cast<void>(change_count(counter_record(to, conference), [](std::int16_t count) {
            return count < kMaxMessageCount ? static_cast<std::int16_t>(count + 1) : count;
        }));
    }
}

std::int16_t adjust_message_count(const char* name, std::int16_t conference, std::int16_t delta) {
    const std::uint16_t user = user_of(name);
    if (user == 0) return -1;
    return change_count(counter_record(user, conference),
                        [delta](std::int16_t count) { return clamped_count(count, delta); });
}

std::int16_t message_count(const char* name, std::int16_t conference) {
    const std::uint16_t user = user_of(name);
    const std::int32_t n = user == 0 ? 0 : counter_record(user, conference);
    if (n == 0) return -1;
    // A board only read, without USERS.SPM: no counter was ever raised.
    if (usersspm.is_open != 1 && file_exists(joined_path(SYSPATH, board_file::kUsersSpm).c_str()) == 0) {
        usersspm.record = USERSSUPMESSAGES{};
        return 0;
    }
    if (!usersspm.read_or_zero(n)) return -1;
    return usersspm.record.message_count.get();
}

void adjust_conference_counts(std::int16_t conference, std::int16_t delta) {
    if (counter_record(1, conference) == 0) return;
    // Users whose record would end beyond the file range are left out; as
    // the records grow with the user number, they are the last ones.
    const std::int64_t fitting = (kLastCounterRecord - conference) / mconf_count + 1;
    const auto last = static_cast<std::int32_t>(std::min<std::int64_t>(users.records(), fitting));
    if (last == 0 || !usersspm.extend(counter_record(last, conference))) return;
    auto add_delta = [delta](std::int16_t count) { return clamped_count(count, delta); };
    for (std::int32_t user = 1; user <= last; ++user)
        static_cast<void>(update_count(counter_record(user, conference), add_delta));
}

}  // namespace kxboard
