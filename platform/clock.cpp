#include "platform/clock.hpp"

#include "platform/emul/board.hpp"

namespace dvr::platform {

timeval current_time()
{
    timeval now {};
    if (!emul::clock_now(now))
        ::gettimeofday(&now, nullptr);
    return now;
}

int set_current_time(const timeval& time)
{
    if (emul::is_board())
        return emul::set_clock(time);
    return ::settimeofday(&time, nullptr);
}

}  // namespace dvr::platform
