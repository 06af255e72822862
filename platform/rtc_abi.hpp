// The two clock devices besides the I2C chip: the SoC's own clock (/dev/hi_rtc) and the
// platform's standard RTC (/dev/rtc0). Their records are 32-bit ints only, so the layout is
// the same on the 32-bit ARM recorders and on x86_64.
#pragma once

#include <cstdint>

namespace dvr::rtc {

// /dev/hi_rtc: full year, month 1..12, day, hour, minute, second, weekday (written as 0).
struct hi_rtc_time {
    std::int32_t year;
    std::int32_t month;
    std::int32_t day;
    std::int32_t hour;
    std::int32_t minute;
    std::int32_t second;
    std::int32_t weekday;
};
static_assert(sizeof(hi_rtc_time) == 28);

inline constexpr unsigned long HI_RTC_RD_TIME = 0x801C7009;
inline constexpr unsigned long HI_RTC_SET_TIME = 0x401C700A;

// /dev/rtc0: the kernel's struct rtc_time, a broken-down time as struct tm begins (month
// 0..11, years since 1900).
struct rtc_time {
    std::int32_t tm_sec;
    std::int32_t tm_min;
    std::int32_t tm_hour;
    std::int32_t tm_mday;
    std::int32_t tm_mon;
    std::int32_t tm_year;
    std::int32_t tm_wday;
    std::int32_t tm_yday;
    std::int32_t tm_isdst;
};
static_assert(sizeof(rtc_time) == 36);

inline constexpr unsigned long RTC_RD_TIME = 0x80247009;
inline constexpr unsigned long RTC_SET_TIME = 0x4024700A;

}  // namespace dvr::rtc
