// The recorder's zones: the table, the zone helper's answers, daylight saving by the
// configuration, and the zone set-up of the system library.
#include "system/timekeeping.h"
#include "system/timekeeping.hpp"

#include "platform/process.hpp"
#include "system/debug_log.h"
#include "system/system_global.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

extern "C" const char* const time_zone_table[TIME_ZONE_COUNT] = {
    "Asia/Seoul",          "Etc/GMT+12",         "US/Samoa",           "US/Hawaii",
    "US/Alaska",           "US/Pacific",         "US/Mountain",        "America/Chihuahua",
    "US/Arizona",          "US/Central",         "Canada/Saskatchewan", "America/Monterrey",
    "America/Costa_Rica",  "Canada/Eastern",     "US/East-Indiana",    "America/Bogota",
    "Canada/Atlantic",     "America/La_Paz",     "America/Buenos_Aires", "Canada/Newfoundland",
    "America/Sao_Paulo",   "America/Buenos_Aires", "America/Godthab",  "Etc/GMT+2",
    "Atlantic/Azores",     "Atlantic/Cape_Verde", "Europe/London",     "Africa/Monrovia",
    "Europe/Prague",       "Europe/Sarajevo",    "Europe/Paris",       "Europe/Amsterdam",
    "Etc/GMT-1",           "Europe/Bucharest",   "Africa/Cairo",       "Europe/Sofia",
    "Europe/Athens",       "Europe/Athens",      "Africa/Harare",      "Asia/Kuwait",
    "Africa/Nairobi",      "Asia/Baghdad",       "Asia/Tehran",        "Asia/Baghdad",
    "Asia/Muscat",         "Asia/Baku",          "Asia/Kabul",         "Asia/Tashkent",
    "Asia/Kolkata",        "Asia/Colombo",       "Asia/Katmandu",      "Asia/Dhaka",
    "Asia/Yekaterinburg",  "Asia/Almaty",        "Asia/Rangoon",       "Asia/Bangkok",
    "Asia/Krasnoyarsk",    "Asia/Chongqing",     "Asia/Hong_Kong",     "Asia/Singapore",
    "Asia/Taipei",         "Australia/Perth",    "Asia/Irkutsk",       "Asia/Seoul",
    "Asia/Tokyo",          "Australia/Darwin",   "Australia/Adelaide", "Asia/Yakutsk",
    "Australia/Sydney",    "Australia/Brisbane", "Australia/Hobart",   "Pacific/Guam",
    "Asia/Vladivostok",    "Asia/Vladivostok",   "Pacific/Fiji",       "Pacific/Auckland",
    "Etc/GMT-13",
};

namespace {

constexpr const char* zone_helper = "/bin/tzset";
constexpr const char* zone_dump = "/bin/zdump";
constexpr const char* zone_dir = "/usr/share/zoneinfo/";
constexpr const char* localtime_link = "/etc/localtime";
constexpr std::size_t zone_name_size = 80;
constexpr long long max_span = 366LL * 86400;   // the longest span of a DST answer that is kept

// A zone index of the configuration or a caller, checked before its name goes anywhere.
const char* zone_of(int zone)
{
    return zone >= 0 && zone < TIME_ZONE_COUNT ? time_zone_table[zone] : nullptr;
}

std::string zone_file(const char* name)
{
    return std::string(zone_dir) + name;
}

std::int64_t monotonic_seconds()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec;
}

// Every question starts a process; the backup code asks once per copied file. A zone's
// standard offset stays as it is: it is kept for an hour of the monotonic clock. Whether
// daylight saving is in force stays the same between the zone's changes: the helper answers
// with the span around the time asked over which its answer holds, and the answer is kept
// for that span. A process keeps these answers in a small table, the oldest making room.
enum class Question : unsigned { offset, dst };

class Answers {
public:
    // The answer kept for `at` (monotonic seconds for an offset, the time asked for DST).
    std::optional<int> find(Question question, int zone, std::int64_t at)
    {
        std::lock_guard guard(mutex_);
        if (!on_)
            return std::nullopt;
        for (const Entry& e : entries_) {
            if (e.used && e.question == question && e.zone == zone && e.from <= at && at < e.until)
                return e.answer;
        }
        return std::nullopt;
    }

    // Keeps `answer` from `from` up to, not including, `until`.
    void keep(Question question, int zone, std::int64_t from, std::int64_t until, int answer)
    {
        std::lock_guard guard(mutex_);
        if (!on_)
            return;
        entries_[next_] = {true, question, zone, from, until, answer};
        next_ = (next_ + 1) % slots;
    }

