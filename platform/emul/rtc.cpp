// Emulated clock devices: the SoC's clock /dev/hi_rtc and the platform's RTC /dev/rtc0,
// answering as their drivers do (platform/README.md).
//
// Description keys, both families:
//   device = hi_rtc | rtc
//   clock = FILE        the clock's state, as the board's clock keeps it (default: the
//                       description's path + ".clock"; missing: the machine's time)
//   open_fails = N      the first N opens fail with EIO
//   read_fails = N      the first N reads of the time fail with EIO
//   set_fails = N       the first N settings of the time fail with EIO
//   faults = FILE       the faults used so far (default: + ".faults")
//   tick = MILLISECONDS the clock moves this much per read instead of with real time
//   reading = Y M D h m s every read of the time gives these fields (full year, month
//                       1..12), whatever they are, as a clock whose counters went wrong
#include "platform/emul/clock_state.hpp"
#include "platform/emul/emulated_device.hpp"
#include "platform/rtc_abi.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>

namespace dvr::emul {
namespace {

struct Settings {
    std::string clock, faults;
    std::uint32_t open_fails = 0, read_fails = 0, set_fails = 0, tick = 0;
    std::optional<std::array<int, 6>> reading;   // year, month 1..12, day, hour, minute, second
};

bool days_fit(int year, int month0, int day)
{
    static constexpr int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month0 < 0 || month0 > 11 || day < 1)
        return false;
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month0] + (month0 == 1 && leap ? 1 : 0);
}

bool time_fits(int hour, int minute, int second)
{
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 59;
}

// Neither driver has a plain read or write that this system uses; interrupts are not
// emulated.
class ClockDevice : public WithoutReadWrite {
public:
    explicit ClockDevice(Settings settings) : settings_(std::move(settings)) {}

protected:
    // The clock's time now as a broken-down UTC time, or false with errno.
    bool read_time(std::tm& utc)
    {
        if (take_fault(settings_.faults, "read", settings_.read_fails)) {
            errno = EIO;
            return false;
        }
        if (const auto& r = settings_.reading) {
            utc = {};
            utc.tm_year = (*r)[0] - 1900;
            utc.tm_mon = (*r)[1] - 1;
            utc.tm_mday = (*r)[2];
            utc.tm_hour = (*r)[3];
            utc.tm_min = (*r)[4];
            utc.tm_sec = (*r)[5];
            return true;
        }
        const std::optional<timeval> now = access_clock(settings_.clock, settings_.tick);
        if (!now || !::gmtime_r(&now->tv_sec, &utc)) {
            errno = EIO;
            return false;
        }
        return true;
    }

    // Sets the clock to a UTC time whose fields were checked.
    int set_time(int year, int month0, int day, int hour, int minute, int second)
    {
        std::tm utc {};
        utc.tm_year = year - 1900;
        utc.tm_mon = month0;
        utc.tm_mday = day;
        utc.tm_hour = hour;
        utc.tm_min = minute;
        utc.tm_sec = second;
        if (take_fault(settings_.faults, "set", settings_.set_fails)) {
            errno = EIO;
            return -1;
        }
        timeval time {};
        time.tv_sec = ::timegm(&utc);
        return write_clock(settings_.clock, time) == 0 ? 0 : (errno = EIO, -1);
    }

    Settings settings_;
};

class HiRtc final : public ClockDevice {
public:
    using ClockDevice::ClockDevice;

    int ioctl(int, unsigned long request, void* arg) override
    {
        if (request != rtc::HI_RTC_RD_TIME && request != rtc::HI_RTC_SET_TIME) {
            errno = ENOTTY;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        rtc::hi_rtc_time record {};
        if (request == rtc::HI_RTC_RD_TIME) {
            std::tm utc {};
            if (!read_time(utc))
                return -1;
            record = {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                      utc.tm_wday};
            std::memcpy(arg, &record, sizeof record);
            return 0;
        }
        std::memcpy(&record, arg, sizeof record);
        // The SoC's counter holds the years 1970 to 2099.
        if (record.year < 1970 || record.year > 2099 || !days_fit(record.year, record.month - 1, record.day) ||
            !time_fits(record.hour, record.minute, record.second)) {
            errno = EINVAL;
            return -1;
        }
        return set_time(record.year, record.month - 1, record.day, record.hour, record.minute, record.second);
    }
};

class Rtc final : public ClockDevice {
public:
    using ClockDevice::ClockDevice;

