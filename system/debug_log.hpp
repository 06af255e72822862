// The debug line's time stamp, for the library's own use and its tests.
#pragma once

#include <sys/time.h>

#include <string>

namespace dvr::debug_log {

// "[YYYY/MM/DD hh:mm:ss.mmm] : " for a time of day, in local time.
std::string prefix(const timeval& time);

// A debug line on standard output only (flushed at once), with the time stamp of the file's
// lines: the progress lines that the debug file does not keep.
void stamped(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dvr::debug_log
