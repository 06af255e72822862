// The wall clock of the board: what the library reads as "now" and what setting the system
// time changes.
#pragma once

#include <sys/time.h>

namespace dvr::platform {

// The time of day, as gettimeofday(2) gives it; on an emulated board the board's own clock
// (platform/README.md, "Board settings").
timeval current_time();

// Sets the time of day, as settimeofday(2) without a zone: 0, or -1 with errno. On an
// emulated board only the board's own clock is set, never the machine's.
int set_current_time(const timeval& time);

}  // namespace dvr::platform
