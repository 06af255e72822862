// Every minute of a year of local time, as the time texts, the file names and
// time_tm_2_time_t convert it, against the tz database (read through zdump), in zones of
// both hemispheres and past 2038. The conversion is the same in both board generations:
// these run in the newer one's tests.
#include "status/calendar_time.h"
#include "system/timekeeping.h"

#include "tests/system/time_world.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace dvr {
namespace {

using test::make_tm;
using test::use_zone;

// What the tz database says of a zone in some years: the offset and DST flag from each
// change on, as zdump -v lists the changes (the last second before and the first after).
class TzDatabase {
public:
    struct State {
        long offset;
        int dst;
        bool operator==(const State&) const = default;
    };
    struct Instant {
        time_t t;
        int dst;
    };

    TzDatabase(const char* zone, int first_year, int last_year)
    {
        const std::string command =
            "zdump -v -c " + std::to_string(first_year) + "," + std::to_string(last_year + 1) + " " + zone;
        std::FILE* out = ::popen(command.c_str(), "r");
        if (!out)
            throw std::runtime_error("cannot run " + command);
        static const std::regex line(
            R"(\S+ +\w{3} (\w{3}) +(\d+) (\d\d):(\d\d):(\d\d) (\d+) UT = .* isdst=(\d) gmtoff=(-?\d+)\s*)");
        static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
        char text[512];
        bool first = true;
        while (std::fgets(text, sizeof text, out)) {
            std::smatch m;
            const std::string s = text;
            if (!std::regex_match(s, m, line))
                continue;
            std::tm ut {};
            ut.tm_mon = static_cast<int>(months.find(m[1].str()) / 3);
            ut.tm_mday = std::stoi(m[2]);
            ut.tm_hour = std::stoi(m[3]);
            ut.tm_min = std::stoi(m[4]);
            ut.tm_sec = std::stoi(m[5]);
            ut.tm_year = std::stoi(m[6]) - 1900;
            const State state {std::stol(m[8]), std::stoi(m[7])};
            if (first) {
                before_ = state;
                first = false;
            } else if (!(state == last())) {
                changes_.push_back({::timegm(&ut), state});
            }
        }
        ::pclose(out);
        if (first || changes_.empty())
            throw std::runtime_error("no changes of " + std::string(zone) + " from zdump");
    }

    // The instants whose local time is `local` (the local time read as UTC), earliest first.
    std::vector<Instant> instants_of(std::int64_t local) const
    {
        std::vector<Instant> found;
        for (std::size_t i = 0; i <= changes_.size(); ++i) {
            const State& s = i == 0 ? before_ : changes_[i - 1].state;
            const std::int64_t t = local - s.offset;
            const bool after_start = i == 0 || t >= changes_[i - 1].from;
            const bool before_end = i == changes_.size() || t < changes_[i].from;
            if (after_start && before_end)
                found.push_back({static_cast<time_t>(t), s.dst});
        }
        return found;
    }

    // A local time the clock skips, read with the offset before the change.
    time_t skipped(std::int64_t local) const
    {
        for (std::size_t i = 0; i < changes_.size(); ++i) {
            const State& before = i == 0 ? before_ : changes_[i - 1].state;
            const State& after = changes_[i].state;
            if (changes_[i].from - 1 + before.offset < local && local < changes_[i].from + after.offset)
                return static_cast<time_t>(local - before.offset);
        }
        return -2;
    }

private:
    struct Change {
        time_t from;
        State state;
    };
    const State& last() const { return changes_.empty() ? before_ : changes_.back().state; }

    State before_ {};
    std::vector<Change> changes_;
};

// Every field of the record, as localtime fills it.
std::string fields(const std::tm& tm)
{
    char out[128];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d weekday %d day %d dst %d %+ld %s",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday,
                  tm.tm_yday, tm.tm_isdst, tm.tm_gmtoff, tm.tm_zone ? tm.tm_zone : "-");
    return out;
}

bool same_fields(const std::tm& a, const std::tm& b)
{
    return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_hour == b.tm_hour &&
           a.tm_min == b.tm_min && a.tm_sec == b.tm_sec && a.tm_wday == b.tm_wday && a.tm_yday == b.tm_yday &&
           a.tm_isdst == b.tm_isdst && a.tm_gmtoff == b.tm_gmtoff && std::string(a.tm_zone) == b.tm_zone;
}

// Collects the differences of a long run and shows the first few.
class Differences {
public:
    void note(const std::string& what)
    {
        if (++count_ <= 5)
            shown_ += what + "\n";
    }
    int count() const { return count_; }
    const std::string& shown() const { return shown_; }

private:
    int count_ = 0;
    std::string shown_;
};

struct ZoneYear {
    const char* zone;
    int year;
};

void PrintTo(const ZoneYear& p, std::ostream* out)
{
    *out << p.zone << " " << p.year;
}

class EveryMinuteOfAYear : public ::testing::TestWithParam<ZoneYear> {};

