// What a family of emulated devices provides to the device seam.
#pragma once

#include "platform/emul/description.hpp"
#include "platform/fd.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>

namespace dvr::emul {

// One open emulated device. The descriptor the caller holds is a real descriptor of the
// device's main state file, so lseek, close and plain reads work without the emulation;
// the family takes over ioctl and, where the hardware needs it, read and write.
class EmulatedDevice {
public:
    virtual ~EmulatedDevice() = default;
    // Returns the ioctl's result, or -1 with errno (ENOTTY for a call the driver lacks).
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual ssize_t read(int fd, void* buf, std::size_t count) { return ::read(fd, buf, count); }
    virtual ssize_t write(int fd, const void* buf, std::size_t count)
    {
        return ::write(fd, buf, count);
    }
    virtual int sync(int fd) { return ::fsync(fd); }
};

// A device whose driver has no plain read or write this system uses: both fail with EINVAL.
class WithoutReadWrite : public EmulatedDevice {
public:
    ssize_t read(int, void*, std::size_t) override { return refuse(); }
    ssize_t write(int, const void*, std::size_t) override { return refuse(); }

private:
    static ssize_t refuse()
    {
        errno = EINVAL;
        return -1;
    }
};

struct OpenedDevice {
    UniqueFd fd;
    std::unique_ptr<EmulatedDevice> device;
};

// Opens a device of the description's family with the caller's open flags. On failure the
// result holds no descriptor and errno is set; a description the family cannot use is
// reported on standard error and gives EINVAL.
OpenedDevice open_device(const Description& description, int flags);

// Families.
OpenedDevice open_mtd(const Description& description, int flags);
OpenedDevice open_mtdblock(const Description& description, int flags);
OpenedDevice open_fb(const Description& description, int flags);
OpenedDevice open_gpio(const Description& description, int flags);
OpenedDevice open_scsi(const Description& description, int flags);
OpenedDevice open_i2c(const Description& description, int flags);
OpenedDevice open_hi_rtc(const Description& description, int flags);
OpenedDevice open_rtc(const Description& description, int flags);

// A plain file whose reads fail at `offset` once `passes` reads of it have gone through
// (board setting `read_fails`, board.hpp).
std::unique_ptr<EmulatedDevice> faulty_file(std::uint64_t offset, unsigned passes);

// Prints "emulated device PATH: WHAT" on standard error and sets errno to EINVAL.
void reject(const Description& description, std::string_view what);

}  // namespace dvr::emul
