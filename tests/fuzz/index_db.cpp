// The index databases' readers: the queries over the master and the flat layout's searches,
// reads and sort, over one input cut into three files (support.hpp):
//   1. /hdda/search.ndb, the master (missing: none)
//   2. the query: i32 from, i32 to, i32 position, then a name up to its first NUL (short:
//      zeros)
//   3. /hdda/search.ldb, a local database (missing: none)
// Every single-record query, the three lists over [from, to], the byte estimate of the
// window from the first 8 records (search_db_record_size_estimate, the position as the camera
// mask), the name in the local database, s_file_db_search_time and file_db_search_record_pos over the local database with
// the time from, and its sort. Beyond not crashing: a record returned is the file's record
// at the position it names (the end of first-after-time aside); list counts are -1 to the
// records of the file, each listed record or start matches the window and is the file's, in
// file order; the time search answers -3 to the last position; the sorted file holds the
// same records by start; a record that ends before it starts is estimated at 0.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/index/flat_db.h"
#include "storage/index/queries.h"
#include "storage/recording/ps_operations.h"
#include "system/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using dvr::fuzz::require;

namespace {

constexpr const char* master_path = "/hdda/search.ndb";
constexpr const char* local_path = "/hdda/search.ldb";
constexpr std::size_t R = SEARCH_DB_RECORD_SIZE;

std::int32_t i32_at(const unsigned char* p)
{
    return static_cast<std::int32_t>(rec_get_u32(p));
}

struct File {
    std::string bytes;
    std::size_t count() const { return bytes.size() / R; }
    const unsigned char* record(std::size_t k) const { return reinterpret_cast<const unsigned char*>(bytes.data()) + k * R; }
};

// out is the file's record at the position it names (less `before`: the previous record
// names the one after it); the end and position fields aside when `any_end`.
void require_record_of(const File& file, const search_db_record& out, bool any_end = false, std::uint32_t before = 0)
{
    const std::uint32_t position = rec_get_u32(out.bytes + SEARCH_DB_RECORD_OFF_position);
    require(position >= before && position - before < file.count(), "a record returned at a position past the file");
    const auto handed = dvr::fuzz::handed_out(file.record(position - before));
    const unsigned char* r = handed.data();
    require(std::memcmp(out.bytes, r, SEARCH_DB_RECORD_OFF_end) == 0, "a record returned is not the file's at its position");
    if (!any_end)
        require(std::memcmp(out.bytes + SEARCH_DB_RECORD_OFF_end, r + SEARCH_DB_RECORD_OFF_end, 4) == 0,
                "a record returned with another end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::recorder_with_hdda(true);
    const auto files = dvr::fuzz::cut(data, size, 3);
    dvr::fuzz::lay_out(master_path, files[0]);
    dvr::fuzz::lay_out(local_path, files[2]);
    const File master {files[0].value_or("")};
    const File local {files[2].value_or("")};

    std::string query = files[1].value_or("");
    const std::string name = dvr::fuzz::as_c_text(query.size() > 12 ? query.substr(12) : "");
    query.resize(12, '\0');
    const auto* q = reinterpret_cast<const unsigned char*>(query.data());
    const std::int32_t from = i32_at(q), to = i32_at(q + 4), position = i32_at(q + 8);

    // Single records.
    auto out = std::make_unique<search_db_record>();
    if (search_db_first_record(out.get()) == 1)
        require_record_of(master, *out);
    if (search_db_last_record(out.get()) == 1)
        require_record_of(master, *out);
    if (search_db_first_after_time(from, out.get()) == 1)
        require_record_of(master, *out, true);
    for (auto* query_by_name : {search_db_record_by_name, search_db_next_by_name})
        if (query_by_name(name.c_str(), out.get()) == 1)
            require_record_of(master, *out);
    if (search_db_prev_by_name(name.c_str(), out.get()) == 1)
        require_record_of(master, *out, false, 1);
    if (search_db_get_record(position, name.c_str(), out.get()) == 1)
        require_record_of(master, *out);
    for (auto* query_from : {search_db_next_by_name_from, search_db_prev_by_name_from})
        if (query_from(position, name.c_str(), out.get()) == 1)
            require_record_of(master, *out);

    // Lists.
    const int n = static_cast<int>(master.count());
    search_db_start_entry* starts = nullptr;
    int count = search_db_get_start_list(&starts);
    require(count == (n == 0 ? -1 : n), "a start list of another length than the file's");
    for (int i = 0; i < count; ++i)
        require(starts[i].position == i && starts[i].start == i32_at(master.record(i) + SEARCH_DB_RECORD_OFF_start),
                "a start entry that is not its record's");
    std::free(starts);
    starts = nullptr;
    count = search_db_get_start_list_by_time(from, to, &starts);
    require(count >= -1 && count <= n, "a start list longer than the file");
    for (int i = 0; i < count; ++i) {
        require(starts[i].position >= 0 && starts[i].position < n && (i == 0 || starts[i].position > starts[i - 1].position),
                "start entries out of file order");
        const std::int32_t start = i32_at(master.record(starts[i].position) + SEARCH_DB_RECORD_OFF_start);
        require(starts[i].start == start && from <= start && start <= to, "a start entry outside the window");
    }
    std::free(starts);
    search_db_record* records = nullptr;
    count = search_db_get_list(from, to, &records);
    require(count >= -1 && count <= n, "a record list longer than the file");
    for (int i = 0, k = 0; i < count; ++i, ++k) {
        while (k < n && std::memcmp(dvr::fuzz::handed_out(master.record(k)).data(), records[i].bytes, R) != 0)
            ++k;
        require(k < n, "a listed record that is not the file's, or out of file order");
        require(i32_at(records[i].bytes + SEARCH_DB_RECORD_OFF_end) > from &&
                    i32_at(records[i].bytes + SEARCH_DB_RECORD_OFF_start) <= to,
                "a listed record outside the window");
    }
    std::free(records);

    // The estimate of a window's bytes from each record (the position is the camera mask).
    for (std::size_t k = 0; k < master.count() && k < 8; ++k) {
        search_db_record r;
        std::memcpy(r.bytes, master.record(k), R);
        const int estimate = search_db_record_size_estimate(&r, from, to, static_cast<std::uint32_t>(position));
        if (i32_at(r.bytes + SEARCH_DB_RECORD_OFF_end) <= i32_at(r.bytes + SEARCH_DB_RECORD_OFF_start))
            require(estimate == 0, "an estimate for a record that ends before it starts");
    }

    // The local database.
    const int has = search_db_local_has_name("/hdda", name.c_str(), 2);
    require(has >= -1 && has <= 1, "a name lookup outside -1 to 1");
    const int fd = ::open(local_path, O_RDONLY);
    if (fd >= 0) {
        const int found = s_file_db_search_time(fd, from, to);
        require(found >= -3 && found < static_cast<int>(local.count()), "a time search outside -3 to the last position");
        ::close(fd);
    }
    const int at = file_db_search_record_pos(local_path, name.empty() ? nullptr : name.c_str(), from, 0);
    require(at >= -1 && at < static_cast<int>(local.count()), "a position outside the database");
    if (files[2] && file_db_sort(local_path) == 1) {
        const File sorted {dvr::world::read_file(local_path)};
        require(sorted.bytes.size() == local.bytes.size(), "a sort changed the size");
        std::vector<std::string> before, after;
        for (std::size_t k = 0; k < local.count(); ++k) {
            before.emplace_back(local.bytes.substr(k * R, R));
            after.emplace_back(sorted.bytes.substr(k * R, R));
            require(k == 0 || i32_at(sorted.record(k - 1) + SEARCH_DB_RECORD_OFF_start) <=
                                  i32_at(sorted.record(k) + SEARCH_DB_RECORD_OFF_start),
                    "a sorted database out of order");
        }
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        require(before == after, "a sort lost or doubled a record");
    }
    return 0;
}
