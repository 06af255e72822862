#include "tests/support/rtc_scenario.hpp"

#include "platform/device.hpp"
#include "platform/rtc_abi.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace dvr::test {
namespace {

std::string answer(int result, int error)
{
    if (result == 0)
        return "0";
    switch (error) {
    case EINVAL: return "EINVAL";
    case EFAULT: return "EFAULT";
    case EBUSY: return "EBUSY";
    case ENOTTY: return "ENOTTY";
    case EIO: return "EIO";
    default: return std::strerror(error);
    }
}

rtc::rtc_time broken_down(int year, int month, int day, int hour, int minute, int second)
{
    rtc::rtc_time t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // What a caller may leave in them: the clock takes neither.
    t.tm_wday = 6;
    t.tm_yday = 100;
    t.tm_isdst = 1;
    return t;
}

std::string text_of(const rtc::rtc_time& t)
{
    char line[96];
    std::snprintf(line, sizeof line, "%04d-%02d-%02d %02d:%02d:%02d wday %d yday %d isdst %d", t.tm_year + 1900,
                  t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday, t.tm_isdst);
    return line;
}

}  // namespace

std::vector<std::string> rtc_scenario(const char* path)
{
    std::vector<std::string> out;
    platform::UniqueDevice fd(platform::dev_open(path, O_RDONLY | O_CLOEXEC));
    out.push_back("open read-only: " + answer(fd ? 0 : -1, errno));
    if (!fd)
        return out;
    timespec started {};
    ::clock_gettime(CLOCK_MONOTONIC, &started);
    rtc::rtc_time original {};
    const bool had_time = platform::dev_ioctl(fd.get(), rtc::RTC_RD_TIME, &original) == 0;

    {
        platform::UniqueDevice second(platform::dev_open(path, O_RDONLY | O_CLOEXEC));
        out.push_back("second open: " + answer(second ? 0 : -1, errno));
    }

    struct Set {
        const char* what;
        rtc::rtc_time time;
        bool read_back;
    };
    const Set sets[] = {
        {"2026-12-14 10:20:30", broken_down(2026, 12, 14, 10, 20, 30), true},
        {"1970-01-01 00:00:00", broken_down(1970, 1, 1, 0, 0, 0), true},
        {"1969-12-31 23:59:59", broken_down(1969, 12, 31, 23, 59, 59), false},
        {"2069-12-31 23:59:30", broken_down(2069, 12, 31, 23, 59, 30), true},
        {"2070-01-01 00:00:00", broken_down(2070, 1, 1, 0, 0, 0), false},
        {"2028-02-29 12:00:00", broken_down(2028, 2, 29, 12, 0, 0), true},
        {"2027-02-29 12:00:00", broken_down(2027, 2, 29, 12, 0, 0), false},
        {"2026-04-31 12:00:00", broken_down(2026, 4, 31, 12, 0, 0), false},
        {"2026-13-01 12:00:00", broken_down(2026, 13, 1, 12, 0, 0), false},
        {"2026-01-00 12:00:00", broken_down(2026, 1, 0, 12, 0, 0), false},
        {"2026-01-01 24:00:00", broken_down(2026, 1, 1, 24, 0, 0), false},
        {"2026-01-01 12:60:00", broken_down(2026, 1, 1, 12, 60, 0), false},
        {"2026-01-01 12:00:60", broken_down(2026, 1, 1, 12, 0, 60), false},
    };
    for (const Set& s : sets) {
        rtc::rtc_time t = s.time;
        const int result = platform::dev_ioctl(fd.get(), rtc::RTC_SET_TIME, &t);
        out.push_back(std::string("set ") + s.what + ": " + answer(result, errno));
        if (result == 0 && s.read_back) {
            // Read at once: the clock has not left the minute (every time set is at second
            // 30 or earlier); its seconds are not compared.
            rtc::rtc_time back {};
            const int read = platform::dev_ioctl(fd.get(), rtc::RTC_RD_TIME, &back);
            back.tm_sec = 0;
            out.push_back("read: " + answer(read, errno) + " " + text_of(back));
        }
    }
    // A request of the RTC class that no driver answers comes last.
    struct Bare {
        const char* what;
        unsigned long request;
        bool record;
    };
    const Bare bare[] = {{"set without a record", rtc::RTC_SET_TIME, false},
                         {"read without a record", rtc::RTC_RD_TIME, false},
                         {"request 0x707f", 0x707F, true}};
    for (const Bare& b : bare) {
        rtc::rtc_time unused {};
        const int result = platform::dev_ioctl(fd.get(), b.request, b.record ? &unused : nullptr);
        out.push_back(std::string(b.what) + ": " + answer(result, errno));
    }

    // The clock gets its time back, moved on by the run.
    if (had_time) {
        timespec ended {};
        ::clock_gettime(CLOCK_MONOTONIC, &ended);
        std::tm utc {};
        utc.tm_year = original.tm_year;
        utc.tm_mon = original.tm_mon;
        utc.tm_mday = original.tm_mday;
        utc.tm_hour = original.tm_hour;
        utc.tm_min = original.tm_min;
        utc.tm_sec = original.tm_sec;
        const time_t back = ::timegm(&utc) + (ended.tv_sec - started.tv_sec);
        ::gmtime_r(&back, &utc);
        rtc::rtc_time restore {utc.tm_sec, utc.tm_min, utc.tm_hour, utc.tm_mday, utc.tm_mon, utc.tm_year, 0, 0, 0};
        platform::dev_ioctl(fd.get(), rtc::RTC_SET_TIME, &restore);
    }
    return out;
}

std::vector<std::string> rtc_scenario_expected()
{
    return {
        "open read-only: 0",
        "second open: EBUSY",
        "set 2026-12-14 10:20:30: 0",
        "read: 0 2026-12-14 10:20:00 wday 0 yday 0 isdst 0",
        "set 1970-01-01 00:00:00: 0",
        "read: 0 1970-01-01 00:00:00 wday 0 yday 0 isdst 0",
        "set 1969-12-31 23:59:59: EINVAL",
        "set 2069-12-31 23:59:30: 0",
        "read: 0 2069-12-31 23:59:00 wday 0 yday 0 isdst 0",
        "set 2070-01-01 00:00:00: EINVAL",
        "set 2028-02-29 12:00:00: 0",
        "read: 0 2028-02-29 12:00:00 wday 0 yday 0 isdst 0",
        "set 2027-02-29 12:00:00: EINVAL",
        "set 2026-04-31 12:00:00: EINVAL",
        "set 2026-13-01 12:00:00: EINVAL",
        "set 2026-01-00 12:00:00: EINVAL",
        "set 2026-01-01 24:00:00: EINVAL",
        "set 2026-01-01 12:60:00: EINVAL",
        "set 2026-01-01 12:00:60: EINVAL",
        "set without a record: EFAULT",
        "read without a record: EFAULT",
        "request 0x707f: ENOTTY",
    };
}

}  // namespace dvr::test
