// The library's time arithmetic and its conversions between time_t, broken-down time and
// the texts of file names and logs, against the system's tz database.
#include "status/calendar_time.h"
#include "storage/index/flat_db.h"
#include "storage/index/index_maintenance.h"
#include "storage/index/search_db.h"
#include "storage/index/search_maps.h"
#include "storage/log/log_db.h"
#include "system/ipc.h"
#include "system/system_global.hpp"
#include "system/timekeeping.h"

#include "tests/support/lock_holder.hpp"
#include "tests/support/output.hpp"
#include "tests/system/time_world.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace dvr {
namespace {

using test::BoardClock;
using test::make_tm;
using test::use_zone;

constexpr time_t june_2017 = 1496857136;   // 2017-06-07 17:38:56 UTC

TEST(TimeNormalize, CarriesTheLowPartSoThatItStaysBelowTheBase)
{
    struct Case {
        int high, low, base;
        int want_high, want_low;
    };
    const Case cases[] = {
        {0, -120, 60, -2, 0},   // an exact negative multiple: never a low part equal to the base
        {0, 125, 60, 2, 5},    {5, -1, 60, 4, 59},  {0, -60, 60, -1, 0},  {1, -121, 60, -2, 59},
        {3, 59, 60, 3, 59},    {0, 24, 24, 1, 0},   {2016, 12, 12, 2017, 0}, {2017, -1, 12, 2016, 11},
        {7, 5, 0, 7, 5},   // no base: left as it is
        // Anything an int holds carries without overflow; a high part leaving int wraps.
        {INT_MAX, 120, 60, INT_MIN + 1, 0},
        {INT_MIN, -1, 60, INT_MAX, 59},
        {0, INT_MIN, 60, -35791395, 52},
        {0, INT_MAX, 60, 35791394, 7},
        {INT_MAX, INT_MAX, 1, -2, 0},
        {INT_MIN, INT_MIN, INT_MAX, INT_MAX - 1, INT_MAX - 1},
    };
    for (const Case& c : cases) {
        int high = c.high;
        int low = c.low;
        time_normalize(&high, &low, c.base);
        EXPECT_EQ(c.want_high, high) << c.high << " " << c.low << " / " << c.base;
        EXPECT_EQ(c.want_low, low) << c.high << " " << c.low << " / " << c.base;
    }
}

// Fields anywhere in int's range, as a caller may hand them over: carried in 64 bits (the
// sanitizer build stops at any overflow), a field that leaves int wrapping around; a year
// that leaves it has no time_t. (time_normalize: in its own table above.)
TEST(TimeFields, ExtremeValuesCarryWithoutOverflow)
{
    std::tm tm = make_tm(2017, 1, 5, 4, 3, 2);
    tm.tm_year = INT_MAX;
    tm.tm_mon = INT_MAX;
    EXPECT_STREQ("2147485547/21474836", time_tm_2_str(&tm));
    tm.tm_year = INT_MIN;
    tm.tm_mon = INT_MIN;
    EXPECT_STREQ("-2147481748/-214748", time_tm_2_str(&tm));

    std::tm late = make_tm(2017, 1, 5, INT_MAX, INT_MAX, 0);
    const struct tm* shifted = time_tm_add_dst_hour(&late);
    EXPECT_EQ(INT_MAX + 35791395LL - (1LL << 32), shifted->tm_hour);
    EXPECT_EQ(7, shifted->tm_min);

    {
        test::CaptureOutput quiet;
        const std::int32_t last = time_mktime(1970, 1, 1, 0, 0, INT_MAX);
        const std::int32_t first = time_mktime(1970, 1, 1, 0, 0, INT_MIN);
        time_mktime(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX);   // wraps, as the clock's counter
        time_mktime(INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN, INT_MIN);
        quiet.out();
        EXPECT_EQ(INT_MAX, last);
        EXPECT_EQ(INT_MIN, first);
    }

    use_zone("UTC0");
    struct Calendar {
        std::tm request;
        time_t want;   // -1: none (the year leaves int)
    };
    const Calendar calendar[] = {
        {make_tm(1970, 1, 1, 0, 0, INT_MAX, -1), 2147483647},
        {make_tm(1970, 1, 1, 0, 0, INT_MIN, -1), -2147483648LL},
        {make_tm(1970, 1, 1, 0, INT_MAX, 0, -1), 2147483647LL * 60},
        {make_tm(1970, 1, 1, INT_MIN, 0, 0, -1), -2147483648LL * 3600},
        {make_tm(1970, 1, INT_MAX, 0, 0, 0, -1), 2147483646LL * 86400},
        {make_tm(1970, 1, 1, INT_MAX, INT_MAX, INT_MAX, -1),
         2147483647LL * 3600 + 2147483647LL * 60 + 2147483647LL},
    };
    for (const Calendar& c : calendar) {
        std::tm request = c.request;
        EXPECT_EQ(c.want, time_tm_2_time_t(&request));
    }
    std::tm everything = make_tm(1970, 1, 1, 0, 0, 0, -1);
    everything.tm_year = INT_MAX;   // the last year a record holds
    std::tm request = everything;
    EXPECT_EQ(67768036160140800, time_tm_2_time_t(&request));
    request = everything;
    request.tm_mon = 12;   // the year after it
    EXPECT_EQ(-1, time_tm_2_time_t(&request));
    for (int extreme : {INT_MAX, INT_MIN}) {
        everything.tm_year = everything.tm_mon = everything.tm_mday = extreme;
        everything.tm_hour = everything.tm_min = everything.tm_sec = extreme;
        request = everything;
        EXPECT_EQ(-1, time_tm_2_time_t(&request)) << extreme;
        EXPECT_EQ(extreme, request.tm_year);   // left as it was
    }
}

TEST(TimeTmAddDstHour, AnHourLaterOnTheDstClockWithoutCarryingIntoTheDay)
{
    const std::tm evening = make_tm(2017, 6, 7, 23, 30, 15);
    const struct tm* shifted = time_tm_add_dst_hour(&evening);
    EXPECT_EQ(24, shifted->tm_hour);
    EXPECT_EQ(30, shifted->tm_min);
    EXPECT_EQ(15, shifted->tm_sec);
    EXPECT_EQ(7, shifted->tm_mday);
    EXPECT_EQ(1, shifted->tm_isdst);
    EXPECT_EQ(23, evening.tm_hour);

    const std::tm late = make_tm(2017, 6, 7, 10, 59, 0);
    EXPECT_EQ(shifted, time_tm_add_dst_hour(&late));   // one static record
    EXPECT_EQ(11, shifted->tm_hour);
    EXPECT_EQ(59, shifted->tm_min);
}

TEST(TimeMktime, SecondsSince1970WithoutAZoneAndTheLineItPrints)
{
    use_zone("Europe/Paris");   // plays no part
    struct Case {
        int year, month, day, hour, minute, second;
        std::int32_t want;
    };
    const Case cases[] = {
        {1970, 1, 1, 0, 0, 0, 0},
        {2000, 3, 1, 0, 0, 0, 951868800},
        {1970, 1, 1, 0, 0, 125, 125},              // 2 minutes 5 seconds
        {2017, 6, 7, 17, 38, 56, 1496857136},
        {2017, 6, 7, 24, 0, 0, 1496880000},       // hour 24: the next day
        {2016, 2, 29, 12, 0, 0, 1456747200},
        {2016, 13, 1, 0, 0, 0, 1483228800},       // month 13: January of the next year
        {2000, 0, 0, 0, 0, 0, 943920000},         // month 0, day 0: 30 November of the year before
        {2028, 3, 0, 0, 0, 0, 1835395200},        // day 0: the last of the month before, a 29 February
        {2038, 1, 19, 3, 14, 7, 2147483647},
        {2038, 1, 19, 3, 14, 8, INT32_MIN},       // the 32-bit count wraps
    };
    for (const Case& c : cases) {
        test::CaptureOutput output;
        const std::int32_t result = time_mktime(c.year, c.month, c.day, c.hour, c.minute, c.second);
        const std::string printed = output.out();
        EXPECT_EQ(c.want, result) << c.year << "-" << c.month << "-" << c.day;
        EXPECT_NE(std::string::npos, printed.find("= " + std::to_string(c.want) + "\n")) << printed;
    }
}

TEST(TimeTexts, LocalTimeAsText)
{
    use_zone("Europe/Paris");
    EXPECT_STREQ("2017/06/07 19:38:56", time_t_2_str(june_2017));
    EXPECT_STREQ("2017/01/01 01:00:00", time_t_2_str(1483228800));

    std::tm tm = make_tm(2017, 1, 5, 4, 3, 2);
    EXPECT_STREQ("2017/01/05 04:03:02", time_tm_2_str(&tm));
    tm.tm_year = 100000;   // six digits of year: the text is cut at its 19 characters
    EXPECT_STREQ("101900/01/05 04:03:", time_tm_2_str(&tm));

    const struct tm* local = time_localtime(june_2017);
    EXPECT_EQ(19, local->tm_hour);
    EXPECT_EQ(1, local->tm_isdst);
    // A record of the calling thread, refilled by its next call; another thread has its own.
    EXPECT_EQ(local, time_localtime(1483228800));
    EXPECT_EQ(0, local->tm_mon);
    const struct tm* other = nullptr;
    std::thread([&] { other = time_localtime(june_2017); }).join();
    EXPECT_NE(local, other);
    EXPECT_EQ(0, local->tm_mon);
}

// Calendar texts and fields in local time, in both seasons, whatever the season of "now".
TEST(TimeStr2TimeT, LocalTimeOfItsOwnDateInEitherSeason)
{
    struct Case {
        const char* zone;
        const char* text;
        time_t want;
    };
    const Case cases[] = {
        {"Europe/Paris", "2017/01/15 12:00:00", 1484478000},
        {"Europe/Paris", "2017/07/15 12:00:00", 1500112800},
        {"Europe/Paris", "2017-07-15T12:00:00", 1500112800},   // any separators
        {"US/Pacific", "2017/01/15 12:00:00", 1484510400},
        {"US/Pacific", "2017/07/15 12:00:00", 1500145200},
        {"Australia/Sydney", "2017/01/15 12:00:00", 1484442000},
        {"Australia/Sydney", "2017/07/15 12:00:00", 1500084000},
        {"Canada/Newfoundland", "2017/07/15 12:00:00", 1500129000},
        {"Asia/Kolkata", "2017/01/15 12:00:00", 1484461800},
        {"Asia/Seoul", "2017/07/15 12:00:00", 1500087600},
        {"Asia/Seoul", "2017/07/15", 1500044400},              // fields past the end read 0
    };
    BoardClock clock;
    for (time_t now : {time_t{1484481600}, time_t{1500120000}}) {   // January and July 2017
        clock.set(now);
        for (const Case& c : cases) {
            use_zone(c.zone);
            EXPECT_EQ(c.want, time_str_2_time_t(c.text)) << c.zone << " " << c.text << " in " << now;
        }
    }
    use_zone("Europe/Paris");
    const int january[6] = {0, 0, 12, 15, 0, 117};
    const int july[6] = {0, 0, 12, 15, 6, 117};
    EXPECT_EQ(1484478000, time_fields_2_time_t(january));
    EXPECT_EQ(1500112800, time_fields_2_time_t(july));
}

TEST(TimeLocalSeconds2TimeT, WallClockSecondsInEitherSeason)
{
    struct Case {
        const char* zone;
        time_t local_seconds;   // the local time read as if it were UTC
        time_t want;
    };
    const Case cases[] = {
        {"Europe/Paris", 1484481600, 1484478000},   // 2017-01-15 12:00
        {"Europe/Paris", 1500120000, 1500112800},   // 2017-07-15 12:00
        {"US/Pacific", 1500120000, 1500145200},
        {"Australia/Sydney", 1484481600, 1484442000},
        {"Asia/Seoul", 1500120000, 1500087600},
        {"US/Pacific", 1489287600, 1489312800},     // 2017-03-12 03:00, the first daylight hour
        {"Australia/Lord_Howe", 1484481600, 1484442000},   // daylight saving of half an hour
        {"Europe/Paris", 1509244200, 1509237000},   // 2017-10-29 02:30, repeated: the earlier
    };
    for (const Case& c : cases) {
        use_zone(c.zone);
        EXPECT_EQ(c.want, time_local_seconds_2_time_t(c.local_seconds)) << c.zone << " " << c.local_seconds;
    }
}

TEST(TimeFileName2TimeT, StartTimeOfRecordingAndExportNames)
{
    use_zone("Europe/Paris");
    BoardClock clock;
    clock.set(1484481600);   // January: the June names are still summer time
    struct Case {
        const char* name;
        time_t want;
    };
    const Case cases[] = {
        {"/hdda/20170607/20170607_173856_CMM.ps", 1496849936},
        {"20170607_173856_CMM.ps", 1496849936},
        {"/usba/backup/ch01__20170607_173856_CMM.ps", 1496849936},   // 6 characters in front
        {"/hdda/20170107/20170107_173856_CMM.ps", 1483807136},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, time_file_name_2_time_t(c.name)) << c.name;

    // A field that is not plain digits is read as strtol reads it: blanks and a sign before
    // the digits, nothing after them, 0 without a digit in front.
    const Case odd_fields[] = {
        {"2017 607_173856_CMM.ps", 1496849936},   // month " 6"
        {"20170607_1738+5_CMM.ps", 1496849885},   // second "+5"
        {"20170607_1738-5_CMM.ps", 1496849875},   // second -5: 17:37:55
        {"20170607_17385x_CMM.ps", 1496849885},   // second "5x"
        {"20170607_1738x5_CMM.ps", 1496849880},   // second "x5": 0
        {"2017060 _173856_CMM.ps", 1496245136},   // day "0 ": the day before the first, 31 May
    };
    for (const Case& c : odd_fields)
        EXPECT_EQ(c.want, time_file_name_2_time_t(c.name)) << c.name;

    for (const char* bad : {"/hdda/20170607/20170607_173856_CMMX.ps", "/hdda/20170607/"}) {
        test::CaptureOutput output;
        const time_t result = time_file_name_2_time_t(bad);
        EXPECT_EQ("time_file_name_2_time_t(): Invalid file naem \"" + std::string(bad) + "\"\n", output.out());
        EXPECT_EQ(0, result);
    }
}

TEST(TimeClock, SetOnlyTheBoardsClockAndReadItBack)
{
    const time_t machine_before = std::time(nullptr);
    BoardClock clock;
#if DVR_BOARD_NEWER
    EXPECT_EQ(1, time_set(june_2017, 250000));
#else
    EXPECT_EQ(1, time_set(june_2017));
#endif
    EXPECT_GE(std::time(nullptr), machine_before);   // the machine's clock did not move

    time_t seconds = 0;
    long microseconds = -1;
    EXPECT_EQ(0, time_get_now(&seconds, &microseconds));
    EXPECT_GE(seconds, june_2017);
    EXPECT_LT(seconds, june_2017 + 60);
    EXPECT_GE(microseconds, 0);
    EXPECT_LT(microseconds, 1000000);

    // Milliseconds of the day's time, the 32-bit count wrapped: 1496857136250 ms.
    const std::int32_t msec = time_get_msec();
    time_t after = 0;
    long after_us = 0;
    time_get_now(&after, &after_us);
    auto wrapped = [](time_t s, long us) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(s) * 1000 + us / 1000));
    };
    EXPECT_GE(static_cast<std::uint32_t>(msec - wrapped(seconds, microseconds)), 0u);
    EXPECT_LE(static_cast<std::uint32_t>(wrapped(after, after_us) - msec), 60000u);
    EXPECT_LT(msec, 0);   // 1496857136250 mod 2^32 lies above 2^31
}

