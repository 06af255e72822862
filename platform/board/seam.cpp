// The seam of the programs and the library that ship: every call goes straight to the
// kernel. Nothing here looks at what a device node is; a board has no emulation.
#include "platform/clock.hpp"
#include "platform/device.hpp"
#include "platform/kernel_files.hpp"
#include "platform/media_memory.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#ifdef DVR_MEDIA_ALLOC_CALL
// The vendor media library's allocation: physical and virtual address out, block and zone
// names, length in; 0 or -1.
extern "C" int DVR_MEDIA_ALLOC_CALL(std::uint32_t* phys, void** virt, const char* block,
                                    const char* zone, std::uint32_t length);
#endif

namespace dvr::platform {

int dev_open(const char* path, int flags)
{
    return ::open(path, flags | O_CLOEXEC);
}

int dev_close(int fd)
{
    return ::close(fd);
}

int dev_ioctl(int fd, unsigned long request, void* arg)
{
    return ::ioctl(fd, request, arg);
}

ssize_t dev_read(int fd, void* buf, std::size_t count)
{
    return ::read(fd, buf, count);
}

ssize_t dev_write(int fd, const void* buf, std::size_t count)
{
    return ::write(fd, buf, count);
}

off_t dev_lseek(int fd, off_t offset, int whence)
{
    return ::lseek(fd, offset, whence);
}

int dev_fsync(int fd)
{
    return ::fsync(fd);
}

int open_kernel_file(const char* path)
{
    return ::open(path, O_RDONLY | O_CLOEXEC);
}

bool kernel_file_exists(const char* path)
{
    struct stat st {};
    return ::stat(path, &st) == 0;
}

timeval current_time()
{
    timeval now {};
    ::gettimeofday(&now, nullptr);
    return now;
}

int set_current_time(const timeval& time)
{
    return ::settimeofday(&time, nullptr);
}

void wait_seconds(unsigned seconds)
{
    sleep_monotonic(seconds);
}

double wait_length(unsigned seconds)
{
    return seconds;
}

int restart_board()
{
    return ::reboot(RB_AUTOBOOT);
}

int media_memory_alloc(std::uint32_t* phys, void** virt, const char* block, const char* zone,
                       std::uint32_t length)
{
#ifdef DVR_MEDIA_ALLOC_CALL
    return DVR_MEDIA_ALLOC_CALL(phys, virt, block, zone, length);
#else
    // Built without the vendor's library: no canvas, so a framebuffer is never handed an
    // address that no allocator gave; the upgrade goes on undrawn.
    (void)phys;
    (void)virt;
    (void)block;
    (void)zone;
    (void)length;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace dvr::platform
