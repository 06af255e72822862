// What the time tests set up in their world: the zone of the process, the board's clock and
// the recorder's zone helper; and broken-down times.
#pragma once

#include "system/timekeeping.h"

#include "tests/support/build_paths.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace dvr::test {

inline void use_zone(const char* name)
{
    ::setenv("TZ", name, 1);
    ::tzset();
}

// A broken-down time: full year, month 1..12.
inline std::tm make_tm(int year, int month, int day, int hour, int minute, int second, int dst = 0)
{
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = dst;
    return tm;
}

// Sets the board's clock ("now" of every process of the world) without the machine's, and
// gives the world back its clock at the end of the test.
class BoardClock {
public:
    BoardClock() = default;
    BoardClock(const BoardClock&) = delete;
    BoardClock& operator=(const BoardClock&) = delete;
    ~BoardClock() { ::unlink("/dev/emulation.clock"); }

    void set(time_t t)
    {
#if DVR_BOARD_NEWER
        EXPECT_EQ(1, time_set(t, 0));
#else
        EXPECT_EQ(1, time_set(t));
#endif
    }
};

// The zone helper of this build, where the recorder has it: /bin/tzset (/bin is /usr/bin).
inline void install_zone_helper()
{
    world::write_file("/usr/bin/tzset", world::read_file(build::tzset), 0755);
}

}  // namespace dvr::test
