// A broken-down local time to time_t by bisection over what localtime gives.
#include "status/calendar_time.h"

#include "system/timekeeping.h"
#include "system/timekeeping.hpp"

#include <climits>
#include <cstdint>

namespace {

// Carries the day of the month into months and years: day 0 is the last day of the month
// before, day 32 of January is 1 February. false when the year leaves the record's range.
bool carry_days(std::tm& r)
{
    using namespace dvr::timekeeping;
    const std::int64_t days = days_from_civil(std::int64_t{r.tm_year} + 1900, r.tm_mon + 1, 1) + r.tm_mday - 1;
    const CivilDate date = civil_from_days(days);
    if (date.year - 1900 < INT_MIN || date.year - 1900 > INT_MAX)
        return false;
    r.tm_year = static_cast<int>(date.year - 1900);
    r.tm_mon = date.month - 1;
    r.tm_mday = date.day;
    return true;
}

// Where local time `m` lies from the request `r`: below 0 before it, 0 on it, above 0
// after it. A request in the other DST state is compared one hour on, on the DST clock.
int direction(const std::tm& m, const std::tm& r)
{
    int dir = m.tm_year - r.tm_year;
    if (dir == 0)
        dir = m.tm_mon - r.tm_mon;
    if (dir == 0)
        dir = m.tm_mday - r.tm_mday;
    if (dir != 0)
        return dir;
    std::tm found = m;
    std::tm wanted = r;
    if (m.tm_isdst == 1 && r.tm_isdst == 0)
        wanted = dvr::timekeeping::add_dst_hour(r);
    else if (r.tm_isdst == 1 && m.tm_isdst == 0)
        found = dvr::timekeeping::add_dst_hour(m);
    dir = found.tm_hour - wanted.tm_hour;
    if (dir == 0)
        dir = found.tm_min - wanted.tm_min;
    if (dir == 0)
        dir = found.tm_sec - wanted.tm_sec;
    return dir;
}

}  // namespace

extern "C" time_t time_tm_2_time_t(struct tm* tm)
{
    if (tm->tm_isdst > 1)
        tm->tm_isdst = 1;
    std::tm r = *tm;
    if (static_cast<unsigned>(r.tm_sec) > 61)
        time_normalize(&r.tm_min, &r.tm_sec, 60);
    time_normalize(&r.tm_hour, &r.tm_min, 60);
    time_normalize(&r.tm_mday, &r.tm_hour, 24);
    time_normalize(&r.tm_year, &r.tm_mon, 12);
    if (!carry_days(r))
        return -1;
    const int saved_seconds = r.tm_sec;
    r.tm_sec = 0;

    time_t t = 0;
    for (int bits = 31;;) {
        std::tm m {};
        ::localtime_r(&t, &m);
        const int dir = direction(m, r);
        if (dir == 0) {
            if (r.tm_isdst >= 0 && r.tm_isdst != m.tm_isdst)
                return -1;
            break;
        }
        if (bits < 0)
            return -1;
        --bits;
        if (bits < 0)
            t -= 1;
        else if (dir > 0)
            t -= static_cast<time_t>(1) << bits;
        else
            t += static_cast<time_t>(1) << bits;
    }
    t += saved_seconds;
    ::localtime_r(&t, tm);
    return t;
}
