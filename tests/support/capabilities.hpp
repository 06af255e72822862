// A test's program as one that may not override a file's mode, as root may: the disks'
// EACCES (a directory it may not enter, list or write to) made by the kernel itself.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace dvr::test {

// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave the calling thread's effective set (they are
// a thread's own: threads it starts afterwards lack them too; they stay permitted, so a test
// that runs on in the same world may raise them again). False when the kernel refused.
inline bool drop_mode_override()
{
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace dvr::test
