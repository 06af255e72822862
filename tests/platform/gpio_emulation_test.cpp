// The emulated GPIO driver: what it refuses as the board's driver would, and how it tells
// a broken description or a broken inputs file.
#include "platform/device.hpp"
#include "platform/gpio_abi.hpp"

#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace dvr {
namespace {

using platform::dev_close;
using platform::dev_ioctl;
using platform::dev_open;

TEST(GpioEmulation, RefusesWhatTheDriverRefuses)
{
    world::write_file("/dev/higpio", "device = gpio\n");
    int fd = dev_open("/dev/higpio", O_RDWR);
    ASSERT_GE(fd, 0);
    struct Case {
        unsigned long request;
        gpio::gpio_data data;
        int error;
    };
    const Case cases[] = {
        {0x4004F503, {0, 0, 0}, ENOTTY},
        {gpio::GPIO_SET_DIR, {16, 0, 1}, EINVAL},
        {gpio::GPIO_WRITE_BIT, {0, 8, 1}, EINVAL},
        {gpio::GPIO_READ_BIT, {0xFFFFFFFF, 0, 0}, EINVAL},
        {gpio::GPIO_WRITE_REG, {3, 0, 1}, EINVAL},   // registers are written as group 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        gpio::gpio_data data = c.data;
        EXPECT_EQ(dev_ioctl(fd, c.request, &data), -1);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(world::read_file("/dev/higpio.pins"), "");
    EXPECT_EQ(::access("/dev/higpio.registers", F_OK), -1);

    // What the board's surroundings do is read on every call: a line it cannot read fails
    // the call and says where.
    world::write_file("/dev/higpio.inputs", "level 3.3 0\npress 3.3\n");
    test::CaptureOutput output;
    gpio::gpio_data data {3, 3, 0};
    EXPECT_EQ(dev_ioctl(fd, gpio::GPIO_READ_BIT, &data), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_NE(output.err().find("emulated device /dev/higpio: /dev/higpio.inputs line 2: "),
              std::string::npos);
    dev_close(fd);
}

TEST(GpioEmulation, ABrokenDescriptionIsRefusedWithItsReason)
{
    struct Case {
        const char* description;
        const char* reason;
    };
    const Case cases[] = {
        {"device = gpio\ncolour = red\n", "unknown key 'colour'"},
        {"device = gpio\nshift_register = 4.6 4.7\n", "shift_register must name three pins"},
        {"device = gpio\nshift_register = 4.6 4.6 4.5\n", "shift_register must name three pins"},
        {"device = gpio\nshift_register = 4.6 4.7 16.0\n", "shift_register must name three pins"},
    };
    for (const Case& c : cases) {
        world::write_file("/dev/higpio", c.description);
        test::CaptureOutput output;
        EXPECT_EQ(dev_open("/dev/higpio", O_RDWR), -1) << c.description;
        EXPECT_EQ(errno, EINVAL);
        EXPECT_NE(output.err().find(c.reason), std::string::npos) << c.description;
    }
}

}  // namespace
}  // namespace dvr
