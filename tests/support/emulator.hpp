// Where the tests of the ARM build, which run under qemu-user, get another answer than a
// board's kernel gives. Each place is qemu's own doing, not the code's under test.
#pragma once

#include <cerrno>

namespace dvr::test {

#ifdef DVR_TESTS_UNDER_QEMU
inline constexpr bool under_qemu = true;
#else
inline constexpr bool under_qemu = false;
#endif

// qemu-user answers an ioctl request it does not translate with ENOSYS, before the kernel
// sees it or the descriptor is looked at; the kernel answers `kernel_errno` (ENOTTY, EBADF).
constexpr int ioctl_errno(int kernel_errno)
{
    return under_qemu ? ENOSYS : kernel_errno;
}

// qemu-user does not pass SIOCETHTOOL on either, so a port's link reads as down there.
inline constexpr bool link_state_readable = !under_qemu;

// qemu-user does not pass ptrace on: every request fails with ENOSYS, so no system call of an
// operation can be stopped there (crash_points.hpp); a board's kernel traces.
inline constexpr bool ptrace_works = !under_qemu;

// qemu-user runs a thread of its own beside every process, forked ones included, and that
// thread takes the next process number: a world's worker is process 3 there, not 2.
inline constexpr int pids_per_process = under_qemu ? 2 : 1;
inline constexpr int worker_pid = 1 + pids_per_process;

}  // namespace dvr::test