    int ioctl(int, unsigned long request, void* arg) override
    {
        if (request != rtc::RTC_RD_TIME && request != rtc::RTC_SET_TIME) {
            errno = ENOTTY;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        rtc::rtc_time record {};
        if (request == rtc::RTC_RD_TIME) {
            std::tm utc {};
            if (!read_time(utc))
                return -1;
            // The CMOS clock gives no weekday, day of the year or DST flag.
            record.tm_sec = utc.tm_sec;
            record.tm_min = utc.tm_min;
            record.tm_hour = utc.tm_hour;
            record.tm_mday = utc.tm_mday;
            record.tm_mon = utc.tm_mon;
            record.tm_year = utc.tm_year;
            std::memcpy(arg, &record, sizeof record);
            return 0;
        }
        std::memcpy(&record, arg, sizeof record);
        // The CMOS clock's two-digit year is read as 1970 to 2069.
        if (record.tm_year < 70 || record.tm_year > 169 ||
            !days_fit(record.tm_year + 1900, record.tm_mon, record.tm_mday) ||
            !time_fits(record.tm_hour, record.tm_min, record.tm_sec)) {
            errno = EINVAL;
            return -1;
        }
        return set_time(record.tm_year + 1900, record.tm_mon, record.tm_mday, record.tm_hour, record.tm_min,
                        record.tm_sec);
    }
};

bool read_settings(const Description& d, Settings& s)
{
    std::string bad = d.unknown_key({"clock", "open_fails", "read_fails", "set_fails", "faults", "tick", "reading"});
    if (!bad.empty()) {
        reject(d, "unknown key '" + bad + "'");
        return false;
    }
    std::string error;
    if (!read_u32(d, "open_fails", s.open_fails, error, true) ||
        !read_u32(d, "read_fails", s.read_fails, error, true) ||
        !read_u32(d, "set_fails", s.set_fails, error, true) || !read_u32(d, "tick", s.tick, error, true)) {
        reject(d, error);
        return false;
    }
    if (const std::string* reading = d.find("reading")) {
        std::array<int, 6> f {};
        char end = 0;
        if (std::sscanf(reading->c_str(), "%d %d %d %d %d %d %c", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &end) != 6) {
            reject(d, "bad reading '" + *reading + "'");
            return false;
        }
        s.reading = f;
    }
    const std::string* clock = d.find("clock");
    s.clock = clock ? d.resolve(*clock) : d.path + ".clock";
    const std::string* faults = d.find("faults");
    s.faults = faults ? d.resolve(*faults) : d.path + ".faults";
    return true;
}

// The descriptor is one of the description itself: the clock's state is replaced whole
// when the time is set.
UniqueFd open_description(const Description& d, int flags)
{
    return UniqueFd(::open(d.path.c_str(), O_RDONLY | O_CLOEXEC | (flags & O_NONBLOCK)));
}

}  // namespace

OpenedDevice open_hi_rtc(const Description& d, int flags)
{
    Settings s;
    if (!read_settings(d, s))
        return {};
    if (take_fault(s.faults, "open", s.open_fails)) {
        errno = EIO;
        return {};
    }
    UniqueFd fd = open_description(d, flags);
    if (!fd)
        return {};
    return {std::move(fd), std::make_unique<HiRtc>(std::move(s))};
}

OpenedDevice open_rtc(const Description& d, int flags)
{
    Settings s;
    if (!read_settings(d, s))
        return {};
    UniqueFd fd = open_description(d, flags);
    if (!fd)
        return {};
    // One open at a time, as the RTC class device allows: the lock goes with the last
    // descriptor of this open.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        errno = errno == EWOULDBLOCK ? EBUSY : errno;
        return {};
    }
    if (take_fault(s.faults, "open", s.open_fails)) {
        errno = EIO;
        return {};
    }
    return {std::move(fd), std::make_unique<Rtc>(std::move(s))};
}

}  // namespace dvr::emul
