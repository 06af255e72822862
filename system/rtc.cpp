// The real-time clock on its three kinds of board: the I2C clock chip, /dev/hi_rtc and
// /dev/rtc0.
#include "system/rtc.h"

#include "system/gpio.h"
#include "system/i2c.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"
#include "system/timekeeping.h"
#include "system/timekeeping.hpp"

#include "storage/log/log_db.h"

#include "platform/clock.hpp"
#include "platform/device.hpp"
#include "platform/process.hpp"
#include "platform/rtc_abi.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

namespace {

using namespace dvr;

enum class Clock { i2c_chip, hi_rtc, rtc0 };

constexpr const char* hi_rtc_device = "/dev/hi_rtc";
constexpr const char* rtc0_device = "/dev/rtc0";

// The I2C clock chip and its registers.
constexpr int clock_chip = 0xDE;
constexpr int reg_second = 0;
constexpr int reg_minute = 1;
constexpr int reg_hour = 2;
constexpr int reg_day = 3;
constexpr int reg_month = 4;
constexpr int reg_year = 5;
constexpr int reg_control = 8;
constexpr int control_initialised = 0x40;
// Hour register: bits 0..4 the hour 1..12 in BCD (twelve standing for 0), bit 5 p.m. A chip
// whose registers were cleared holds 0 there, which reads as hour 0 too.
constexpr int hour_mask = 0x1F;
constexpr int hour_pm = 0x20;
constexpr int hour_twelve = 0x12;

constexpr int open_attempts = 3;
constexpr int passes = 4;
constexpr int rereads = 5;   // at second 0 or 59, the readings after the first
constexpr int watchdog_reboot = 4500004;

constexpr const char* kill_main_application = "killall -7 brisolt";

std::string_view oem_tag()
{
    if (!machine_info_pointer)
        return {};
    return rec::get(mi::view(*machine_info_pointer), mi::hw_oem);
}

Clock board_clock()
{
    if (!machine_info_pointer)
        return Clock::rtc0;
    const auto info = mi::view(*machine_info_pointer);
    if (rec::get(info, mi::hw_oem) == "MOLVE")
        return Clock::i2c_chip;
    if (rec::get(info, mi::rtc_chip) == "HIRTC")
        return Clock::hi_rtc;
    return Clock::rtc0;
}

// A clock's reading: full year, month 1..12.
struct Reading {
    int year, month, day, hour, minute, second;
};

// A clock whose counters went wrong can give fields outside their ranges (month 0, a 32nd,
// hour 24): converted, they would carry into another day or month, and that would become
// the board's clock. Such a reading is a failed read.
bool possible(const Reading& r)
{
    if (r.month < 1 || r.month > 12 || r.day < 1 || r.hour < 0 || r.hour > 23 || r.minute < 0 || r.minute > 59 ||
        r.second < 0 || r.second > 59)
        return false;
    const timekeeping::CivilDate date =
        timekeeping::civil_from_days(timekeeping::days_from_civil(r.year, r.month, r.day));
    return date.month == r.month && date.day == r.day;
}

// The chip's reading. A chip whose registers were cleared (its battery lost, or new) holds
// day 0 and month 0; those are read as they stand and the conversion carries them, as mktime
// does, to the last day of the month before and to December of the year before: such a
// board still boots, on a date the clock's user sets right. Every other field outside its
// range is a counter gone wrong, as on the other clocks; a day past its month's end is
// judged against December of the year before when the month reads 0.
bool possible_on_chip(const Reading& r)
{
    Reading judged = r;
    if (judged.month == 0) {
        judged.month = 12;
        --judged.year;
    }
    if (judged.day == 0)
        judged.day = 1;
    return possible(judged);
}

// UTC seconds of a reading, counted in 64 bits so that a clock past 2038 still reads as
// after 1970; under the time lock, as every conversion of the library.
time_t convert(const Reading& r)
{
    ipc::ResourceGuard held(timekeeping::time_sem);
    return static_cast<time_t>(
        timekeeping::local_seconds(r.year, r.month - 1, r.day, r.hour, r.minute, r.second));
}

// A time at second 0 or 59 may be a minute's rollover caught halfway: it is read again until
// two readings in a row agree, each unequal pair making the newest the one to compare with.
// `read` gives the next reading's time, or nothing when it failed.
template <typename Read>
std::optional<time_t> settled(time_t first, int second, Read read)
{
    if (second != 0 && second != 59)
        return first;
    time_t reference = first;
    for (int i = 0; i < rereads; ++i) {
        std::optional<time_t> next = read();
        if (!next)
            return std::nullopt;
        if (*next == reference)
            break;
        reference = *next;
    }
    return reference;
}

[[noreturn]] void block_for_good()
{
    std::fflush(stdout);
    platform::wait_forever();
}

[[noreturn]] void kill_main_application_and_wait(const char* record)
{
    system_log_insert(12, nullptr, 0, record);
    std::fflush(stdout);
    platform::run_shell(kill_main_application);
    block_for_good();
}

// ---- The I2C clock chip --------------------------------------------------------------

std::optional<int> from_bcd(int value, int low, int high)
{
    if (value < 0 || value > 0xFF || (value & 0x0F) > 9 || (value >> 4) > 9)
        return std::nullopt;
    const int decoded = (value >> 4) * 10 + (value & 0x0F);
    if (decoded < low || decoded > high)
        return std::nullopt;
    return decoded;
}

int to_bcd(int value)
{
    return (value / 10) << 4 | value % 10;
}

// One reading of the six registers, year first: nothing when a register cannot be read or
// does not hold a time (it is never decoded).
std::optional<Reading> read_chip_once()
{
    int regs[6];
    for (int reg = reg_year; reg >= reg_second; --reg) {
        regs[reg] = iic_read(clock_chip, reg);
        if (regs[reg] < 0)
            return std::nullopt;
    }
    const std::optional<int> year = from_bcd(regs[reg_year], 0, 99);
    const std::optional<int> month = from_bcd(regs[reg_month], 0, 12);
    const std::optional<int> day = from_bcd(regs[reg_day], 0, 31);
    const std::optional<int> hour12 = from_bcd(regs[reg_hour] & hour_mask, 0, 12);
    const std::optional<int> minute = from_bcd(regs[reg_minute], 0, 59);
    const std::optional<int> second = from_bcd(regs[reg_second], 0, 59);
    if (!year || !month || !day || !hour12 || !minute || !second)
        return std::nullopt;
    int hour = *hour12 == 12 ? 0 : *hour12;
    if (regs[reg_hour] & hour_pm)
        hour += 12;
    const Reading r {*year + 2000, *month, *day, hour, *minute, *second};
    if (!possible_on_chip(r))
        return std::nullopt;
    std::printf("read_rtc = %04d/%02d/%02d %02d:%02d:%02d\n", r.year, r.month, r.day, r.hour,
                r.minute, r.second);
    return r;
}

std::optional<time_t> read_chip()
{
    std::printf("H/W OEM MOLVE\n");
    const std::optional<Reading> first = read_chip_once();
    if (!first)
        return std::nullopt;
    return settled(convert(*first), first->second, []() -> std::optional<time_t> {
        const std::optional<Reading> next = read_chip_once();
        if (!next)
            return std::nullopt;
        return convert(*next);
    });
}

int write_chip(const std::tm& utc)
{
    // The chip counts years from 2000 in two BCD digits.
    if (utc.tm_year < 100 || utc.tm_year > 199)
        return -1;
    const int hour = (utc.tm_hour % 12 == 0 ? hour_twelve : to_bcd(utc.tm_hour % 12)) |
                     (utc.tm_hour >= 12 ? hour_pm : 0);
    const int values[6] = {to_bcd(utc.tm_sec), to_bcd(utc.tm_min), hour,
                           to_bcd(utc.tm_mday), to_bcd(utc.tm_mon + 1), to_bcd(utc.tm_year - 100)};
    bool written = true;
    for (int reg = reg_year; reg >= reg_second; --reg)
        written = iic_write(clock_chip, reg, values[reg]) == 0 && written;
    return written ? 1 : -1;
}

// ---- /dev/hi_rtc and /dev/rtc0 -------------------------------------------------------

// Opens the clock device read-only, three attempts a second apart; after the third failure
// the board's fault path, from which the caller never returns.
platform::UniqueDevice open_clock(const char* path, Clock clock)
{
    for (int attempt = 1; attempt <= open_attempts; ++attempt) {
        platform::UniqueDevice device(platform::dev_open(path, O_RDONLY | O_CLOEXEC));
        if (device)
            return device;
        std::printf("RTC open error(%d), retry(%d) !!\n", errno, attempt);
        std::fflush(stdout);
        platform::wait_seconds(1);
    }
    std::printf("RTC open Timeout, reboot !!\n");
    if (clock == Clock::hi_rtc)
        kill_main_application_and_wait("RTC Read Error! Rebooting!!");
    system_log_insert(12, nullptr, 0, "RTC Read Error! Rebooting!!");
    time_error_reboot();
    block_for_good();
}

std::optional<time_t> read_hi_rtc()
{
    std::printf("RTC MODEL HIRTC\n");
    platform::UniqueDevice device = open_clock(hi_rtc_device, Clock::hi_rtc);
    rtc::hi_rtc_time record {};
    if (platform::dev_ioctl(device.get(), rtc::HI_RTC_RD_TIME, &record) != 0)
        return std::nullopt;
    const Reading r {record.year, record.month, record.day, record.hour, record.minute, record.second};
    if (!possible(r))
        return std::nullopt;
    return convert(r);
}

std::optional<Reading> read_rtc0_once(int fd)
{
    rtc::rtc_time record {};
    if (platform::dev_ioctl(fd, rtc::RTC_RD_TIME, &record) != 0)
        return std::nullopt;
    const Reading r {record.tm_year + 1900, record.tm_mon + 1, record.tm_mday, record.tm_hour, record.tm_min,
                     record.tm_sec};
    if (!possible(r))
        return std::nullopt;
    return r;
}

std::optional<time_t> read_rtc0()
{
    platform::UniqueDevice device = open_clock(rtc0_device, Clock::rtc0);
    const std::optional<Reading> first = read_rtc0_once(device.get());
    if (!first)
        return std::nullopt;
    return settled(convert(*first), first->second, [&]() -> std::optional<time_t> {
        const std::optional<Reading> next = read_rtc0_once(device.get());
        if (!next)
            return std::nullopt;
        return convert(*next);
    });
}

int write_hi_rtc(const std::tm& utc)
{
    platform::UniqueDevice device(platform::dev_open(hi_rtc_device, O_RDONLY | O_CLOEXEC));
    if (!device) {
        std::printf("RTC OPEN ERROR\n");
        return -1;
    }
    rtc::hi_rtc_time record {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                             utc.tm_min, utc.tm_sec, 0};
    const int result = platform::dev_ioctl(device.get(), rtc::HI_RTC_SET_TIME, &record);
    device.reset();
    if (result != 0) {
        std::printf("RTC SET ERROR\n");
        return -1;
    }
    // The SoC's clock takes its time a moment after the call.
    platform::wait_seconds(1);
    return 1;
}

int write_rtc0(const std::tm& utc)
{
    platform::UniqueDevice device(platform::dev_open(rtc0_device, O_RDONLY | O_CLOEXEC));
    if (!device) {
        std::printf("RTC OPEN ERROR\n");
        return -1;
    }
    rtc::rtc_time record {utc.tm_sec, utc.tm_min, utc.tm_hour, utc.tm_mday, utc.tm_mon,
                          utc.tm_year, utc.tm_wday, utc.tm_yday, utc.tm_isdst};
    const int result = platform::dev_ioctl(device.get(), rtc::RTC_SET_TIME, &record);
    device.reset();
    if (result != 0) {
        std::printf("RTC SET ERROR\n");
        return -1;
    }
    return 1;
}

// The configured zone's standard offset; 0 without a configuration record.
int zone_offset()
{
    if (!system_global_pointer)
        return 0;
    const std::uint32_t zone = rec::get(sg::view(*system_global_pointer), sg::time_zone);
    return time_get_timeoffset(static_cast<int>(zone));
}

}  // namespace