// Every local minute of the year as text, as a recording's file name and as a broken-down
// time with each DST flag, each at one of its seconds, against the tz database: the earlier
// instant of a repeated time, the offset before the change for a skipped one (none for
// time_tm_2_time_t, whose seconds 60 and 61 are added to the minute found). And the same
// answers as the system library's mktime gave them before, the repeated hour aside (mktime
// answers it by the offset it used last).
TEST_P(EveryMinuteOfAYear, AgainstTheTzDatabase)
{
    const ZoneYear& p = GetParam();
    use_zone(p.zone);
    const TzDatabase tz(p.zone, p.year, p.year);
    std::tm start = make_tm(p.year, 1, 1, 0, 0, 0);
    std::tm end = make_tm(p.year + 1, 1, 1, 0, 0, 0);
    Differences text, name, calendar, before;
    int repeated = 0;
    int skipped = 0;
    int minute = 0;
    for (std::int64_t local = ::timegm(&start); local < ::timegm(&end); local += 60, ++minute) {
        const int second = minute % 60;
        const auto l = static_cast<time_t>(local + second);
        std::tm at {};
        ::gmtime_r(&l, &at);
        const std::vector<TzDatabase::Instant> instants = tz.instants_of(local + second);
        const time_t want = instants.empty() ? tz.skipped(local + second) : instants.front().t;
        repeated += instants.size() > 1;
        skipped += instants.empty();

        char t[80];
        std::snprintf(t, sizeof t, "%04d/%02d/%02d %02d:%02d:%02d", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday,
                      at.tm_hour, at.tm_min, at.tm_sec);
        if (const time_t got = time_str_2_time_t(t); got != want)
            text.note(std::string(t) + ": " + std::to_string(got) + ", not " + std::to_string(want));
        char n[128];
        std::snprintf(n, sizeof n, "/hdda/%04d%02d%02d/%04d%02d%02d_%02d%02d%02d_CMM.ps", at.tm_year + 1900,
                      at.tm_mon + 1, at.tm_mday, at.tm_year + 1900, at.tm_mon + 1, at.tm_mday, at.tm_hour, at.tm_min,
                      at.tm_sec);
        if (const time_t got = time_file_name_2_time_t(n); got != want)
            name.note(std::string(n) + ": " + std::to_string(got) + ", not " + std::to_string(want));

        if (instants.size() != 2) {
            std::tm request = at;
            request.tm_isdst = -1;
            if (const time_t got = std::mktime(&request); got != want)
                before.note(std::string(t) + ": " + std::to_string(want) + ", mktime " + std::to_string(got));
        }

        const int seconds_after = minute % 62;
        const std::vector<TzDatabase::Instant> of_minute = tz.instants_of(local);
        for (int flag : {-1, 0, 1}) {
            time_t expected = -1;
            for (const TzDatabase::Instant& i : of_minute)
                if (flag < 0 || i.dst == flag) {
                    expected = i.t + seconds_after;
                    break;
                }
            std::tm request = at;
            request.tm_sec = seconds_after;
            request.tm_isdst = flag;
            const time_t got = time_tm_2_time_t(&request);
            std::tm shown {};
            if (expected != -1)
                ::localtime_r(&expected, &shown);
            if (got != expected || (got != -1 && !same_fields(request, shown)))
                calendar.note(std::string(t) + " second " + std::to_string(seconds_after) + " flag " +
                              std::to_string(flag) + ": " + std::to_string(got) + " " + fields(request) + ", not " +
                              std::to_string(expected) + " " + fields(shown));
        }
    }
    EXPECT_EQ(0, text.count()) << text.shown();
    EXPECT_EQ(0, name.count()) << name.shown();
    EXPECT_EQ(0, calendar.count()) << calendar.shown();
    EXPECT_EQ(0, before.count()) << before.shown();
    // The year has its changes: one repeated and one skipped hour (half an hour on Lord Howe).
    EXPECT_GE(repeated, 29);
    EXPECT_GE(skipped, 29);
}

// Both hemispheres, a half-hour change (Lord Howe), changes at midnight (São Paulo, 2018),
// and years past the 32-bit time_t.
INSTANTIATE_TEST_SUITE_P(Zones, EveryMinuteOfAYear,
                         ::testing::Values(ZoneYear {"Europe/Paris", 2017}, ZoneYear {"Australia/Sydney", 2017},
                                           ZoneYear {"Australia/Lord_Howe", 2017},
                                           ZoneYear {"America/Sao_Paulo", 2018}, ZoneYear {"Europe/Paris", 2040},
                                           ZoneYear {"Australia/Sydney", 2040}),
                         [](const ::testing::TestParamInfo<ZoneYear>& param) {
                             std::string name = std::string(param.param.zone) + "_" + std::to_string(param.param.year);
                             for (char& c : name)
                                 if (c == '/')
                                     c = '_';
                             return name;
                         });

}  // namespace
}  // namespace dvr
