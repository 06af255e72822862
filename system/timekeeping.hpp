// Inside the library: the time lock, calendar days, the DST hour without its static record,
// and the per-process keeping of the zone helper's answers.
#pragma once

#include "system/ipc.hpp"

#include <cstdint>
#include <ctime>

namespace dvr::timekeeping {

// Semaphore 0x509.
extern constinit ipc::ResourceLock time_sem;

// Days from 1970-01-01 to a date of the Gregorian calendar (month 1..12, any year), and
// back.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day);
struct CivilDate {
    std::int64_t year;
    int month;   // 1..12
    int day;
};
CivilDate civil_from_days(std::int64_t days);

// time_tm_add_dst_hour's result, by value.
std::tm add_dst_hour(const std::tm& tm);

// The zone helper's offset and DST answers are kept per process, for as long as they cannot
// change (an hour); off, every question runs the helper. On at start.
void keep_answers(bool on);
void forget_answers();

}  // namespace dvr::timekeeping