extern "C" time_t rtc_read(void)
{
    const Clock clock = board_clock();
    for (int pass = 1;; ++pass) {
        std::optional<time_t> t;
        switch (clock) {
        case Clock::i2c_chip:
            t = read_chip();
            if (t == -1)
                return -1;
            break;
        case Clock::hi_rtc:
            t = read_hi_rtc();
            break;
        case Clock::rtc0:
            t = read_rtc0();
            break;
        }
        if (t && *t + zone_offset() > 0)
            return *t;
        if (pass == passes)
            break;
        platform::sleep_monotonic(0.005);
    }
    std::printf("RTC time Error\n");
    kill_main_application_and_wait("RTC TIME Error! Rebooting!!");
}

extern "C" int rtc_write(time_t t)
{
    std::tm utc {};
    if (!::gmtime_r(&t, &utc))
        return -1;
    switch (board_clock()) {
    case Clock::i2c_chip:
        return write_chip(utc);
    case Clock::hi_rtc:
        return write_hi_rtc(utc);
    case Clock::rtc0:
        break;
    }
    return write_rtc0(utc);
}

extern "C" int time_init(void)
{
    time_zone_unlink();
    const std::string_view oem = oem_tag();
    if (oem == "UXA")
        platform::run_shell("mknod /dev/rtc0 c 10 37");
    if (oem == "MOLVE") {
        // A chip whose control register cannot be read is left as it is.
        const int control = iic_read(clock_chip, reg_control);
        if (control >= 0 && !(control & control_initialised)) {
            iic_write(clock_chip, reg_control, control | control_initialised);
            iic_write(clock_chip, reg_second, 1);
            iic_write(clock_chip, reg_hour, hour_twelve);
        }
    }
    timeval now {};
    now.tv_sec = rtc_read();
    return platform::set_current_time(now);
}

extern "C" void time_error_reboot(void)
{
    std::printf("Time error watchdog reboot\n");
    std::fflush(stdout);
    gpio_ctrl(2, watchdog_reboot);
    gpio_ctrl(5, watchdog_reboot);
}
