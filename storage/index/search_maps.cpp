// The search screen's calendar maps from the master index: a month map and a day's hours,
// both read from a binary-search position so that only the requested period is read.
#include "storage/index/search_maps.h"

#include "storage/index/db_lock.hpp"
#include "storage/index/db_paths.hpp"
#include "storage/index/search_db.h"
#include "storage/index/search_db_record.hpp"

#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "storage/log/log_db.h"
#include "system/record.hpp"
#include "system/timekeeping.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <vector>

DVR_RECORD(dvr::smap, month_map, SEARCH_DB_MONTH_MAP_FIELDS, SEARCH_DB_MONTH_MAP_SIZE)
static_assert(sizeof(search_db_month_map) == SEARCH_DB_MONTH_MAP_SIZE);
static_assert(SEARCH_DB_MONTH_MAP_OFF_map_channel_mask +
                      SEARCH_DB_MONTH_MAP_NUM_map_channel_mask * SEARCH_DB_MONTH_MAP_LEN_map_channel_mask ==
                  SEARCH_DB_MONTH_MAP_SIZE,
              "the month map ends with its channel masks");
static_assert(SEARCH_DB_MONTH_MAP_NUM_map_minute == SEARCH_DB_MONTH_DAYS * SEARCH_DB_MINUTES_A_DAY);
static_assert(SEARCH_DB_MONTH_MAP_NUM_map_hour == SEARCH_DB_MONTH_DAYS * 24);

namespace dvr::index {
namespace {

constexpr long record_size = SEARCH_DB_RECORD_SIZE;
// Records read at a time by the month search.
constexpr std::size_t chunk_records = 10240;

// The master opened as files on disks are: a regular file, no link followed.
FILE* open_master(std::string& path)
{
    path = master_path();
    UniqueFd fd = platform::open_regular_at(AT_FDCWD, path.c_str(), O_RDONLY);
    FILE* f = fd ? ::fdopen(fd.get(), "rb") : nullptr;
    if (f != nullptr) {
        fd.release();
        return f;
    }
    const std::string text = "Error open DB(" + path + ")";
    system_log_insert(10, nullptr, 0, text.c_str());
    return nullptr;
}

std::int32_t start_of(const search_db_record& r)
{
    return static_cast<std::int32_t>(rec_get_u32(r.bytes + SEARCH_DB_RECORD_OFF_start));
}

std::int32_t end_of(const search_db_record& r)
{
    return static_cast<std::int32_t>(rec_get_u32(r.bytes + SEARCH_DB_RECORD_OFF_end));
}

std::tm local(std::int64_t t)
{
    std::tm tm {};
    timekeeping::local_time(static_cast<time_t>(t), tm);
    return tm;
}

// A local date as the checks compare it: year and month as 16-bit values, then the day.
using Date = std::tuple<std::int16_t, std::int16_t, int>;

Date date_of(const std::tm& tm, bool with_day)
{
    return {static_cast<std::int16_t>(tm.tm_year + 1900), static_cast<std::int16_t>(tm.tm_mon + 1),
            with_day ? tm.tm_mday : 0};
}

Date requested(int year, int month, int day)
{
    return {static_cast<std::int16_t>(year), static_cast<std::int16_t>(month), day};
}

bool read_record(FILE* file, search_db_record& r)
{
    return std::fread(r.bytes, sizeof r.bytes, 1, file) == 1;
}

int first_last_check(FILE* file, const Date& want, bool with_day, bool seek_first, const char* who)
{
    search_db_record r;
    if (seek_first && std::fseek(file, 0, SEEK_SET) != 0) {
        std::printf("%s, NDB file seek(fisrt move) error\n", who);
        return 1;
    }
    if (!read_record(file, r)) {
        std::printf("%s, NDB file first file read error\n", who);
        return 1;
    }
    const Date first = date_of(local(start_of(r)), with_day);
    if (first > want)
        return 0;
    if (first == want)
        return 2;
    if (std::fseek(file, -record_size, SEEK_END) != 0) {
        std::printf("%s, NDB file seek(last move) error\n", who);
        return 1;
    }
    if (!read_record(file, r)) {
        std::printf("%s, NDB file last file read error\n", who);
        return 1;
    }
    return want <= date_of(local(start_of(r)), with_day) ? 1 : 0;
}

long first_position(FILE* file, const Date& want, bool with_day)
{
    struct stat st {};
    if (::fstat(::fileno(file), &st) != 0)
        return 0;
    long lo = 0;
    long hi = static_cast<long>(st.st_size / record_size) - 1;
    long result = 0;
    search_db_record r;
    while (hi - lo > 1) {
        const long mid = (lo + hi) / 2;
        if (std::fseek(file, mid * record_size, SEEK_SET) != 0 || !read_record(file, r))
            break;
        if (date_of(local(start_of(r)), with_day) >= want)
            hi = mid;
        else
            lo = result = mid;
    }
    return result * record_size;
}

class MonthMarks {
public:
    explicit MonthMarks(search_db_month_map& map) : map_(map.bytes) {}

