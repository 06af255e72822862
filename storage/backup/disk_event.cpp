// The signal that tells the recorder's disk event program that the disks changed.
#include "storage/backup/disc.h"

#include "system/process_helpers.h"

#include <signal.h>

#include <cstdint>
#include <cstdio>

namespace {

constexpr const char* program = "vornakelstrimodane";
// The kernel keeps 15 characters of a program's name.
constexpr const char* kernel_name = "vornakelstrimod";

}  // namespace

extern "C" void disk_event_notify(void)
{
    int pids[3] = {};
    std::uint32_t states[3] = {};
    int found = proc_get_pids_by_name(program, 3, pids, states);
    if (found <= 0)
        found = proc_get_pids_by_name(kernel_name, 3, pids, states);
    const int pid = found > 0 ? pids[0] : 0;
    std::printf("get pid is %d, %d\n", pid, found);
    // 0 and -1 would signal the caller's group or every process, 1 the init.
    if (pid > 1)
        ::kill(pid, SIGUSR1);
}
