// File date and time as packed DOS stamps in local time, today's date and
// the time.

#include "platform/windows/internal.h"

#include <cstring>

namespace kxboard::dos::win {

namespace {

// The stamp of t, local time at that moment (its own daylight saving rule).
void pack_time(const FILETIME& t, std::uint16_t* date, std::uint16_t* time) {
    SYSTEMTIME utc, local;
    // A null zone means the system's current one. A failed conversion shares the branch for years
    // before 1980, so the caller always gets a valid stamp.
    if (!FileTimeToSystemTime(&t, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
        local.wYear < 1980) {
        *date = (1 << 5) | 1;  // 1980-01-01 00:00:00, the first stamp DOS knows
        *time = 0;
        return;
    }
    // The year field has seven bits, so it ends at 1980 + 127 = 2107; later times become its last
    // stamp, whose seconds field 29 means 58.
    if (local.wYear > 2107) {
        *date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        *time = static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29);
        return;
    }
    *date = static_cast<std::uint16_t>(((local.wYear - 1980) << 9) | (local.wMonth << 5) | local.wDay);
    *time = static_cast<std::uint16_t>((local.wHour << 11) | (local.wMinute << 5) | (local.wSecond / 2));
}

// The reverse of pack_time, for local time in the current zone. The fields are not checked here: a
// month of 0 or an hour of 24 makes the conversion fail, which gives false.
bool unpack_time(std::uint16_t date, std::uint16_t time, FILETIME* t) {
    SYSTEMTIME local, utc;
    std::memset(&local, 0, sizeof local);
    // For example, date 23073 gives 45 + 1980 = 2025, month 721 & 15 = 1 and day 1.
    local.wYear = static_cast<WORD>((date >> 9) + 1980);
    local.wMonth = static_cast<WORD>((date >> 5) & 15);
    local.wDay = static_cast<WORD>(date & 31);
    local.wHour = static_cast<WORD>(time >> 11);
    local.wMinute = static_cast<WORD>((time >> 5) & 63);
    // Seconds are stored halved, so an odd second comes back one lower: 37 is packed as 18 and
    // read as 36.
    local.wSecond = static_cast<WORD>((time & 31) * 2);
    return TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) && SystemTimeToFileTime(&utc, t);
}

}  // namespace

}  // namespace kxboard::dos::win

namespace kxboard::dos {

// Gives the last-write time; date and time are left untouched when it returns -1.
int getftime(int handle, std::uint16_t* date, std::uint16_t* time) {
    HANDLE os = win::os_handle(handle);
    if (os == INVALID_HANDLE_VALUE) return -1;
    FILETIME written;
    if (!GetFileTime(os, nullptr, nullptr, &written)) {
        win::fail_win32(GetLastError());
        return -1;
    }
    win::pack_time(written, date, time);
    return 0;
}

int setftime(int handle, std::uint16_t date, std::uint16_t time) {
    // Buffered text written at close would move the stamp again.
    if (Stream* s = win::stream_of_handle(handle); s != nullptr && s->text && !win::flush_text(s)) return -1;
    HANDLE os = win::os_handle(handle);
    if (os == INVALID_HANDLE_VALUE) return -1;
    FILETIME t;
    if (!win::unpack_time(date, time, &t)) {  // no such day or hour
        win::fail(ERR_INVALID_FUNCTION);
        return -1;
    }
    // The creation time is left alone (null); last access and last write both take the stamp.
    if (!SetFileTime(os, nullptr, &t, &t)) {
        win::fail_win32(GetLastError());
        return -1;
    }
    return 0;
}

void getdate(Date* date) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    date->year = static_cast<std::int16_t>(now.wYear);
    date->month = static_cast<std::uint8_t>(now.wMonth);
    date->day = static_cast<std::uint8_t>(now.wDay);
}

void gettime(Time* time) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    time->hour = static_cast<std::uint8_t>(now.wHour);
    time->minute = static_cast<std::uint8_t>(now.wMinute);
    time->second = static_cast<std::uint8_t>(now.wSecond);
    // Milliseconds 0 to 999 become 0 to 99, cut rather than rounded: 987 gives 98.
    time->hundredth = static_cast<std::uint8_t>(now.wMilliseconds / 10);
}

}  // namespace kxboard::dos
