// Inside the library: the time lock, calendar days, the DST hour without its static record,
// the one conversion of local time to time_t, and the per-process keeping of the zone
// helper's answers.
#pragma once

#include "system/ipc.hpp"

#include <chrono>
#include <cstddef>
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

// `low` in `base` (above 0): what it carries into the next field up and the rest, 0 <= rest
// < base, counted in 64 bits so that fields anywhere in int's range carry without overflow.
struct Carried {
    std::int64_t up;
    int rest;
};
Carried carried(std::int64_t low, int base);
// A field carried into: what leaves int wraps, as the boards' 32-bit arithmetic does.
int wrapped(std::int64_t value);

// time_tm_add_dst_hour's result, by value.
std::tm add_dst_hour(const std::tm& tm);

// ---- Local calendar time to time_t ---------------------------------------------------
// One conversion for everything the library files, shows or sorts by time (time texts,
// file names, logs, the index, maps, sort keys). A local calendar time is first counted in
// seconds as if it were UTC ("local seconds"); fields beyond their range carry over, in 64
// bits. The daylight saving is that of the date itself. A local time that occurs twice
// (the hour repeated when daylight saving ends) is the earlier instant, whatever was
// converted before: the system library's mktime answers it with whichever offset it used
// last.

// Local seconds of year (full), month (0 = January, any value), day, hour, minute,
// second.
std::int64_t local_seconds(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                           std::int64_t minute, std::int64_t second);

// The number `width` characters at `text` write in plain decimal digits, as the recorder
// writes every field of its time texts and file names; false when one of them is no digit
// (the caller then reads the field as its own conversion does).
inline bool plain_digits(const char* text, std::size_t width, int& value)
{
    value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const unsigned digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
        if (digit > 9)
            return false;
        value = value * 10 + static_cast<int>(digit);
    }
    return true;
}

// The broken-down form of local seconds (weekday and day of year too; DST flag, offset and
// zone name left as they are in `out`): false when the year leaves int.
bool local_fields(std::int64_t local, std::tm& out);

// The instant of a local time. A local time the clock skips (the hour when daylight saving
// starts) is read with the offset in force before the change, as mktime does: 02:30 becomes
// 03:30 daylight time. -1 outside what localtime can show.
time_t local_to_time_t(std::int64_t local);

// The zone set-up of this library changed the zone (the conversions take it anew).
void zone_changed();

// ---- time_t to local time --------------------------------------------------------------
// The one conversion of an instant to local calendar time (as localtime_r gives it), for
// everything the library shows, files or checks by local date: under the time lock, as
// the zone changes of time_zone_set_tz are. false when the instant cannot be shown.
bool local_time(time_t t, std::tm& out);

// The instant of a local time whose DST flag is `dst` (0 or 1; negative: either), the
// earlier of two; none in a skipped hour. `after` seconds are added to it and `out`
// receives the local time of the result (as localtime_r gives it).
bool local_instant(std::int64_t local, int dst, int after, time_t& result, std::tm& out);

// The local calendar date of many instants in a row (the records of an index): a day whose
// midnight and last second lie at one offset is looked up once, under the time lock, and its
// other instants are answered from it; the instants of other days are looked up one by one.
// A zone change of this library's zone set-up drops the day kept.
class LocalDays {
public:
    // false when the instant cannot be shown.
    bool date_of(time_t t, CivilDate& date);

private:
    unsigned changes_ = 0;
    time_t from_ = 0;
    time_t to_ = -1;   // the kept day's instants, both included; none while to_ < from_
    CivilDate date_ {};
};

// The instants of many local times in a row (the names of a day's recordings), as
// local_to_time_t answers them: a local day whose midnight and last second lie at one offset
// is looked up once, under the time lock, and its other times are reckoned from it; the times
// of other days are looked up one by one. A zone change of this library's zone set-up drops
// the day kept.
class LocalSeconds {
public:
    // -1 as local_to_time_t answers.
    time_t to_time_t(std::int64_t local);

private:
    unsigned changes_ = 0;
    std::int64_t from_ = 0;
    std::int64_t to_ = -1;   // the kept day's local seconds, both included; none while to_ < from_
    std::int64_t offset_ = 0;
};

// The zone helper's offset and DST answers are kept per process, for as long as they cannot
// change (an offset for an hour, a DST answer for the span around its time that the helper
// answers with it); off, every question runs the helper. On at start.
void keep_answers(bool on);
void forget_answers();

// How long the zone helper (and the zone dump) may take to answer before its question counts
// as failed: 30 seconds unless set. The dump of a zone with many changes takes seconds on a
// busy board; a helper that hangs must not hold the time lock for good.
void helper_deadline(std::chrono::milliseconds deadline);

}  // namespace dvr::timekeeping