    // A recording of the month: its start day and hour, and every minute it covers on the
    // clock of its start day (the end's clock when it ends past midnight, as the screen
    // has always read it).
    void mark(const search_db_record& r)
    {
        const std::tm st = local(start_of(r));
        const std::tm et = local(end_of(r));
        const int day = st.tm_mday - 1;
        if (day < 0 || day >= SEARCH_DB_MONTH_DAYS)
            return;
        int hour = st.tm_hour;
        int from = st.tm_min;
        const int end_hour = et.tm_hour;
        int to = et.tm_min;
        // A recording that ends on the full hour holds the rest of its last hour.
        if (to == 0 && from > 49)
            to = 59;
        map_[SEARCH_DB_MONTH_MAP_OFF_map_day + day] = 1;
        map_[SEARCH_DB_MONTH_MAP_OFF_map_hour + day * 24 + hour] = 1;
        if (hour < end_hour) {
            minutes(r, day, hour, from, 59);
            for (int h = hour + 1; h < end_hour; ++h)
                minutes(r, day, h, 0, 59);
            hour = end_hour;
            from = 0;
            to = et.tm_min;
        }
        if (from <= to)
            minutes(r, day, hour, from, to);
    }

private:
    void minutes(const search_db_record& r, int day, int hour, int from, int to)
    {
        for (int m = from; m <= to; ++m) {
            const std::size_t i = static_cast<std::size_t>(day) * SEARCH_DB_MINUTES_A_DAY +
                                  static_cast<std::size_t>(hour) * 60 + static_cast<std::size_t>(m);
            map_[SEARCH_DB_MONTH_MAP_OFF_map_minute + i] = 1;
            unsigned char* mask = map_ + SEARCH_DB_MONTH_MAP_OFF_map_channel_mask + 2 * i;
            const std::uint16_t seen = rec_get_u16(r.bytes + SEARCH_DB_RECORD_OFF_minute_masks + 2 * (m % 10));
            rec_set_u16(mask, static_cast<std::uint16_t>(rec_get_u16(mask) | seen));
        }
    }

    unsigned char* map_;
};

}  // namespace
}  // namespace dvr::index

using namespace dvr;
using namespace dvr::index;

