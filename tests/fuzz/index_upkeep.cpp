// The readers of the index databases that remove recordings, draw the search maps and
// export events, over one input cut into two files (support.hpp):
//   1. /hdda/search.ndb, the master (missing: no master)
//   2. /hdda/search.ldb, the disk's local index (missing: none)
// db_search for the month of the master's first record and for a fixed month,
// search_db_day_search for the first record's day, search_db_get_event_list from the first
// record's start (newer build), search_db_delete_after at the first local record's end and
// search_db_reclaim_space with no need. Beyond not crashing: the map's year and month stay,
// its count is at most the master's records; search.ldb afterwards holds exactly the whole
// records that end before the moment (delete-after), all but the first (reclaim), in order;
// the decoy tree (support.hpp), linked from /hdda as recordings, .idx files and a date
// directory that records may name, stays as it was.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/index.h"
#include "storage/index/event_export.h"
#include "storage/index/search_maps.h"
#include "storage/index/space_reclaim.h"
#include "system/record.h"
#include "tests/world/world.hpp"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

using dvr::fuzz::require;

namespace {

std::int32_t field(const std::string& bytes, std::size_t record, std::size_t offset)
{
    return static_cast<std::int32_t>(
        rec_get_u32(reinterpret_cast<const unsigned char*>(bytes.data()) + record * SEARCH_DB_RECORD_SIZE + offset));
}

std::string whole(const std::optional<std::string>& file)
{
    if (!file)
        return {};
    return file->substr(0, file->size() - file->size() % SEARCH_DB_RECORD_SIZE);
}

void check_maps(const std::optional<std::string>& master)
{
    const std::string records = whole(master);
    const std::size_t n = records.size() / SEARCH_DB_RECORD_SIZE;
    int year = 2017;
    int month = 7;
    int day = 14;
    if (n > 0) {
        const time_t start = field(records, 0, SEARCH_DB_RECORD_OFF_start);
        std::tm tm {};
        if (::localtime_r(&start, &tm) != nullptr) {
            year = tm.tm_year + 1900;
            month = tm.tm_mon + 1;
            day = tm.tm_mday;
        }
    }
    for (const int m : {month, 3}) {
        auto map = std::make_unique<search_db_month_map>();
        rec_set_u32(map->bytes, static_cast<std::uint32_t>(year));
        rec_set_u32(map->bytes + 4, static_cast<std::uint32_t>(m));
        const int found = db_search(map.get());
        require(found >= -1 && found <= static_cast<int>(n), "a month count past the master's records");
        require(found == -1 || master.has_value(), "a month searched without a master");
        require(rec_get_u32(map->bytes) == static_cast<std::uint32_t>(year) &&
                    rec_get_u32(map->bytes + 4) == static_cast<std::uint32_t>(m),
                "the map's year or month changed");
    }
    auto hours = std::make_unique<unsigned char[]>(24);
    require(search_db_day_search(year, month, day, hours.get()) == 0, "the day search gave not 0");
#if DVR_BOARD_NEWER
    if (n > 0) {
        const int exported = search_db_get_event_list(0xFFFF, 0xFFFF, field(records, 0, SEARCH_DB_RECORD_OFF_start), 1,
                                                      1, "/usba", nullptr);
        require(exported >= 0 && exported <= 2, "an export result outside 0..2");
    }
#endif
}

void check_local(const std::optional<std::string>& local)
{
    if (!local)
        return;
    const std::string records = whole(local);
    const std::size_t n = records.size() / SEARCH_DB_RECORD_SIZE;
    const std::int32_t t = n > 0 ? field(records, 0, SEARCH_DB_RECORD_OFF_end) : 0;
    std::string kept;
    for (std::size_t i = 0; i < n; ++i)
        if (field(records, i, SEARCH_DB_RECORD_OFF_end) < t)
            kept += records.substr(i * SEARCH_DB_RECORD_SIZE, SEARCH_DB_RECORD_SIZE);
    const int deleted = search_db_delete_after("/hdda", t, 0, 0, nullptr);
    require(deleted >= 0 && static_cast<std::size_t>(deleted) <= n - kept.size() / SEARCH_DB_RECORD_SIZE,
            "more deleted than ended at or after the moment");
    require(dvr::world::read_file("/hdda/search.ldb") == kept, "delete-after kept other records");
    dvr::fuzz::lay_out("/hdda/search.ldb", local);
    require(search_db_reclaim_space("/hdda", -1) == 1, "the reclaim failed");
    require(dvr::world::read_file("/hdda/search.ldb") == (n > 0 ? records.substr(SEARCH_DB_RECORD_SIZE) : ""),
            "the reclaim kept other records than all but the first");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::recorder_with_usba();
    static const bool zone = [] {
        ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        ::tzset();
        return true;
    }();
    (void)zone;
    const auto files = dvr::fuzz::cut(data, size, 2);
    dvr::fuzz::lay_out("/hdda/search.ndb", files[0]);
    dvr::fuzz::lay_out("/hdda/search.ldb", files[1]);
    dvr::fuzz::plant_decoys_on("/hdda");
    check_maps(files[0]);
    check_local(files[1]);
    dvr::fuzz::require_decoy_intact();
    return 0;
}
