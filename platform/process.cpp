#include "platform/process.hpp"

#include "platform/emul/board.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace dvr::platform {

int run_shell(const char* command)
{
    return std::system(command);
}

std::FILE* open_pipe(const char* command)
{
    return ::popen(command, "r");
}

int close_pipe(std::FILE* pipe)
{
    return ::pclose(pipe);
}

namespace {

void wait_scaled(double seconds)
{
    double scaled = seconds * emul::wait_scale();
    timespec left {};
    left.tv_sec = static_cast<time_t>(scaled);
    left.tv_nsec = static_cast<long>((scaled - static_cast<double>(left.tv_sec)) * 1e9);
    // The monotonic clock: the recorder sets its wall clock while programs wait.
    timespec until {};
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += left.tv_sec;
    until.tv_nsec += left.tv_nsec;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_nsec -= 1000000000L;
        ++until.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace

void wait_seconds(unsigned seconds)
{
    wait_scaled(seconds);
}

void wait_microseconds(unsigned microseconds)
{
    wait_scaled(microseconds / 1e6);
}

void wait_forever()
{
    for (;;)
        ::pause();
}

}  // namespace dvr::platform
