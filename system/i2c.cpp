// Register access on the I2C bus: one driver call per access, under the bus semaphore.
#include "system/i2c.h"

#include "system/ipc.hpp"

#include "platform/device.hpp"
#include "platform/i2c_abi.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using namespace dvr;

constexpr const char* i2c_device = "/dev/i2c";

std::atomic<int> i2c_fd {-1};
constinit ipc::ResourceLock i2c_sem {IPC_KEY_I2C};

struct Access {
    unsigned long command;
    std::uint32_t width;   // of the register and of the data alike
};

constexpr Access byte_write {i2c::IIC_WRITE, 1};
constexpr Access byte_read {i2c::IIC_READ, 1};
constexpr Access wide_write {i2c::IIC_WRITE_WIDE, 4};
constexpr Access wide_read {i2c::IIC_READ_WIDE, 4};
constexpr Access expander_write {i2c::IIC_EXPANDER_WRITE, 1};
constexpr Access expander_read {i2c::IIC_EXPANDER_READ, 1};

// The one driver call of an access, with the bus held around it and only around it: the
// value read, or nothing when the driver refused.
bool transfer(Access access, int chip, int reg, std::uint32_t& value)
{
    if (i2c_fd.load() == -1)
        iic_open();
    i2c::iic_data data {};
    data.chip = static_cast<std::uint32_t>(chip) & 0xFF;
    data.reg = static_cast<std::uint32_t>(reg);
    data.reg_width = access.width;
    data.value = value;
    data.value_width = access.width;
    int result;
    {
        ipc::ResourceGuard bus(i2c_sem);
        result = platform::dev_ioctl(i2c_fd.load(), access.command, &data);
    }
    if (result != 0)
        return false;
    value = data.value;
    return true;
}

int write_register(const char* name, Access access, int chip, int reg, int value)
{
    std::uint32_t data = static_cast<std::uint32_t>(value);
    if (transfer(access, chip, reg, data))
        return 0;
    std::printf("%s: set slave addr error %x, %x\n", name, static_cast<unsigned>(chip),
                static_cast<unsigned>(reg));
    return -1;
}

// The value as the caller gets it: a byte, or the 32-bit word as an int.
int read_register(const char* name, Access access, int chip, int reg)
{
    std::uint32_t data = 0;
    if (!transfer(access, chip, reg, data)) {
        std::printf("%s error chip_id=%x\n", name, static_cast<unsigned>(chip));
        return -1;
    }
    if (access.width == 1)
        return static_cast<int>(data & 0xFF);
    return static_cast<int>(data);
}

}  // namespace

extern "C" void iic_open(void)
{
    const int fd = platform::dev_open(i2c_device, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        std::fprintf(stderr, "open erro, iic_open( ) : %s\n", std::strerror(errno));
    i2c_fd.store(fd);
    i2c_sem.create();
}

extern "C" int iic_close(void)
{
    return platform::dev_close(i2c_fd.exchange(-1));
}

extern "C" int iic_unlock(void)
{
    // A forced release, whoever holds the bus: the recorder's programs free a bus left taken
    // with it. Nothing while the semaphore was never made.
    const int id = i2c_sem.id();
    return id == -1 ? 0 : signal_sem_wait_signal(id);
}

extern "C" int iic_write(int chip, int reg, int value)
{
    return write_register("iic_write", byte_write, chip, reg, value);
}

extern "C" int iic_read(int chip, int reg)
{
    return read_register("iic_read", byte_read, chip, reg);
}

extern "C" int iic_write_zq948(int chip, int reg, int value)
{
    return write_register("iic_write_zq948", wide_write, chip, reg, value);
}

extern "C" int iic_read_zq948(int chip, int reg)
{
    return read_register("iic_read_zq948", wide_read, chip, reg);
}

extern "C" int iic_write_pca8574(int chip, int value)
{
    std::uint32_t data = static_cast<std::uint32_t>(value);
    if (transfer(expander_write, chip, 0, data))
        return 0;
    std::printf("%s: set slave addr error %x\n", "iic_write_pca8574", static_cast<unsigned>(chip));
    return -1;
}

extern "C" int iic_read_pca8574(int chip)
{
    return read_register("iic_read_pca8574", expander_read, chip, 0);
}
