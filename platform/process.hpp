// How the library and the upgrade program run commands and wait.
#pragma once

#include <cstdio>

namespace dvr::platform {

// A fixed command line through /bin/sh, as system(3); the result as system(3) gives it.
// Only for fixed texts: a name that comes from outside never goes into a shell line.
int run_shell(const char* command);

// A fixed command line through /bin/sh with its output to read, as popen(3) / pclose(3).
std::FILE* open_pipe(const char* command);
int close_pipe(std::FILE* pipe);

// The fixed waits of the programs. They sleep the whole time even when a signal
// interrupts them; on an emulated board (platform/README.md) the time may be scaled down.
void wait_seconds(unsigned seconds);
void wait_microseconds(unsigned microseconds);

// Blocks for good; only a signal's default action or a reset ends it.
[[noreturn]] void wait_forever();

}  // namespace dvr::platform
