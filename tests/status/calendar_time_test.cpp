// A broken-down local time to time_t, against the system's tz database: round trips over
// random minutes, fields out of their range, the skipped and the repeated hour and the
// rules of the DST flag.
#include "status/calendar_time.h"

#include "tests/system/time_world.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

namespace dvr {
namespace {

using test::make_tm;
using test::use_zone;

std::string text(const std::tm& tm)
{
    char out[64];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d dst %d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_isdst);
    return out;
}

std::tm local(time_t t)
{
    std::tm tm {};
    ::localtime_r(&t, &tm);
    return tm;
}

// Any minute of the 32-bit range and back, with the DST flag it has and with a flag of -1.
TEST(TimeTm2TimeT, RoundTripsOverRandomMinutesInSeveralZones)
{
    std::mt19937 random(4102);
    std::uniform_int_distribution<long long> minutes(-35791394, 35791393);   // the 32-bit range
    for (const char* zone : {"Europe/Paris", "US/Pacific", "Australia/Adelaide", "Canada/Newfoundland",
                             "America/Sao_Paulo", "Asia/Kolkata", "Asia/Seoul"}) {
        use_zone(zone);
        for (int i = 0; i < 400; ++i) {
            const auto t = static_cast<time_t>(minutes(random) * 60);
            const std::tm want = local(t);

            std::tm request = want;
            ASSERT_EQ(t, time_tm_2_time_t(&request)) << zone << " " << text(want);
            EXPECT_EQ(text(want), text(request)) << zone;

            std::tm unknown = want;
            unknown.tm_isdst = -1;
            const time_t found = time_tm_2_time_t(&unknown);
            // The repeated hour has two answers; either shows the time asked for.
            ASSERT_NE(-1, found) << zone << " " << text(want);
            std::tm shown = local(found);
            std::tm asked = want;
            shown.tm_isdst = asked.tm_isdst = 0;
            EXPECT_EQ(text(asked), text(shown)) << zone;
        }
    }
}

TEST(TimeTm2TimeT, FieldsOutOfTheirRangeCarryOver)
{
    use_zone("Europe/Paris");
    struct Case {
        const char* what;
        std::tm request;
        time_t want;
        std::string shown;
    };
    const Case cases[] = {
        {"second 61 stays and is added after the search", make_tm(2017, 6, 7, 10, 20, 61, -1), 1496823661,
         "2017-06-07 10:21:01 dst 1"},
        {"second 62 is carried", make_tm(2017, 6, 7, 10, 20, 62, -1), 1496823662, "2017-06-07 10:21:02 dst 1"},
        {"day 0 of March 2018", make_tm(2018, 3, 0, 12, 0, 0, -1), 1519815600, "2018-02-28 12:00:00 dst 0"},
        {"day 0 of March 2017", make_tm(2017, 3, 0, 12, 0, 0, -1), 1488279600, "2017-02-28 12:00:00 dst 0"},
        {"day 0 of March 2016", make_tm(2016, 3, 0, 12, 0, 0, -1), 1456743600, "2016-02-29 12:00:00 dst 0"},
        {"day -1 of January 2017", make_tm(2017, 1, -1, 12, 0, 0, -1), 1483095600, "2016-12-30 12:00:00 dst 0"},
        {"day 29 of February 2017", make_tm(2017, 2, 29, 12, 0, 0, 0), 1488366000, "2017-03-01 12:00:00 dst 0"},
        {"month 12 of 2016", make_tm(2016, 13, 15, 12, 0, 0, 0), 1484478000, "2017-01-15 12:00:00 dst 0"},
        {"month -1 of 2017", make_tm(2017, 0, 15, 12, 0, 0, 0), 1481799600, "2016-12-15 12:00:00 dst 0"},
        {"-120 minutes", make_tm(2017, 1, 15, 14, -120, 0, 0), 1484478000, "2017-01-15 12:00:00 dst 0"},
        {"hour 36", make_tm(2017, 1, 14, 36, 0, 0, 0), 1484478000, "2017-01-15 12:00:00 dst 0"},
    };
    for (const Case& c : cases) {
        std::tm request = c.request;
        EXPECT_EQ(c.want, time_tm_2_time_t(&request)) << c.what;
        EXPECT_EQ(c.shown, text(request)) << c.what;
    }
}

TEST(TimeTm2TimeT, TheDstFlagMustBeTheOneTheTimeHas)
{
    struct Case {
        const char* what;
        const char* zone;
        std::tm request;
        time_t want;   // -1: none
    };
    const Case cases[] = {
        {"no daylight saving, flag 1", "Asia/Seoul", make_tm(2017, 7, 15, 12, 0, 0, 1), -1},
        {"no daylight saving, flag 0", "Asia/Seoul", make_tm(2017, 7, 15, 12, 0, 0, 0), 1500087600},
        {"no daylight saving, flag -1", "Asia/Seoul", make_tm(2017, 7, 15, 12, 0, 0, -1), 1500087600},
        {"summer, flag 1", "Europe/Paris", make_tm(2017, 7, 15, 12, 0, 0, 1), 1500112800},
        {"summer, flag 0: not an hour off but none", "Europe/Paris", make_tm(2017, 7, 15, 12, 0, 0, 0), -1},
        {"winter, flag 1", "Europe/Paris", make_tm(2017, 1, 15, 12, 0, 0, 1), -1},
        {"skipped hour, flag -1", "US/Pacific", make_tm(2017, 3, 12, 2, 30, 0, -1), -1},
        {"skipped hour, flag 0", "US/Pacific", make_tm(2017, 3, 12, 2, 30, 0, 0), -1},
        {"skipped hour, flag 1", "US/Pacific", make_tm(2017, 3, 12, 2, 30, 0, 1), -1},
        {"before the skipped hour", "US/Pacific", make_tm(2017, 3, 12, 1, 59, 0, -1), 1489312740},
        {"after the skipped hour", "US/Pacific", make_tm(2017, 3, 12, 3, 0, 0, -1), 1489312800},
        {"repeated hour, daylight time", "US/Pacific", make_tm(2017, 11, 5, 1, 30, 0, 1), 1509870600},
        {"repeated hour, standard time", "US/Pacific", make_tm(2017, 11, 5, 1, 30, 0, 0), 1509874200},
        // time_t is 64 bits on every build: no end at 2038, and local mean time before 1911.
        {"after 2038", "Europe/Paris", make_tm(2040, 1, 1, 0, 0, 0, -1), 2208985200},
        {"summer after 2038", "Europe/Paris", make_tm(2040, 7, 15, 12, 0, 0, 1), 2225959200},
        {"before December 1901", "Europe/Paris", make_tm(1900, 6, 1, 0, 0, 0, -1), -2195942961},
    };
    for (const Case& c : cases) {
        use_zone(c.zone);
        std::tm request = c.request;
        const time_t found = time_tm_2_time_t(&request);
        EXPECT_EQ(c.want, found) << c.what;
        // Rewritten with the local time found; left as it was when there is none.
        EXPECT_EQ(text(c.want == -1 ? c.request : local(found)), text(request)) << c.what;
    }

    // The repeated hour without a flag: the earlier of its two times.
    use_zone("US/Pacific");
    std::tm repeated = make_tm(2017, 11, 5, 1, 30, 0, -1);
    EXPECT_EQ(1509870600, time_tm_2_time_t(&repeated));
    EXPECT_EQ(1, repeated.tm_isdst);
}

TEST(TimeTm2TimeT, AFlagAboveOneIsStoredBackAsOne)
{
    use_zone("Asia/Seoul");
    std::tm request = make_tm(2017, 7, 15, 12, 0, 0, 5);
    EXPECT_EQ(-1, time_tm_2_time_t(&request));   // daylight time in a zone without it
    EXPECT_EQ(text(make_tm(2017, 7, 15, 12, 0, 0, 1)), text(request));

    use_zone("Europe/Paris");
    request = make_tm(2017, 7, 15, 12, 0, 0, 5);
    EXPECT_EQ(1500112800, time_tm_2_time_t(&request));
    EXPECT_EQ(1, request.tm_isdst);
    EXPECT_EQ(6, request.tm_wday);   // the whole record is the local time found
    EXPECT_EQ(195, request.tm_yday);
}

}  // namespace
}  // namespace dvr
