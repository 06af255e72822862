// The recorder's zone helper, /bin/tzset: answers the library's questions about a zone of
// the system's tz database (/usr/share/zoneinfo), one "key = value" line each.
//
//   tzset ZONE timezone                 timezone = OFFSET
//       the zone's standard offset in seconds east of UTC
//   tzset ZONE SECONDS daylight_isdst   daylight_isdst = 0|1
//       whether daylight saving is in force at SECONDS (since 1970, UTC); then
//       "daylight_isdst_span = BEFORE AFTER": the answer is the same from SECONDS - BEFORE
//       up to, not including, SECONDS + AFTER (each at most 31 days), so that it may be kept
//       for that span; no span when the zone's local time cannot be told so far around
//   tzset ZONE daylight_isdst_p_one     daylight_isdst_p_one = 0|1
//       whether daylight saving is in force an hour from now
//   tzset ZONE read_rtc_data            read_rtc_data = SECONDS
//       the real-time clock /dev/rtc0 (UTC)
//
// A zone that is not a file of the database, a time that is not a number, or a clock that
// cannot be read gives a line on standard error, no answer and exit status 1; a command
// line of another form exit status 2.
#include "platform/clock.hpp"
#include "platform/device.hpp"

#include <fcntl.h>
#include <linux/rtc.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* zone_dir = "/usr/share/zoneinfo/";

int fail(const std::string& message)
{
    std::fprintf(stderr, "tzset: %s\n", message.c_str());
    return 1;
}

// A name inside the database: letters, digits and "_+-", in parts separated by '/'.
bool plain_zone_name(std::string_view name)
{
    if (name.empty() || name.size() > 79 || name.front() == '/' || name.back() == '/')
        return false;
    char previous = '/';
    for (char c : name) {
        const bool part_start = previous == '/';
        const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                          c == '_' || c == '+' || c == '-';
        if (!(word || (c == '/' && !part_start)) || (part_start && (c == '-' || c == '+')))
            return false;
        previous = c;
    }
    return true;
}

// Makes the zone this process's local time; false when the database has no such zone (the
// system library would take such a name for UTC without a word).
bool use_zone(const char* name)
{
    if (!plain_zone_name(name))
        return false;
    const std::string path = std::string(zone_dir) + name;
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (!file)
        return false;
    char magic[4] = {};
    const bool zone_file = std::fread(magic, 1, sizeof magic, file) == sizeof magic &&
                           std::memcmp(magic, "TZif", sizeof magic) == 0;
    std::fclose(file);
    if (!zone_file)
        return false;
    ::setenv("TZ", (":" + path).c_str(), 1);
    ::tzset();
    return true;
}

// 1 when daylight saving is in force at t, 0 when not, -1 when local time cannot be told.
// The helper converts by itself: the library runs it while holding the time lock, which its
// own conversion would wait for, and the TZ it converts in is this process's alone.
int is_dst(time_t t)
{
    std::tm local {};
    if (!::localtime_r(&t, &local))
        return -1;
    return local.tm_isdst > 0 ? 1 : 0;
}

constexpr time_t span_limit = 31 * 86400;   // a whole number of hours

// How many seconds beyond t, towards `direction` (1 or -1), the answer stays `dst`, up to
// span_limit: hour by hour to the hour that holds a change (no zone keeps or leaves daylight
// saving for less than an hour), then second by second inside it (the database has changes
// at odd seconds, old local mean times). Nothing when local time cannot be told on the way.
std::optional<time_t> held(time_t t, int dst, time_t direction)
{
    for (time_t checked = 0; checked < span_limit; checked += 3600) {
        const int there = is_dst(t + direction * (checked + 3600));
        if (there < 0)
            return std::nullopt;
        if (there == dst)
            continue;
        for (time_t s = checked + 1;; ++s) {
            const int at = is_dst(t + direction * s);
            if (at < 0)
                return std::nullopt;
            if (at != dst)
                return s - 1;
        }
    }
    return span_limit;
}

bool parse_time(const char* text, time_t& t)
{
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || static_cast<long long>(static_cast<time_t>(value)) != value)
        return false;
    t = static_cast<time_t>(value);
    return true;
}

// The platform's standard clock device. Boards whose clock is another (the SoC's own, an
// I2C chip) give no answer: the library then reads 0, "no reading".
int read_rtc_data()
{
    constexpr const char* clock = "/dev/rtc0";
    rtc_time time {};
    const int fd = dvr::platform::dev_open(clock, O_RDONLY | O_CLOEXEC);
    const bool read = fd >= 0 && dvr::platform::dev_ioctl(fd, RTC_RD_TIME, &time) == 0;
    const int error = errno;
    if (fd >= 0)
        dvr::platform::dev_close(fd);
    if (!read)
        return fail(std::string("cannot read ") + clock + ": " + std::strerror(error));
    std::tm utc {};
    utc.tm_year = time.tm_year;
    utc.tm_mon = time.tm_mon;
    utc.tm_mday = time.tm_mday;
    utc.tm_hour = time.tm_hour;
    utc.tm_min = time.tm_min;
    utc.tm_sec = time.tm_sec;
    std::printf("read_rtc_data = %u\n", static_cast<unsigned>(::timegm(&utc)));
    return 0;
}

int usage()
{
    std::fputs("usage: tzset ZONE timezone | ZONE SECONDS daylight_isdst | ZONE daylight_isdst_p_one |"
               " ZONE read_rtc_data\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4)
        return usage();
    const std::string_view question = argv[argc - 1];
    if (argc == 4 && question != "daylight_isdst")
        return usage();
    if (argc == 3 && question != "timezone" && question != "daylight_isdst_p_one" && question != "read_rtc_data")
        return usage();

    if (question == "read_rtc_data")
        return read_rtc_data();   // the clock keeps UTC: the zone plays no part
    if (!use_zone(argv[1]))
        return fail(std::string("unknown zone ") + argv[1]);

    if (question == "timezone") {
        std::printf("timezone = %ld\n", -static_cast<long>(timezone));
    } else if (question == "daylight_isdst_p_one") {
        std::printf("daylight_isdst_p_one = %d\n", is_dst(dvr::platform::current_time().tv_sec + 3600));
    } else {
        time_t t = 0;
        if (!parse_time(argv[2], t))
            return fail(std::string("not a time: ") + argv[2]);
        const int dst = is_dst(t) > 0 ? 1 : 0;
        std::printf("daylight_isdst = %d\n", dst);
        using limits = std::numeric_limits<time_t>;
        if (is_dst(t) >= 0 && t > limits::min() + span_limit && t < limits::max() - span_limit - 1) {
            const std::optional<time_t> before = held(t, dst, -1), after = held(t, dst, 1);
            if (before && after)
                std::printf("daylight_isdst_span = %lld %lld\n", static_cast<long long>(*before),
                            static_cast<long long>(*after + 1));
        }
    }
    return 0;
}
