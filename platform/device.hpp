// The one seam through which the library and the upgrade program reach devices.
//
// The calls mirror the system calls they stand for (same arguments, -1 and errno on
// failure), so the code above reads as it would on a board. A character or block device
// is used as it is. A device node that is a regular file holding an emulated-device
// description is served by the emulation layer (platform/README.md); a regular file
// without one is just a file, and every ioctl on it fails with ENOTTY as the kernel's does.
//
// A device is always opened close-on-exec, whatever the flags say: no program the recorder
// starts gets the flash, the GPIO driver or a disk.
#pragma once

#include "platform/fd.hpp"

#include <sys/types.h>

#include <cstddef>

namespace dvr::platform {

int dev_open(const char* path, int flags);
int dev_close(int fd);
int dev_ioctl(int fd, unsigned long request, void* arg);
ssize_t dev_read(int fd, void* buf, std::size_t count);
ssize_t dev_write(int fd, const void* buf, std::size_t count);
off_t dev_lseek(int fd, off_t offset, int whence);
// As fsync(2): what was written reaches the device (a block device's cache is written out),
// or the error that kept it from doing so.
int dev_fsync(int fd);

namespace handle {
// A descriptor from dev_open goes back through dev_close: the emulation forgets it there.
struct Device {
    using Value = int;
    static constexpr int none() { return -1; }
    static constexpr bool holds(int fd) { return fd >= 0; }
    static void close(int fd) { dev_close(fd); }
};
}  // namespace handle

using UniqueDevice = Unique<handle::Device>;

}  // namespace dvr::platform