TEST(TimeLock, OneProcessAtATime)
{
    ASSERT_EQ(0, time_lock());
    const int id = ::semget(IPC_KEY_TIME, 1, 0);
    ASSERT_GE(id, 0);
    auto try_take = [id] {
        return test::run_child([id] {
            sembuf take {0, -1, IPC_NOWAIT | SEM_UNDO};
            return ::semop(id, &take, 1) == 0 ? 0 : 1;
        }).status;
    };
    EXPECT_EQ(1, try_take());   // held here
    EXPECT_EQ(0, time_unlock());
    EXPECT_EQ(0, try_take());   // free again (the child's undo gives it back)
}

// Every conversion of time_t to local time (and of local time back) takes the time lock,
// under which another thread or process changes the zone: each waits while another program
// holds it.
TEST(TimeLock, EveryConversionOfLocalTimeWaitsForIt)
{
    use_zone("Europe/Paris");
    auto manual_window = [] {
        auto g = std::make_unique<system_global>();
        rec::set(sg::view(*g), sg::dst_manual, 1);
        return g;
    };
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"time_t_2_str", [] { time_t_2_str(june_2017); }},
        {"time_localtime", [] { time_localtime(june_2017); }},
        {"time_is_dst by the manual window", [&] { time_is_dst(june_2017, manual_window().get()); }},
        {"the maps: an hour of a day", [] { h_record_hour_of_day(2017, 6, 7, june_2017); }},
        {"the maps: a local time", [] { search_db_local_to_time(2017, 6, 7, 19, 38, 56); }},
        {"a log record", [] {
             log_db_record r;
             log_db_make_record(&r, 8, nullptr, "x");
         }},
        {"the flat index's time line", [] { file_db_print_time(june_2017); }},
        {"the maintenance's delete after", [] { search_db_delete_file_after_time(june_2017, nullptr); }},
#if DVR_BOARD_NEWER
        {"the record check", [] {
             search_db_record r {};
             std::memcpy(r.bytes + SEARCH_DB_RECORD_OFF_name, "20170607/20170607_193856_0AAA.ps", 33);
             rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_start, static_cast<std::uint32_t>(june_2017));
             rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_end, static_cast<std::uint32_t>(june_2017 + 60));
             search_db_record_is_valid(&r);
         }},
#endif
    };
    for (const Case& c : cases) {
        const test::ChildResult r =
            test::run_child([&c] { return test::waits_for_lock(IPC_KEY_TIME, c.call) ? 0 : 1; });
        EXPECT_EQ(0, r.status) << c.name << " did not wait for the time lock";
    }
}

}  // namespace
}  // namespace dvr
