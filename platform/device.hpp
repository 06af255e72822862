// The one seam through which the library and the upgrade program reach devices.
//
// The calls mirror the system calls they stand for (same arguments, -1 and errno on
// failure), so the code above reads as it would on a board. A character or block device
// is used as it is. A device node that is a regular file holding an emulated-device
// description is served by the emulation layer (platform/README.md); a regular file
// without one is just a file, and every ioctl on it fails with ENOTTY as the kernel's does.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace dvr::platform {

int dev_open(const char* path, int flags);
int dev_close(int fd);
int dev_ioctl(int fd, unsigned long request, void* arg);
ssize_t dev_read(int fd, void* buf, std::size_t count);
ssize_t dev_write(int fd, const void* buf, std::size_t count);
off_t dev_lseek(int fd, off_t offset, int whence);

}  // namespace dvr::platform