    void turn(bool on)
    {
        std::lock_guard guard(mutex_);
        on_ = on;
    }

    void clear()
    {
        std::lock_guard guard(mutex_);
        entries_ = {};
        next_ = 0;
    }

private:
    struct Entry {
        bool used = false;
        Question question = Question::offset;
        int zone = 0;
        std::int64_t from = 0;
        std::int64_t until = 0;
        int answer = 0;
    };
    static constexpr std::size_t slots = 64;

    std::mutex mutex_;
    bool on_ = true;
    std::array<Entry, slots> entries_ {};
    std::size_t next_ = 0;
};

Answers answers;

// The number after `key` (e.g. "timezone =") in the helper's answer.
std::optional<long long> number_after(const std::string& text, const char* key)
{
    const std::size_t at = text.find(key);
    long long value = 0;
    if (at == std::string::npos || std::sscanf(text.c_str() + at + std::strlen(key), " %lld", &value) != 1)
        return std::nullopt;
    return value;
}

std::atomic<std::int64_t> deadline_ms {30000};

// Runs a zone query under the time lock and gives the first `limit` bytes of its output. A
// query whose command cannot be started at all ends the process, as the recorder cannot
// keep time without it. A helper that hangs would hold the time lock, and with it every
// process's log inserts and time conversions: one that has not answered by its deadline is
// killed, and the query has no answer.
std::string query(const char* const argv[], const char* caller,
                  std::size_t limit = std::numeric_limits<std::size_t>::max())
{
    using namespace dvr::platform;
    const std::chrono::milliseconds deadline(deadline_ms.load(std::memory_order_relaxed));
    dvr::ipc::ResourceGuard held(dvr::timekeeping::time_sem);
    const Result<Exit> done =
        run({.argv = argv, .output = Stream::capture, .timeout = deadline, .output_limit = limit});
    if (!done) {
        std::fprintf(stderr, "%s : fopen error, %s\n", caller, std::strerror(done.error().error));
        held.release();
        std::exit(1);
    }
    if (done->timed_out) {
        held.release();
        debug_log_write("%s : %s did not answer within %lld ms\n", caller, argv[0],
                        static_cast<long long>(deadline.count()));
        return {};
    }
    return done->output;
}

}  // namespace

namespace dvr::timekeeping {

void keep_answers(bool on)
{
    answers.turn(on);
}

void forget_answers()
{
    answers.clear();
}

void helper_deadline(std::chrono::milliseconds deadline)
{
    deadline_ms.store(deadline.count(), std::memory_order_relaxed);
}

}  // namespace dvr::timekeeping

extern "C" const char* time_zone_name(int zone)
{
    thread_local char name[zone_name_size];
    const char* known = zone_of(zone);
    if (!known)
        return nullptr;
    std::snprintf(name, sizeof name, "%s", known);
    return name;
}

extern "C" int time_get_timeoffset(int zone)
{
    const char* name = zone_of(zone);
    if (!name)
        return 0;
    const std::int64_t now = monotonic_seconds();
    if (std::optional<int> kept = answers.find(Question::offset, zone, now))
        return *kept;
    const char* argv[] = {zone_helper, name, "timezone", nullptr};
    const std::optional<long long> offset = number_after(query(argv, "time_get_timeoffset()", 128), "timezone =");
    if (!offset)
        return 0;
    answers.keep(Question::offset, zone, now, now + 3600, static_cast<int>(*offset));
    return static_cast<int>(*offset);
}

extern "C" int time_get_dst(time_t t, int zone)
{
    const char* name = zone_of(zone);
    if (!name)
        return 0;
    if (std::optional<int> kept = answers.find(Question::dst, zone, t))
        return *kept;
    char seconds[24];
    std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(t));
    const char* argv[] = {zone_helper, name, seconds, "daylight_isdst", nullptr};
    const std::string answer = query(argv, "time_get_dst()", 64);
    const std::optional<long long> dst = number_after(answer, "daylight_isdst =");
    if (!dst)
        return 0;
    // "daylight_isdst_span = BEFORE AFTER": the answer holds from t - BEFORE up to t + AFTER.
    const std::size_t at = answer.find("daylight_isdst_span =");
    long long before = 0, after = 0;
    if (at != std::string::npos &&
        std::sscanf(answer.c_str() + at + std::strlen("daylight_isdst_span ="), " %lld %lld", &before, &after) == 2 &&
        before >= 0 && after > 0 && before <= max_span && after <= max_span &&
        t > std::numeric_limits<time_t>::min() + max_span && t < std::numeric_limits<time_t>::max() - max_span)
        answers.keep(Question::dst, zone, static_cast<std::int64_t>(t) - before, static_cast<std::int64_t>(t) + after,
                     static_cast<int>(*dst));
    return static_cast<int>(*dst);
}

