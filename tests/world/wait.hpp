// How a test, or the simulated recorder, waits for what another process or thread brings
// about: for that state itself (a process that runs a program, a waiter on a semaphore, a
// file, a line in a log), looked at again and again, never for a time. On a loaded machine or
// under qemu any time is too short once in a while; the state comes when it comes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string_view>

namespace dvr::world {

// The last resort of every wait: far beyond what a loaded machine or qemu takes to bring a
// state about, and well inside ctest's time-out, so that a state that never comes (a hang, a
// broken mechanism) fails the test as itself instead of ending it at the time-out.
inline constexpr std::chrono::seconds wait_guard {60};

// Looks at `ready` until it holds: true then, false only once `guard` has passed first. The
// pauses between looks grow from a tenth of a millisecond to ten milliseconds.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds guard = wait_guard);

// Waits until process `pid` runs the program `name`, its exec done: its command
// (/proc/PID/comm, the first 15 bytes of the file's name) shows the name and its command line
// is there, which is how ps and killall find it. False when the process ended or the guard
// passed first.
bool wait_exec(pid_t pid, std::string_view name);

// The state letter of process or thread `pid` (its stat: 'R', 'S', 'D', 'T', 'Z' ...),
// or 0 when there is none. It allocates nothing, so that a thread that watches another of
// its process never holds a lock the other may be waiting for.
char process_state(pid_t pid);

}  // namespace dvr::world
