// The log code's lines on standard output, each flushed at once, as the recorder's other
// lines are.
#pragma once

namespace dvr::logdb {

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace dvr::logdb