extern "C" int time_get_dst_p_one(int zone)
{
    const char* name = zone_of(zone);
    if (!name)
        return 0;
    const char* argv[] = {zone_helper, name, "daylight_isdst_p_one", nullptr};
    return static_cast<int>(
        number_after(query(argv, "time_get_dst_p_one()", 64), "daylight_isdst_p_one =").value_or(0));
}

extern "C" int time_get_dst_rules(int zone)
{
    const char* name = zone_of(zone);
    if (!name)
        return 0;
    const std::string file = zone_file(name);
    const char* argv[] = {zone_dump, "-v", file.c_str(), nullptr};
    const std::string dump = query(argv, "time_get_dst_rules()");
    return static_cast<int>(std::count(dump.begin(), dump.end(), '\n'));
}

extern "C" int time_is_dst(time_t t, const system_global* config)
{
    using namespace dvr;
    const auto record = sg::view(*config);
    if (rec::get(record, sg::dst_by_zone) != 0)
        return time_get_dst(t, static_cast<int>(rec::get(record, sg::time_zone)));
    if (rec::get(record, sg::dst_manual) == 0)
        return 0;

    std::tm local {};
    dvr::timekeeping::local_time(t, local);
    auto in_year = [&](rec::U32<sg::record> minute, rec::U32<sg::record> hour, rec::U32<sg::record> day,
                       rec::U32<sg::record> month) {
        const int fields[6] = {local.tm_sec,
                               static_cast<int>(rec::get(record, minute)),
                               static_cast<int>(rec::get(record, hour)),
                               static_cast<int>(rec::get(record, day)),
                               static_cast<int>(rec::get(record, month)),
                               local.tm_year};
        return time_fields_2_time_t(fields);
    };
    const time_t start = in_year(sg::dst_start_minute, sg::dst_start_hour, sg::dst_start_day, sg::dst_start_month);
    const time_t end = in_year(sg::dst_end_minute, sg::dst_end_hour, sg::dst_end_day, sg::dst_end_month);
    // The end is a time of the daylight-saving clock, an hour ahead of the zone's.
    if (start <= end)
        return start <= t && t < end - 3600 ? 1 : 0;
    // Southern summers: from the start to the new year, and from the new year to the end.
    return t >= start || t < end - 3600 ? 1 : 0;
}

extern "C" unsigned int tzset_rtc_read(void)
{
    const char* argv[] = {zone_helper, "Asia/Seoul", "read_rtc_data", nullptr};
    using namespace dvr::platform;
    const Result<Exit> done = run({.argv = argv, .output = Stream::capture, .output_limit = 1023});
    if (!done) {
        std::fprintf(stderr, "tzset_rtc_read() : popen error, %s\n", std::strerror(done.error().error));
        return 0;
    }
    return static_cast<unsigned int>(number_after(done->output, "read_rtc_data =").value_or(0));
}

extern "C" int time_zone_link(int zone)
{
    const char* name = zone_of(zone);
    if (!name)
        return -1;
    const std::string file = zone_file(name);
    const char* argv[] = {"ln", "-sf", file.c_str(), localtime_link, nullptr};
    const int status = dvr::platform::status_or_errno(dvr::platform::run({.argv = argv}));
    dvr::timekeeping::zone_changed();
    return status;
}

extern "C" void time_zone_set_tz(int zone)
{
    // putenv keeps the pointer: the entry lives as long as the process.
    static char entry[sizeof "TZ=" + zone_name_size];
    const char* name = zone_of(zone);
    if (!name)
        return;
    // Under the time lock: a conversion in another thread reads the zone while it changes.
    dvr::ipc::ResourceGuard held(dvr::timekeeping::time_sem);
    std::snprintf(entry, sizeof entry, "TZ=%s", name);
    ::putenv(entry);
    ::tzset();
    dvr::timekeeping::zone_changed();
}

extern "C" int time_zone_unlink(void)
{
    const int result = ::unlink(localtime_link);
    dvr::timekeeping::zone_changed();
    return result;
}
