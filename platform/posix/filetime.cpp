// File date and time as packed DOS stamps, today's date and the time.

#include "platform/posix/internal.h"

namespace kxboard::dos::posix {

namespace {

// The local time of t, under the zone as set now; all zeros, and false,
// when it cannot be had.
bool local_time(std::time_t t, struct tm* tm) {
    std::memset(tm, 0, sizeof *tm);
    ::tzset();
    return ::localtime_r(&t, tm) != nullptr;
}

// ================================================================ file time

void pack_time(std::time_t t, std::uint16_t* date, std::uint16_t* time) {
    struct tm tm;
    if (!local_time(t, &tm) || tm.tm_year < 80) {
        *date = (1 << 5) | 1;  // 1980-01-01 00:00:00, the first stamp DOS knows
        *time = 0;
        return;
    }
    if (tm.tm_year > 207) {
        *date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        *time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    *date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    *time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
}

}  // namespace

}  // namespace kxboard::dos::posix

namespace kxboard::dos {

using namespace kxboard::dos::posix;

// ================================================================ file time

int getftime(int handle, std::uint16_t* date, std::uint16_t* time) {
    struct stat st;
    if (sys_fstat(handle, &st) != 0) {
        fail_errno(errno);
        return -1;
    }
    pack_time(st.st_mtime, date, time);
    return 0;
}

int setftime(int handle, std::uint16_t date, std::uint16_t time) {
    // Buffered text written at close would move the stamp again.
    if (Stream* s = stream_of_handle(handle); s != nullptr && s->text && !flush_text(s)) return -1;
    struct tm tm;
    std::memset(&tm, 0, sizeof tm);
    tm.tm_year = (date >> 9) + 80;
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_min = (time >> 5) & 63;
    tm.tm_sec = (time & 31) * 2;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) {
        fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = t;
    times[0].tv_nsec = times[1].tv_nsec = 0;
    if (sys_futimens(handle, times) != 0) {
        fail_errno(errno);
        return -1;
    }
    return 0;
}

// ================================================================ time

void getdate(Date* date) {
    struct tm tm;
    local_time(std::time(nullptr), &tm);
    date->year = static_cast<std::int16_t>(tm.tm_year + 1900);
    date->month = static_cast<std::uint8_t>(tm.tm_mon + 1);
    date->day = static_cast<std::uint8_t>(tm.tm_mday);
}

void gettime(Time* time) {
    struct timespec now;
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) now = {std::time(nullptr), 0};
    struct tm tm;
    local_time(now.tv_sec, &tm);
    time->hour = static_cast<std::uint8_t>(tm.tm_hour);
    time->minute = static_cast<std::uint8_t>(tm.tm_min);
    time->second = static_cast<std::uint8_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    time->hundredth = static_cast<std::uint8_t>(now.tv_nsec / 10000000L);
}

}  // namespace kxboard::dos
