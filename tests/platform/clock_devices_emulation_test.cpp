// The emulated clock devices and I2C bus: /dev/rtc0 answered as the kernel's CMOS clock,
// /dev/hi_rtc, and the chips on /dev/i2c with their faults, their trace and a clock chip that
// runs on.
#include "platform/device.hpp"
#include "platform/i2c_abi.hpp"
#include "platform/rtc_abi.hpp"

#include "tests/support/rtc_scenario.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace dvr {
namespace {

using platform::dev_ioctl;
using platform::dev_open;
using platform::UniqueDevice;

void clear(std::initializer_list<const char*> paths)
{
    for (const char* path : paths)
        ::unlink(path);
}

// A clock state file that holds `t` from now on.
void set_clock_file(const char* path, time_t t)
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    world::write_file(path, "time = " + std::to_string(t) + ".000000\nsince = " + std::to_string(now.tv_sec) +
                                "." + std::to_string(now.tv_nsec / 1000) + "000\n");
}

time_t utc(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return ::timegm(&tm);
}

TEST(RtcEmulation, AnswersTheScenarioAsTheKernelsCmosClock)
{
    clear({"/dev/rtc0.clock", "/dev/rtc0.faults"});
    world::write_file("/dev/rtc0", "device = rtc\n");
    EXPECT_EQ(test::rtc_scenario("/dev/rtc0"), test::rtc_scenario_expected());
}

TEST(RtcEmulation, FaultsAreUsedUpInTurnAndTheTickMovesTheClockPerRead)
{
    clear({"/dev/rtc0.clock", "/dev/rtc0.faults"});
    world::write_file("/dev/rtc0", "device = rtc\nopen_fails = 2\nread_fails = 1\nset_fails = 1\ntick = 1500\n");
    const time_t start = utc(2026, 12, 14, 10, 0, 0);
    set_clock_file("/dev/rtc0.clock", start);
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(dev_open("/dev/rtc0", O_RDONLY), -1);
        EXPECT_EQ(errno, EIO);
    }
    UniqueDevice fd(dev_open("/dev/rtc0", O_RDONLY));
    ASSERT_TRUE(fd) << std::strerror(errno);
    rtc::rtc_time t {};
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd.get(), rtc::RTC_RD_TIME, &t), -1);
    EXPECT_EQ(errno, EIO);
    // 0 ms, 1,500 ms, 3,000 ms after the time set, whatever real time passes.
    for (int expected : {0, 1, 3}) {
        ASSERT_EQ(dev_ioctl(fd.get(), rtc::RTC_RD_TIME, &t), 0);
        EXPECT_EQ(t.tm_sec, expected);
        EXPECT_EQ(t.tm_min, 0);
    }
    rtc::rtc_time noon {0, 0, 12, 1, 0, 127, 0, 0, 0};
    errno = 0;
    EXPECT_EQ(dev_ioctl(fd.get(), rtc::RTC_SET_TIME, &noon), -1);
    EXPECT_EQ(errno, EIO);
    ASSERT_EQ(dev_ioctl(fd.get(), rtc::RTC_SET_TIME, &noon), 0);
    ASSERT_EQ(dev_ioctl(fd.get(), rtc::RTC_RD_TIME, &t), 0);
    EXPECT_EQ(t.tm_year, 127);
    EXPECT_EQ(t.tm_hour, 12);
    EXPECT_EQ(world::read_file("/dev/rtc0.faults"), "open 2\nread 1\nset 1\n");
}

