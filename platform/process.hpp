// How the library and the upgrade program run commands and wait.
#pragma once

#include <sys/types.h>

#include <cstdio>

namespace dvr::platform {

// A fixed command line through /bin/sh, as system(3); the result as system(3) gives it.
// Only for fixed texts: a name that comes from outside never goes into a shell line.
int run_shell(const char* command);

// A fixed command line through /bin/sh with its output to read, as popen(3) / pclose(3).
std::FILE* open_pipe(const char* command);
int close_pipe(std::FILE* pipe);

// The argv form, for commands that carry a name from outside (a disk's, a process's): no
// shell sees the arguments. argv[0] is looked up in PATH when it has no slash; argv ends
// with nullptr.

// Runs the command and waits for it; its status as waitpid(2) gives it, or -1 with errno
// when it cannot be started.
int run_command(const char* const argv[]);

// The command's standard output to read, as open_pipe gives it. Closing waits for it.
class CommandOutput {
public:
    explicit CommandOutput(const char* const argv[]);
    ~CommandOutput();
    CommandOutput(const CommandOutput&) = delete;
    CommandOutput& operator=(const CommandOutput&) = delete;

    // nullptr when the command could not be started (errno tells why).
    std::FILE* stream() const { return stream_; }
    // Its status as close_pipe gives it; -1 when it was not started.
    int close();

private:
    std::FILE* stream_ = nullptr;
    pid_t pid_ = -1;
};

// Waits for a child through interrupting signals; its status as waitpid(2) gives it, or -1.
int wait_for(pid_t pid);

// The fixed waits of the programs. They sleep the whole time even when a signal
// interrupts them; on an emulated board (platform/README.md) the time may be scaled down.
void wait_seconds(unsigned seconds);

// Sleeps that long on the monotonic clock, through interrupting signals.
void sleep_monotonic(double seconds);

// Blocks for good; only a signal's default action or a reset ends it.
[[noreturn]] void wait_forever();

}  // namespace dvr::platform
