// The board's wall clock through the seam: on an emulated board setting it sets only the
// board's own clock, which runs on from the time set; the machine's clock stays as it was.
#include "platform/clock.hpp"

#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace dvr {
namespace {

constexpr time_t june_2017 = 1496857136;   // 2017-06-07 17:38:56 UTC

time_t machine_clock()
{
    return std::time(nullptr);
}

double monotonic_seconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Each test leaves the board's settings and clock as it found them.
class BoardClock : public ::testing::Test {
protected:
    void SetUp() override { settings_ = world::read_file(world::board_settings); }
    void TearDown() override
    {
        world::write_file(world::board_settings, settings_);
        ::unlink("/dev/emulation.clock");
        ::unlink("/dev/board.clock");
    }

private:
    std::string settings_;
};

TEST_F(BoardClock, ReadsTheMachinesClockUntilSet)
{
    const time_t before = machine_clock();
    const timeval now = platform::current_time();
    EXPECT_GE(now.tv_sec, before);
    EXPECT_LE(now.tv_sec, machine_clock());
}

TEST_F(BoardClock, SettingItKeepsTheTimeInTheBoardsStateFileNotInTheMachine)
{
    ASSERT_GT(machine_clock(), june_2017 + 86400 * 365);
    timeval set {june_2017, 250000};
    ASSERT_EQ(0, platform::set_current_time(set));

    // Left where it was: the machine's clock is years past the time set.
    EXPECT_GT(machine_clock(), june_2017 + 86400 * 365);
    const std::string state = world::read_file("/dev/emulation.clock");
    EXPECT_EQ(0u, state.find("time = 1496857136.250000\nsince = ")) << state;

    // Another process of the board reads the same clock.
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        const timeval now = platform::current_time();
        ::_exit(now.tv_sec >= june_2017 && now.tv_sec < june_2017 + 60 ? 0 : 1);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(0, status);
}

TEST_F(BoardClock, RunsOnFromTheTimeSet)
{
    // Set 100 seconds ago by the monotonic clock.
    char state[128];
    std::snprintf(state, sizeof state, "time = %lld.500000\nsince = %.9f\n", static_cast<long long>(june_2017),
                  monotonic_seconds() - 100.0);
    world::write_file("/dev/emulation.clock", state);
    const timeval now = platform::current_time();
    EXPECT_GE(now.tv_sec, june_2017 + 100);
    EXPECT_LT(now.tv_sec, june_2017 + 160);
    EXPECT_GE(now.tv_usec, 0);
    EXPECT_LT(now.tv_usec, 1000000);
}

TEST_F(BoardClock, TheSettingNamesItsStateFileAndBadTimesAreRefused)
{
    world::write_file(world::board_settings, "device = board\nclock = board.clock\n");
    // A program of its own: a process reads the board's settings once.
    const test::ChildResult r = test::run_child([] {
        EXPECT_EQ(0, platform::set_current_time({-86400, 1}));   // 1969-12-31 00:00:00.000001
        EXPECT_EQ(0u, world::read_file("/dev/board.clock").find("time = -86400.000001\n"));
        const timeval now = platform::current_time();
        EXPECT_GE(now.tv_sec, -86400);
        EXPECT_LT(now.tv_sec, -86400 + 60);

        errno = 0;
        EXPECT_EQ(-1, platform::set_current_time({june_2017, 1000000}));
        EXPECT_EQ(EINVAL, errno);
        return testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(0, r.status) << r.out << r.err;
}

}  // namespace
}  // namespace dvr
