// Local calendar time to time_t, as the time texts, the file names and time_tm_2_time_t
// convert it: the repeated hour whatever was converted before, a zone changed between two
// conversions. (Every minute of a year: local_time_year_test.cpp.)
#include "status/calendar_time.h"
#include "system/timekeeping.h"
#include "system/timekeeping.hpp"

#include "tests/system/time_world.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace dvr {
namespace {

using test::make_tm;
using test::use_zone;

// A time of the repeated hour is its earlier instant, whatever this thread (or the system
// library) converted before.
TEST(LocalTime, TheRepeatedHourIsTheEarlierInstantWhateverCameBefore)
{
    struct Case {
        const char* zone;
        const char* text;
        std::tm repeated;
        time_t earlier;
        std::tm summer;
        std::tm winter;
    };
    const Case cases[] = {
        {"Europe/Paris", "2017/10/29 02:30:00", make_tm(2017, 10, 29, 2, 30, 0, 0), 1509237000,
         make_tm(2017, 7, 1, 12, 0, 0, -1), make_tm(2017, 12, 1, 12, 0, 0, -1)},
        {"America/New_York", "2017/11/05 01:30:00", make_tm(2017, 11, 5, 1, 30, 0, 0), 1509859800,
         make_tm(2017, 7, 1, 12, 0, 0, -1), make_tm(2017, 12, 1, 12, 0, 0, -1)},
        {"Australia/Lord_Howe", "2017/04/02 01:45:00", make_tm(2017, 4, 2, 1, 45, 0, 0), 1491057900,
         make_tm(2017, 1, 1, 12, 0, 0, -1), make_tm(2017, 7, 1, 12, 0, 0, -1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        use_zone(c.zone);
        char name[32];
        std::snprintf(name, sizeof name, "%.4s%.2s%.2s_%.2s%.2s%.2s_CMM.ps", c.text, c.text + 5, c.text + 8,
                      c.text + 11, c.text + 14, c.text + 17);
        const std::pair<const char*, std::function<void()>> before[] = {
            {"nothing", [] {}},
            {"a summer time", [&] { std::tm tm = c.summer; time_tm_2_time_t(&tm); }},
            {"a winter time", [&] { std::tm tm = c.winter; time_tm_2_time_t(&tm); }},
            {"the later instant, asked with its flag", [&] { std::tm tm = c.repeated; time_tm_2_time_t(&tm); }},
            {"mktime of a summer and a winter time",
             [&] {
                 std::tm summer = c.summer;
                 std::tm winter = c.winter;
                 std::mktime(&summer);
                 std::mktime(&winter);
             }},
            {"a time of another zone",
             [&] {
                 use_zone("Asia/Kolkata");
                 time_str_2_time_t(c.text);
                 use_zone(c.zone);
             }},
        };
        for (const auto& step : before) {
            SCOPED_TRACE(step.first);
            const std::function<void()>& convert = step.second;
            // A thread of its own: nothing of this one's conversions is kept in it.
            std::thread fresh([&] {
                convert();
                EXPECT_EQ(c.earlier, time_str_2_time_t(c.text));
                convert();
                EXPECT_EQ(c.earlier, time_file_name_2_time_t(name));
                convert();
                std::tm unknown = c.repeated;
                unknown.tm_isdst = -1;
                EXPECT_EQ(c.earlier, time_tm_2_time_t(&unknown));
                EXPECT_EQ(1, unknown.tm_isdst);
            });
            fresh.join();
        }
    }
}

// The zone set between two conversions counts at once, also when it has the same names and
// offsets as the one before and only its rules differ.
TEST(LocalTime, AZoneSetBetweenTwoConversionsCounts)
{
    // Daylight saving ends on the fourth Sunday of October, 22 October 2017; then on the
    // last one, 29 October, as in Paris.
    use_zone("CET-1CEST,M3.5.0,M10.4.0/3");
    EXPECT_EQ(1509274800, time_str_2_time_t("2017/10/29 12:00:00"));   // standard time already
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(1509237000, time_str_2_time_t("2017/10/29 02:30:00"));   // the earlier, summer time

    // The library's own zone set-up.
    time_zone_set_tz(30);   // Europe/Paris
    EXPECT_EQ(1500112800, time_str_2_time_t("2017/07/15 12:00:00"));
    time_zone_set_tz(68);   // Australia/Sydney
    EXPECT_EQ(1500084000, time_str_2_time_t("2017/07/15 12:00:00"));
}

// The local dates of many instants in a row are localtime's, across every change of offset
// of a zone in both directions, and a zone set in between counts at once.
TEST(LocalTime, LocalDaysAreTheDatesOfLocaltime)
{
    timekeeping::LocalDays days;
    auto same = [&](time_t t) {
        std::tm tm {};
        ::localtime_r(&t, &tm);
        timekeeping::CivilDate date {};
        return days.date_of(t, date) && date.year == tm.tm_year + 1900 && date.month == tm.tm_mon + 1 &&
               date.day == tm.tm_mday;
    };
    for (const char* zone : {"Europe/Paris", "Australia/Lord_Howe", "America/Sao_Paulo"}) {
        SCOPED_TRACE(zone);
        use_zone(zone);
        // Every 7 minutes and 13 seconds of two years, and the seconds around each midnight
        // of UTC and of the zone.
        for (time_t t = 1483228800; t < 1483228800 + 2 * 366 * 86400; t += 7 * 60 + 13)
            ASSERT_TRUE(same(t)) << t;
        for (time_t day = 1483228800; day < 1483228800 + 2 * 366 * 86400; day += 86400)
            for (const time_t t : {day - 1, day, day + 36000 - 1, day + 36000, day + 39600 - 1, day + 39600})
                ASSERT_TRUE(same(t)) << t;
    }
    // A day kept in Paris is not Sydney's.
    time_zone_set_tz(30);
    ASSERT_TRUE(same(1500112800));   // 2017-07-15 12:00 in Paris
    time_zone_set_tz(68);
    EXPECT_TRUE(same(1500130800));   // 2017-07-15 15:00 UTC: the 15th in Paris, the 16th in Sydney
}

// The instants of many local times in a row are the library's one conversion's, across every
// change of offset of a zone in both directions (the repeated hour's earlier instant, the
// skipped hour's answer), and a zone set in between counts at once.
TEST(LocalTime, LocalSecondsAreTheOneConversions)
{
    timekeeping::LocalSeconds seconds;
    auto same = [&](std::int64_t local) {
        time_t one = 0;
        {
            ipc::ResourceGuard held(timekeeping::time_sem);
            one = timekeeping::local_to_time_t(local);
        }
        return seconds.to_time_t(local) == one;
    };
    for (const char* zone : {"Europe/Paris", "Australia/Lord_Howe", "America/Sao_Paulo"}) {
        SCOPED_TRACE(zone);
        use_zone(zone);
        // Local times every 7 minutes and 13 seconds of two years, and the seconds around
        // each local midnight and each change of offset (at most 3 hours from midnight).
        const std::int64_t from = 1483228800;   // 2017-01-01 00:00:00 read as local
        for (std::int64_t local = from; local < from + 2 * 366 * 86400; local += 7 * 60 + 13)
            ASSERT_TRUE(same(local)) << local;
        for (std::int64_t day = from; day < from + 2 * 366 * 86400; day += 86400)
            for (std::int64_t at = -1800; at <= 4 * 3600; at += 900)
                for (const std::int64_t local : {day + at - 1, day + at})
                    ASSERT_TRUE(same(local)) << local;
    }
    // A day kept in Paris is not Sydney's.
    time_zone_set_tz(30);
    ASSERT_EQ(seconds.to_time_t(1500120000), 1500112800);   // 2017-07-15 12:00 in Paris
    time_zone_set_tz(68);
    EXPECT_EQ(seconds.to_time_t(1500123600), 1500087600);   // 13:00 the same day in Sydney
}

}  // namespace
}  // namespace dvr