extern "C" {

time_t search_db_local_to_time(int year, int month, int day, int hour, int minute, int second)
{
    const std::int64_t local = timekeeping::local_seconds(year, month - 1, day, hour, minute, second);
    ipc::ResourceGuard zone(timekeeping::time_sem);
    return timekeeping::local_to_time_t(local);
}

int h_check_first_last_db_month_date(FILE* file, int year, int month)
{
    return first_last_check(file, requested(year, month, 0), false, true, "h_check_first_last_db_month_date");
}

int h_day_for_hour_first_and_last_check(FILE* file, int year, int month, int day)
{
    return first_last_check(file, requested(year, month, day), true, false, "h_day_for_hour_first_and_last_check");
}

long h_month_first_position(FILE* file, int year, int month)
{
    return first_position(file, requested(year, month, 0), false);
}

long h_day_first_position(FILE* file, int year, int month, int day)
{
    return first_position(file, requested(year, month, day), true);
}

int h_record_hour_of_day(int year, int month, int day, time_t t)
{
    const std::tm tm = local(t);
    const std::tuple<int, int, int> at {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
    const std::tuple<int, int, int> want {year, month, day};
    if (at < want)
        return -1;
    if (at > want)
        return -2;
    return tm.tm_hour;
}

int h_day_hour_map_fill(FILE* file, int year, int month, int day, unsigned char hours[24])
{
    search_db_record r;
    while (read_record(file, r)) {
        const std::int32_t start = start_of(r);
        if (start == 0)
            continue;
        const int h = h_record_hour_of_day(year, month, day, start);
        if (h == -1)
            continue;
        if (h == -2) {
            std::puts("DB>Search END");
            break;
        }
        hours[h] = 1;
    }
    return 0;
}

int db_search(search_db_month_map* map)
{
    if (map == nullptr)
        return 0;
    std::memset(map->bytes + SEARCH_DB_MONTH_MAP_OFF_map_day, 0,
                SEARCH_DB_MONTH_MAP_SIZE - SEARCH_DB_MONTH_MAP_OFF_map_day);
    const int year = static_cast<std::int32_t>(rec_get_u32(map->bytes + SEARCH_DB_MONTH_MAP_OFF_map_year));
    const int month = static_cast<std::int32_t>(rec_get_u32(map->bytes + SEARCH_DB_MONTH_MAP_OFF_map_month));
    std::string path;
    FILE* file = open_master(path);
    if (file == nullptr)
        return -1;
    int result = 0;
    {
        ipc::ResourceGuard held(db_lock);
        const std::int64_t month_start = search_db_local_to_time(year, month, 1, 0, 0, 0);
        const std::int64_t next_month = search_db_local_to_time(year, month + 1, 1, 0, 0, 0);
        struct stat st {};
        if (::fstat(::fileno(file), &st) != 0) {
            std::fclose(file);
            return -1;
        }
        const long n = static_cast<long>(st.st_size / record_size);
        if (n == 0) {
            std::fclose(file);
            return 0;
        }
        const int where = h_check_first_last_db_month_date(file, year, month);
        std::fseek(file, where == 1 ? h_month_first_position(file, year, month) : 0, SEEK_SET);
        // The checks take their read errors for "inside the range"; only the month's own
        // reads decide whether the map could be read.
        std::clearerr(file);
        std::vector<search_db_record> chunk;
        try {
            chunk.resize(chunk_records);
        } catch (const std::bad_alloc&) {
            std::puts("db_search malloc error");
            std::fclose(file);
            return 0;
        }
        long remaining = n - std::ftell(file) / record_size;
        MonthMarks marks(*map);
        int after = 0;
        while (where != 0 && remaining > 0) {
            const std::size_t count = static_cast<std::size_t>(std::min<long>(remaining, chunk_records));
            if (std::fread(chunk.data(), record_size, count, file) != count) {
                // The end of the file ends the search; a failed read leaves no map built from
                // part of the month.
                if (std::ferror(file) != 0) {
                    std::memset(map->bytes + SEARCH_DB_MONTH_MAP_OFF_map_day, 0,
                                SEARCH_DB_MONTH_MAP_SIZE - SEARCH_DB_MONTH_MAP_OFF_map_day);
                    result = -1;
                }
                break;
            }
            const char* first_name = reinterpret_cast<const char*>(chunk[0].bytes + SEARCH_DB_RECORD_OFF_name);
            std::printf("FIle=%.42s, Start=%d, End=%d :\n", first_name, start_of(chunk[0]), end_of(chunk[0]));
            // The time lock once for the records read, not twice for each (never over a read).
            ipc::ResourceGuard zone(timekeeping::time_sem);
            for (std::size_t i = 0; i < count && after <= 2; ++i) {
                const std::int64_t s = start_of(chunk[i]);
                if (s == 0 || s < month_start)
                    continue;
                if (s >= next_month) {
                    ++after;
                    continue;
                }
                ++result;
                marks.mark(chunk[i]);
            }
            if (after > 0 || remaining <= static_cast<long>(chunk_records))
                break;
            remaining -= static_cast<long>(chunk_records);
        }
    }
    std::fclose(file);
    return result;
}

int search_db_day_search(int year, int month, int day, unsigned char hours[24])
{
    unsigned char map[24] = {};
    std::string path;
    FILE* file = open_master(path);
    if (file == nullptr)
        return 0;
    bool read = true;
    {
        ipc::ResourceGuard held(db_lock);
        const int where = h_day_for_hour_first_and_last_check(file, year, month, day);
        if (where != 0) {
            std::fseek(file, where == 1 ? h_day_first_position(file, year, month, day) : 0, SEEK_SET);
            std::clearerr(file);
            h_day_hour_map_fill(file, year, month, day, map);
            read = std::ferror(file) == 0;
        }
    }
    std::fclose(file);
    // A day whose records could not all be read leaves hours as they were, as a master that
    // cannot be opened does.
    if (read && hours != nullptr)
        std::memcpy(hours, map, sizeof map);
    return 0;
}

}  // extern "C"
