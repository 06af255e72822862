// A broken-down local time to time_t, with the library's rules for fields out of their range
// and for the DST flag, through the library's one conversion of local time.
#include "status/calendar_time.h"

#include "system/timekeeping.hpp"

#include <cstdint>

extern "C" time_t time_tm_2_time_t(struct tm* tm)
{
    using namespace dvr::timekeeping;
    if (tm->tm_isdst > 1)
        tm->tm_isdst = 1;
    // Seconds up to 61 stay out of the search, which is for the minute, and are added to
    // its result; more are carried into the minutes. Every field carries in 64 bits.
    std::int64_t minute = tm->tm_min;
    int after = tm->tm_sec;
    if (static_cast<unsigned>(tm->tm_sec) > 61) {
        const Carried seconds = carried(tm->tm_sec, 60);
        minute += seconds.up;
        after = seconds.rest;
    }
    const std::int64_t local =
        local_seconds(std::int64_t {tm->tm_year} + 1900, tm->tm_mon, tm->tm_mday, tm->tm_hour, minute, 0);
    time_t found = -1;
    std::tm shown {};
    if (!local_instant(local, tm->tm_isdst, after, found, shown))
        return -1;
    *tm = shown;
    return found;
}
