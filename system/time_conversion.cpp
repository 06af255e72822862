// Conversions between time_t, broken-down time and the texts of file names and logs.
#include "system/timekeeping.h"
#include "system/timekeeping.hpp"

#include "platform/clock.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dvr::timekeeping {

constinit ipc::ResourceLock time_sem{IPC_KEY_TIME};

std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day)
{
    // Years counted from March, so that a leap day ends its year.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t of_era = year - era * 400;
    const std::int64_t of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
    return era * 146097 + of_cycle - 719468;
}

CivilDate civil_from_days(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t of_cycle = days - era * 146097;
    const std::int64_t of_era = (of_cycle - of_cycle / 1460 + of_cycle / 36524 - of_cycle / 146096) / 365;
    const std::int64_t of_year = of_cycle - (365 * of_era + of_era / 4 - of_era / 100);
    const std::int64_t month_from_march = (5 * of_year + 2) / 153;
    const auto day = static_cast<int>(of_year - (153 * month_from_march + 2) / 5 + 1);
    const auto month = static_cast<int>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    return {of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

Carried carried(std::int64_t low, int base)
{
    std::int64_t up = low / base;
    std::int64_t rest = low % base;
    if (rest < 0) {
        rest += base;
        --up;
    }
    return {up, static_cast<int>(rest)};
}

int wrapped(std::int64_t value)
{
    return static_cast<int>(value);
}

bool local_time(time_t t, std::tm& out)
{
    ipc::ResourceGuard held(time_sem);
    return ::localtime_r(&t, &out) != nullptr;
}

std::tm add_dst_hour(const std::tm& tm)
{
    std::tm shifted = tm;
    const Carried minutes = carried(std::int64_t {tm.tm_min} + 60, 60);
    shifted.tm_hour = wrapped(tm.tm_hour + minutes.up);
    shifted.tm_min = minutes.rest;
    shifted.tm_isdst = 1;
    return shifted;
}

}  // namespace dvr::timekeeping

namespace {

using dvr::timekeeping::time_sem;

// A local time with the daylight saving of its own date, not of today's. The recorder's
// processes take turns with the zone: the zone set-up of another process replaces what the
// system library reads.
time_t local_time_t(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                    std::int64_t minute, std::int64_t second)
{
    dvr::ipc::ResourceGuard held(time_sem);
    return dvr::timekeeping::local_to_time_t(
        dvr::timekeeping::local_seconds(year + 1900, month, day, hour, minute, second));
}

// Where year, month, day, hour, minute and second stand in a time text.
struct TextField {
    std::size_t at;
    std::size_t width;
};

// The local time written in the first `length` characters of `text`: each field read in
// base 10 from at most its width of characters, 0 when it lies past the end.
time_t text_time_t(const char* text, std::size_t length, const TextField (&fields)[6])
{
    int value[6] = {};
    for (std::size_t i = 0; i < 6; ++i) {
        const TextField& f = fields[i];
        if (f.at >= length)
            break;
        const std::size_t width = std::min(f.width, length - f.at);
        // Anything but plain digits (blanks, a sign, a short field) as strtol reads it.
        if (dvr::timekeeping::plain_digits(text + f.at, width, value[i]))
            continue;
        char digits[5] = {};
        std::memcpy(digits, text + f.at, width);
        value[i] = static_cast<int>(std::strtol(digits, nullptr, 10));
    }
    return local_time_t(value[0] - 1900, value[1] - 1, value[2], value[3], value[4], value[5]);
}

// "YYYY/MM/DD hh:mm:ss" into a result buffer; fields out of their range make the text
// longer, and it is cut at the buffer's end.
template <std::size_t N>
const char* write_time(char (&out)[N], const std::tm& tm)
{
    char text[80];
    std::snprintf(text, sizeof text, "%04lld/%02lld/%02d %02d:%02d:%02d", tm.tm_year + 1900LL,
                  tm.tm_mon + 1LL, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::size_t length = ::strnlen(text, N - 1);
    std::memcpy(out, text, length);
    out[length] = '\0';
    return out;
}

}  // namespace

extern "C" int time_lock(void)
{
    return time_sem.lock();
}

extern "C" int time_unlock(void)
{
    return time_sem.unlock();
}

extern "C" void time_normalize(int* high, int* low, int base)
{
    if (base <= 0)
        return;
    const dvr::timekeeping::Carried c = dvr::timekeeping::carried(*low, base);
    *high = dvr::timekeeping::wrapped(*high + c.up);
    *low = c.rest;
}

extern "C" struct tm* time_tm_add_dst_hour(const struct tm* tm)
{
    thread_local std::tm shifted;
    shifted = dvr::timekeeping::add_dst_hour(*tm);
    return &shifted;
}

extern "C" int32_t time_mktime(int year, int month, int day, int hour, int minute, int second)
{
    // Months beyond 1..12 carry into the years, days beyond their month into the next: the
    // calendar of local seconds, read as UTC.
    const std::int64_t seconds =
        dvr::timekeeping::local_seconds(year, std::int64_t {month} - 1, day, hour, minute, second);
    // As the clock's 32-bit counter: it wraps.
    const auto result = static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
    std::printf("time_mktime(%04d/%02d/%02d %02d:%02d:%02d) = %d\n", year, month, day, hour, minute,
                second, static_cast<int>(result));
    return result;
}

#if DVR_BOARD_NEWER
extern "C" int time_set(time_t seconds, long microseconds)
#else
extern "C" int time_set(time_t seconds)
#endif
{
    timeval time {};
    time.tv_sec = seconds;
#if DVR_BOARD_NEWER
    time.tv_usec = static_cast<suseconds_t>(microseconds);
#endif
    (void)dvr::platform::set_current_time(time);
    return 1;
}

extern "C" int time_get_now(time_t* seconds, long* microseconds)
{
    const timeval now = dvr::platform::current_time();
    if (seconds)
        *seconds = now.tv_sec;
    if (microseconds)
        *microseconds = static_cast<long>(now.tv_usec);
    return 0;
}

extern "C" int32_t time_get_msec(void)
{
    const timeval now = dvr::platform::current_time();
    const std::int64_t milliseconds = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(milliseconds));
}

extern "C" const char* time_t_2_str(time_t t)
{
    thread_local char text[32];
    std::tm local {};
    dvr::timekeeping::local_time(t, local);
    return write_time(text, local);
}

extern "C" const char* time_tm_2_str(const struct tm* tm)
{
    thread_local char text[20];
    return write_time(text, *tm);
}

extern "C" struct tm* time_localtime(time_t t)
{
    thread_local std::tm local;
    return dvr::timekeeping::local_time(t, local) ? &local : nullptr;
}

extern "C" time_t time_str_2_time_t(const char* text)
{
    static constexpr TextField fields[6] = {{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}};
    return text_time_t(text, ::strnlen(text, 19), fields);
}

extern "C" time_t time_fields_2_time_t(const int fields[6])
{
    return local_time_t(fields[5], fields[4], fields[3], fields[2], fields[1], fields[0]);
}

extern "C" time_t time_local_seconds_2_time_t(time_t local_seconds)
{
    dvr::ipc::ResourceGuard held(time_sem);
    return dvr::timekeeping::local_to_time_t(local_seconds);
}

extern "C" time_t time_file_name_2_time_t(const char* name)
{
    const char* slash = std::strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    const std::size_t length = std::strlen(base);
    std::size_t at = 0;
    if (length == 28) {
        at = 6;
    } else if (length != 22) {
        std::printf("time_file_name_2_time_t(): Invalid file naem \"%s\"\n", name);
        return 0;
    }
    // YYYYMMDD_hhmmss: the fields of a time text, without its separators.
    static constexpr TextField fields[6] = {{0, 4}, {4, 2}, {6, 2}, {9, 2}, {11, 2}, {13, 2}};
    return text_time_t(base + at, 15, fields);
}
