// The recording index's readers of what lies on a disk, over one input cut into two files
// (support.hpp):
//   1. /hdda/20170714/20170714_120000_nDn.idx beside a recording of 400 bytes (missing: no
//      .idx)
//   2. /hdda/search.ldb (missing: no local database)
// idx_file_parsing, both record builders, search_db_sorted_names over the database's whole
// records (1 to 64) with both searches for every name, and in the newer build the validity
// of each record and the merge order of the first five. Beyond not crashing: the summary
// holds the first and the last whole entry and no channel that no counted entry has; the
// builders' end follows their start; the name list is ascending, each name at most 42
// characters, and both searches find every name in it; the pick is a live slot whose record
// is valid.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/index.h"
#include "system/record.h"
#include "tests/world/world.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using dvr::fuzz::require;

namespace {

constexpr const char* name = "20170714/20170714_120000_nDn.ps";

std::uint32_t u32_at(const std::string& bytes, std::size_t at)
{
    return rec_get_u32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

void check_idx(const std::optional<std::string>& idx)
{
    idx_file_info summary {};
    const int parsed = idx_file_parsing(name, &summary, "/hdda");
    const std::size_t entries = idx ? idx->size() / IDX_ENTRY_SIZE : 0;
    require(parsed == (entries > 0 ? 1 : 0), "a .idx read although it holds no whole entry, or not read");
    if (parsed == 0)
        return;
    const std::size_t last = (entries - 1) * IDX_ENTRY_SIZE;
    require(rec_get_u32(summary.bytes + IDX_FILE_INFO_OFF_info_first_time) == u32_at(*idx, IDX_ENTRY_OFF_idx_time),
            "the first time is not the first entry's");
    require(rec_get_u32(summary.bytes + IDX_FILE_INFO_OFF_info_last_time) == u32_at(*idx, last + IDX_ENTRY_OFF_idx_time),
            "the last time is not the last whole entry's");
    require(rec_get_u32(summary.bytes + IDX_FILE_INFO_OFF_info_idx_word) == u32_at(*idx, last + IDX_ENTRY_OFF_idx_word),
            "the word is not the last whole entry's");
    std::uint32_t counted = 0;
    for (std::size_t i = 1; i < entries; ++i) {
        const auto* e = reinterpret_cast<const unsigned char*>(idx->data()) + i * IDX_ENTRY_SIZE;
        if (e[IDX_ENTRY_OFF_idx_kind] == IDX_KIND_COUNTED && e[IDX_ENTRY_OFF_idx_channel] < 32)
            counted |= 1u << e[IDX_ENTRY_OFF_idx_channel];
    }
    require(rec_get_u32(summary.bytes + IDX_FILE_INFO_OFF_info_video_mask) == counted,
            "the channel mask is not the counted entries' channels");
    std::uint32_t minutes = 0;
    for (int m = 0; m < 10; ++m)
        minutes |= rec_get_u16(summary.bytes + IDX_FILE_INFO_OFF_info_minute_masks + 2 * m);
    require((minutes & ~counted) == 0, "a minute holds a channel that no entry counted");
}

void check_builders()
{
    search_db_record made;
    require(search_db_make_record(&made, "/hdda", name) == 0, "the recording did not open");
    const std::uint32_t start = rec_get_u32(made.bytes + SEARCH_DB_RECORD_OFF_start);
    const std::uint32_t end = rec_get_u32(made.bytes + SEARCH_DB_RECORD_OFF_end);
    require(end > start || end == start + 1, "a record that ends before it starts");
    FILE* out = std::tmpfile();
    require(search_db_add_ps_file(out, "/hdda", name) == 1, "the recording was not appended");
    require(std::ftell(out) == SEARCH_DB_RECORD_SIZE, "not one whole record appended");
    std::fclose(out);
}

void check_names(const std::optional<std::string>& db)
{
    const std::size_t records = db ? db->size() / SEARCH_DB_RECORD_SIZE : 0;
    const int n = static_cast<int>(records < 1 ? 1 : records > 64 ? 64 : records);
    char** names = search_db_sorted_names(n, "/hdda");
    require((names != nullptr) == db.has_value(), "a name list without a database, or none with one");
    if (!names)
        return;
    for (int i = 0; i < n; ++i) {
        require(std::strlen(names[i]) <= SEARCH_DB_NAME_MAX, "a name longer than its field");
        require(i == 0 || h_strcmp_names(names[i - 1], names[i]) <= 0, "names out of order");
        require(search_db_sorted_has_name(n, names[i], names) == 1, "a listed name not found by the first search");
        require(search_db_sorted_find_name(n, names[i], names) == 1, "a listed name not found by the second search");
    }
    std::free(names[0]);
    std::free(names);
#if DVR_BOARD_NEWER
    search_db_merge_slot slots[SEARCH_DB_MERGE_SLOTS] {};
    for (std::size_t i = 0; i < records && i < 64; ++i) {
        search_db_record r;
        std::memcpy(r.bytes, db->data() + i * SEARCH_DB_RECORD_SIZE, SEARCH_DB_RECORD_SIZE);
        const int valid = search_db_record_is_valid(&r);
        require(valid == 0 || valid == 1, "validity neither 0 nor 1");
        if (i < SEARCH_DB_MERGE_SLOTS) {
            slots[i].state = 1;
            slots[i].last_read = SEARCH_DB_RECORD_SIZE;
            slots[i].record = r;
        }
    }
    const int pick = search_db_pick_first_name(slots);
    require(pick >= -2 && pick < static_cast<int>(records < SEARCH_DB_MERGE_SLOTS ? records : SEARCH_DB_MERGE_SLOTS),
            "a pick of no live slot");
    require(pick != -1 || records == 0, "no live slot found among live ones");
    if (pick >= 0)
        require(search_db_record_is_valid(&slots[pick].record) == 0, "an invalid record picked");
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::recorder_with_hdda(true);
    static const bool laid_out = [] {
        dvr::world::make_dirs("/hdda/20170714");
        dvr::world::write_file(std::string("/hdda/") + name, std::string(400, '\x80'));
        return true;
    }();
    (void)laid_out;
    const auto files = dvr::fuzz::cut(data, size, 2);
    dvr::fuzz::lay_out("/hdda/20170714/20170714_120000_nDn.idx", files[0]);
    dvr::fuzz::lay_out("/hdda/search.ldb", files[1]);
    check_idx(files[0]);
    check_builders();
    check_names(files[1]);
    return 0;
}
