// What the library's time conversions cost beside the system library's mktime on the same
// local times (the file-name conversion, which takes the time lock, beside mktime under
// that lock), and what keeping the zone helper's answers saves, measured in the same run
// inside a world of its own (the zone helper installed as /bin/tzset, zone Europe/Paris).
//
//     time_bench [ROUNDS]    conversions per measurement (default 200000); the zone
//                            questions are a fixed day of recording files
#include "status/calendar_time.h"
#include "system/timekeeping.h"
#include "system/timekeeping.hpp"

#include "bench/bench_world.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace {

using dvr::bench::per_second_by_turns;
using dvr::bench::repeats;

constexpr time_t first_file = 1496793600;   // 2017-06-07 00:00:00 UTC
constexpr int file_minutes = 10;            // one recording file per channel every 10 minutes
constexpr int files_per_day = 24 * 60 / file_minutes;
constexpr int paris = 30;   // index of time_zone_table

volatile long long sink;   // results go here, so that no call is left out

// Recording file names of one day after another, and the same local times broken down.
struct Samples {
    std::vector<std::string> names;
    std::vector<std::tm> times;
};

Samples samples(long count)
{
    Samples s;
    for (long i = 0; i < count; ++i) {
        const time_t t = first_file + static_cast<time_t>(i % 100000) * 97;
        std::tm local {};
        ::localtime_r(&t, &local);
        char name[128];
        std::snprintf(name, sizeof name, "/hdda/%04d%02d%02d/%04d%02d%02d_%02d%02d%02d_CMM.ps", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                      local.tm_hour, local.tm_min, local.tm_sec);
        s.names.push_back(name);
        local.tm_isdst = -1;
        s.times.push_back(local);
    }
    return s;
}

// Rates per second; the ratio is of the times a call takes: library over baseline.
void report(const char* what, double library, const char* baseline, double base, const char* goal)
{
    std::printf("%-32s library %10.0f   %-26s %10.0f   time library/baseline %.2f  (goal: at most %s)\n", what,
                library, baseline, base, base / library, goal);
}

// The backup stamps each copied file with its local time: the zone's offset and whether
// daylight saving is in force, one question each per file.
void zone_questions_of_a_day()
{
    for (int i = 0; i < files_per_day; ++i) {
        const time_t t = first_file + static_cast<time_t>(i) * file_minutes * 60;
        sink = sink + time_get_timeoffset(paris) + time_get_dst(t, paris);
    }
}

int bench(long rounds)
{
    dvr::world::write_file("/usr/bin/tzset", dvr::world::read_file(DVR_TZSET), 0755);
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();
    const Samples s = samples(rounds);

    // What the file-name conversion did before it had a conversion of its own: the system
    // library's mktime, under the same time lock.
    const auto [names, locked_mktimes] = per_second_by_turns(
        rounds,
        [&] {
            for (const std::string& name : s.names)
                sink = sink + time_file_name_2_time_t(name.c_str());
        },
        [&] {
            for (const std::tm& tm : s.times) {
                std::tm copy = tm;
                dvr::ipc::ResourceGuard held(dvr::timekeeping::time_sem);
                sink = sink + std::mktime(&copy);
            }
        });
    const auto [calendar, mktimes] = per_second_by_turns(
        rounds,
        [&] {
            for (const std::tm& tm : s.times) {
                std::tm copy = tm;
                sink = sink + time_tm_2_time_t(&copy);
            }
        },
        [&] {
            for (const std::tm& tm : s.times) {
                std::tm copy = tm;
                sink = sink + std::mktime(&copy);
            }
        });

    const long questions = 2L * files_per_day;
    const auto [asked, kept] = per_second_by_turns(
        questions,
        [] {
            dvr::timekeeping::keep_answers(false);
            zone_questions_of_a_day();
        },
        [] {
            dvr::timekeeping::keep_answers(true);
            dvr::timekeeping::forget_answers();   // each day's questions start afresh
            zone_questions_of_a_day();
        });

    std::printf("per second, best of %d runs of %ld, zone Europe/Paris:\n", repeats, rounds);
    report("recording file name to time_t", names, "mktime under the time lock", locked_mktimes, "1.2");
    report("time_tm_2_time_t", calendar, "mktime", mktimes, "2");
    std::printf("zone questions (offset and DST per file, %d files of a day), by turns:\n", files_per_day);
    std::printf("%-32s helper each time %8.0f   answers kept %10.0f   gain %.1f  (goal: at least 50)\n", "questions",
                asked, kept, kept / asked);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    dvr::world::Options options;
    options.binds.push_back({DVR_TZSET});
    return dvr::bench::main_in_world("time_bench", argc, argv, 200000, options, bench);
}
