// The debug line's time stamp, for the library's own use and its tests.
#pragma once

#include <sys/time.h>

#include <string>

namespace dvr::debug_log {

// "[YYYY/MM/DD hh:mm:ss.mmm] : " for a time of day, in local time.
std::string prefix(const timeval& time);

}  // namespace dvr::debug_log