TEST(HiRtcEmulation, ReadsAndSetsItsSevenInts)
{
    clear({"/dev/hi_rtc.clock", "/dev/hi_rtc.faults"});
    world::write_file("/dev/hi_rtc", "device = hi_rtc\nopen_fails = 1\nread_fails = 1\ntick = 1\n");
    set_clock_file("/dev/hi_rtc.clock", utc(2026, 12, 14, 23, 59, 58));
    EXPECT_EQ(dev_open("/dev/hi_rtc", O_RDONLY), -1);
    UniqueDevice fd(dev_open("/dev/hi_rtc", O_RDONLY));
    ASSERT_TRUE(fd) << std::strerror(errno);
    rtc::hi_rtc_time t {};
    EXPECT_EQ(dev_ioctl(fd.get(), rtc::HI_RTC_RD_TIME, &t), -1);
    ASSERT_EQ(dev_ioctl(fd.get(), rtc::HI_RTC_RD_TIME, &t), 0);
    const rtc::hi_rtc_time monday {2026, 12, 14, 23, 59, 58, 1};
    EXPECT_EQ(std::memcmp(&t, &monday, sizeof t), 0);

    struct Case {
        rtc::hi_rtc_time time;
        int result;
    };
    const Case cases[] = {
        {{2030, 6, 15, 8, 9, 10, 0}, 0},
        {{2099, 12, 31, 23, 59, 59, 0}, 0},
        {{1969, 12, 31, 23, 59, 59, 0}, -1},
        {{2100, 1, 1, 0, 0, 0, 0}, -1},
        {{2030, 2, 29, 0, 0, 0, 0}, -1},
        {{2030, 1, 1, 24, 0, 0, 0}, -1},
    };
    for (const Case& c : cases) {
        rtc::hi_rtc_time set = c.time;
        EXPECT_EQ(dev_ioctl(fd.get(), rtc::HI_RTC_SET_TIME, &set), c.result) << c.time.year;
    }
    ASSERT_EQ(dev_ioctl(fd.get(), rtc::HI_RTC_RD_TIME, &t), 0);
    EXPECT_EQ(t.year, 2099);
    EXPECT_EQ(dev_ioctl(fd.get(), rtc::HI_RTC_SET_TIME, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(dev_ioctl(fd.get(), rtc::RTC_RD_TIME, &t), -1);
    EXPECT_EQ(errno, ENOTTY);
}

class I2cEmulation : public testing::Test {
protected:
    void SetUp() override
    {
        clear({"/dev/i2c.registers", "/dev/i2c.inputs", "/dev/i2c.trace"});
        world::write_file("/dev/i2c", "device = i2c\nclock_chip = 0xDE\nchips = 0x20\nwide_chips = 0x50\n"
                                      "expanders = 0x40 0x42\nfails = 0x42, 0x20:7\ntick = 250\n"
                                      "trace = i2c.trace\n");
        fd_ = UniqueDevice(dev_open("/dev/i2c", O_RDWR));
        ASSERT_TRUE(fd_) << std::strerror(errno);
    }

    int request(unsigned long command, std::uint32_t chip, std::uint32_t reg, std::uint32_t width,
                std::uint32_t& value)
    {
        i2c::iic_data data {chip, reg, width, value, width};
        const int result = dev_ioctl(fd_.get(), command, &data);
        value = data.value;
        return result;
    }

    std::uint32_t read(std::uint32_t chip, std::uint32_t reg)
    {
        std::uint32_t value = 0;
        EXPECT_EQ(request(i2c::IIC_READ, chip, reg, 1, value), 0);
        return value;
    }

    UniqueDevice fd_;
};

TEST_F(I2cEmulation, TheClockChipRunsInBcdAcrossTheYear)
{
    // 2026-12-31 11:59:59 p.m., 250 ms into the second: the third access moves it into 2027.
    world::write_file("/dev/i2c.registers", "0xde 0x00 0x59\n0xde 0x01 0x59\n0xde 0x02 0x31\n0xde 0x03 0x31\n"
                                            "0xde 0x04 0x12\n0xde 0x05 0x26\n0xde 0x08 0x40\nclock 250 0\n");
    EXPECT_EQ(read(0xDE, 0), 0x59u);
    EXPECT_EQ(read(0xDE, 8), 0x40u);
    EXPECT_EQ(read(0xDE, 5), 0x26u);
    const std::uint32_t after[6] = {0x00, 0x00, 0x12, 0x01, 0x01, 0x27};
    for (std::uint32_t reg = 0; reg < 6; ++reg)
        EXPECT_EQ(read(0xDE, reg), after[reg]) << reg;

    // Six accesses later it is 00:00:01; a chip holding no time stands still.
    std::uint32_t month = 0x13;
    ASSERT_EQ(request(i2c::IIC_WRITE, 0xDE, 4, 1, month), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(read(0xDE, 0), 0x01u);
}

TEST_F(I2cEmulation, AClearedHourRegisterRunsAsHourZero)
{
    // 00:59:59 a.m. with the hour register cleared, 750 ms into the second: the first access
    // ends the second, and the chip writes the hour in its own form from then on.
    world::write_file("/dev/i2c.registers", "0xde 0x00 0x59\n0xde 0x01 0x59\n0xde 0x02 0x00\n0xde 0x03 0x14\n"
                                            "0xde 0x04 0x05\n0xde 0x05 0x26\nclock 750 0\n");
    EXPECT_EQ(read(0xDE, 2), 0x00u);
    const std::uint32_t after[6] = {0x00, 0x00, 0x01, 0x14, 0x05, 0x26};
    for (std::uint32_t reg = 0; reg < 6; ++reg)
        EXPECT_EQ(read(0xDE, reg), after[reg]) << reg;
}

TEST_F(I2cEmulation, AbsentOrFailingChipsAndWrongRequests)
{
    struct Case {
        const char* what;
        unsigned long command;
        std::uint32_t chip, reg, width;
        int error;   // 0: answered
    };
    const Case cases[] = {
        {"a plain chip", i2c::IIC_READ, 0x20, 6, 1, 0},
        {"no chip at the address", i2c::IIC_READ, 0x22, 0, 1, EIO},
        {"the failing register", i2c::IIC_WRITE, 0x20, 7, 1, EIO},
        {"the failing expander", i2c::IIC_EXPANDER_READ, 0x42, 0, 1, EIO},
        {"a wide chip by a byte command", i2c::IIC_READ, 0x50, 0, 1, EIO},
        {"a byte chip by a wide command", i2c::IIC_READ_WIDE, 0x20, 0, 4, EIO},
        {"widths that are not the command's", i2c::IIC_READ, 0x20, 0, 4, EINVAL},
        {"a chip address beyond a byte", i2c::IIC_READ, 0x120, 0, 1, EINVAL},
        {"a command the driver lacks", 2, 0x20, 0, 1, ENOTTY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint32_t value = 0;
        errno = 0;
        EXPECT_EQ(request(c.command, c.chip, c.reg, c.width, value), c.error ? -1 : 0);
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(dev_ioctl(fd_.get(), i2c::IIC_READ, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(I2cEmulation, WideChipsExpandersAndTheTrace)
{
    std::uint32_t value = 0x9ABCDEF0;
    ASSERT_EQ(request(i2c::IIC_WRITE_WIDE, 0x50, 0x12345678, 4, value), 0);
    value = 0;
    ASSERT_EQ(request(i2c::IIC_READ_WIDE, 0x50, 0x12345678, 4, value), 0);
    EXPECT_EQ(value, 0x9ABCDEF0u);

    // An expander's pin reads low where its latch or its surroundings pull it low.
    world::write_file("/dev/i2c.inputs", "0x40 0xEF\n");
    value = 0;
    ASSERT_EQ(request(i2c::IIC_EXPANDER_READ, 0x40, 0, 1, value), 0);
    EXPECT_EQ(value, 0xEFu);
    value = 0xF3;
    ASSERT_EQ(request(i2c::IIC_EXPANDER_WRITE, 0x40, 0, 1, value), 0);
    ASSERT_EQ(request(i2c::IIC_EXPANDER_READ, 0x40, 0, 1, value), 0);
    EXPECT_EQ(value, 0xE3u);

    EXPECT_EQ(world::read_file("/dev/i2c.trace"),
              "11 50000000 78563412 04000000 f0debc9a 04000000 -> ok\n"
              "9 50000000 78563412 04000000 00000000 04000000 -> 0x9abcdef0\n"
              "13 40000000 00000000 01000000 00000000 01000000 -> 0xef\n"
              "15 40000000 00000000 01000000 f3000000 01000000 -> ok\n"
              "13 40000000 00000000 01000000 f3000000 01000000 -> 0xe3\n");
}

}  // namespace
}  // namespace dvr
