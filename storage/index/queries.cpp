// Queries over the master index database: single records by place, name or time, lists of a
// time window, a name in a disk's local database, and the entry points that change records.
#include "storage/index/queries.h"

#include "storage/index/db_file.hpp"
#include "storage/index/db_paths.hpp"
#include "storage/index/flat_db.h"
#include "storage/index/record_stream.hpp"
#include "storage/index/search_db.h"
#include "storage/log/log_db.h"
#include "storage/log/print.hpp"

#include "board_build.h"
#include "platform/file_io.hpp"
#include "system/debug_log.h"
#if DVR_BOARD_NEWER
#include "status/status_accessors.h"
#endif

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace dvr;
using logdb::say;
using sdb::record_bytes;

void log_open_error(const std::string& path)
{
    char text[64];
    std::snprintf(text, sizeof text, "Error open DB(%s)", path.c_str());
    system_log_insert(10, nullptr, 0, text);
}

// The master database opened under the held lock. A failure is logged unless the caller
// takes a missing file for an empty one.
struct Master {
    std::string path;
    UniqueFd fd;
    int error = 0;

    static Master open(bool missing_is_empty = false)
    {
        Master m;
        m.path = index::master_path();
        m.fd = sdb::open_database(m.path.c_str());
        if (!m.fd) {
            m.error = errno;
            if (!(missing_is_empty && m.error == ENOENT))
                log_open_error(m.path);
        }
        return m;
    }
    std::int64_t count() const { return sdb::Records::count_of(fd.get()); }
};

// The recording length that cuts a record's end for the time search, in seconds.
std::int64_t recording_length()
{
#if DVR_BOARD_NEWER
    const std::int64_t minutes = status_get_rec_file_minutes();
    return minutes == 0 ? 300 : minutes * 60;
#else
    return 600;
#endif
}

int found(search_db_record* out, const unsigned char* record, std::int64_t position)
{
    std::memcpy(out->bytes, record, SEARCH_DB_RECORD_SIZE);
    index::terminate_name(*out);
    sdb::set_position(*out, position);
    return 1;
}

// The first record named `name` from record 0 on: its number, or -1.
std::int64_t find_name(sdb::Records& records, const char* name)
{
    for (std::int64_t k = 0;; ++k) {
        const unsigned char* r = records.at(k);
        if (r == nullptr)
            return -1;
        if (sdb::name_is(r, name))
            return k;
    }
}

// The master is read into the list of a window in pieces of about 512 KiB, each sifted while
// it is still in the cache.
constexpr std::int64_t piece_records = (std::int64_t {512} << 10) / record_bytes;
// A list this large asks for huge pages (of 2 MiB on the machines that have them).
constexpr std::size_t huge_list_bytes = std::size_t {4} << 20;
constexpr std::size_t huge_page_bytes = std::size_t {2} << 20;

// Room for `count` records, which the C caller frees with free(). The kernel's first touch of
// a large list's pages costs more than reading the master into them; asked for as huge pages
// they cost a fraction of that (advice only: a kernel without them ignores it).
search_db_record* list_room(std::int64_t count)
{
    if (count < 1 || static_cast<std::uint64_t>(count) > SIZE_MAX / sizeof(search_db_record))
        return nullptr;
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(search_db_record);
    if (bytes < huge_list_bytes)
        return static_cast<search_db_record*>(std::malloc(bytes));
    // Aligned to a huge page, so that the list starts on one.
    void* room = nullptr;
    if (::posix_memalign(&room, huge_page_bytes, bytes) != 0)
        return nullptr;
#ifdef MADV_HUGEPAGE
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(room) + bytes) / page * page;
    (void)::madvise(room, end - reinterpret_cast<std::uintptr_t>(room), MADV_HUGEPAGE);
#endif
    return static_cast<search_db_record*>(room);
}

// The records `match` takes, with room for no more than them and one piece: the master is
// read twice, the matches counted in the first reading and copied in the second. The number
// (the list in `out`, null for none), or -1 when there is no room for them or a read failed.
template <typename Match>
std::int64_t matching_records_counted(sdb::Records& records, Match match, search_db_record*& out)
{
    const std::int64_t count = records.count();
    const std::int64_t piece_count = std::min(piece_records, count);
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    // From malloc, which answers null rather than throw where memory is short.
    const std::unique_ptr<search_db_record, Free> piece(
        static_cast<search_db_record*>(std::malloc(static_cast<std::size_t>(piece_count) * sizeof(search_db_record))));
    if (!piece)
        return -1;
    // visit(record) for each match; false when a read failed.
    const auto read_matches = [&](auto visit) {
        for (std::int64_t next = 0; next < count;) {
            const std::int64_t wanted = std::min(piece_count, count - next);
            const platform::Transfer t = platform::read_all_at(records.fd(), piece.get(),
                                                               static_cast<std::size_t>(wanted * record_bytes),
                                                               static_cast<off_t>(next * record_bytes));
            if (t.error != 0)
                return false;
            const std::int64_t got = static_cast<std::int64_t>(t.done) / record_bytes;
            for (std::int64_t i = 0; i < got; ++i)
                if (match(piece.get()[i].bytes))
                    visit(piece.get()[i]);
            next += got;
            if (got < wanted)
                break;
        }
        return true;
    };
    std::int64_t total = 0;
    if (!read_matches([&](const search_db_record&) { ++total; }))
        return -1;
    if (total == 0)
        return 0;
    auto* list = static_cast<search_db_record*>(std::malloc(static_cast<std::size_t>(total) * sizeof(search_db_record)));
    if (list == nullptr)
        return -1;
    std::int64_t kept = 0;
    const bool read = read_matches([&](const search_db_record& r) {
        if (kept < total) {
            list[kept] = r;
            index::terminate_name(list[kept]);
        }
        ++kept;
    });
    // The lock keeps the master as it was between the readings; a second reading that found
    // other matches read another file.
    if (!read || kept != total) {
        std::free(list);
        return -1;
    }
    out = list;
    return kept;
}

// The records `match` takes, read once: each piece of the master lands in the list right
// behind the records kept so far, and its matching records move down over the others (so a
// narrow window touches little more than one piece of the room a whole master takes). The
// number kept (the list in `out`, null for none), or -1 when there is no room for the list or
// a read failed: a list from part of the file is no answer.
template <typename Match>
std::int64_t matching_records(sdb::Records& records, Match match, search_db_record*& out)
{
    out = nullptr;
    const std::int64_t count = records.count();
    search_db_record* room = list_room(count);
    // Room for the whole master is more than a narrow window needs: where it cannot be had
    // (a recorder's little memory, its 32-bit address space), the window needs only room for
    // its own records, as it did before the master was read once.
    if (room == nullptr)
        return matching_records_counted(records, match, out);
    std::int64_t kept = 0;
    for (std::int64_t next = 0; next < count;) {
        const std::int64_t wanted = std::min(piece_records, count - next);
        const platform::Transfer t =
            platform::read_all_at(records.fd(), room + kept, static_cast<std::size_t>(wanted * record_bytes),
                                  static_cast<off_t>(next * record_bytes));
        if (t.error != 0) {
            std::free(room);
            return -1;
        }
        const std::int64_t got = static_cast<std::int64_t>(t.done) / record_bytes;
        const search_db_record* piece = room + kept;
        for (std::int64_t i = 0; i < got; ++i) {
            if (!match(piece[i].bytes))
                continue;
            if (room + kept != piece + i)
                std::memcpy(room + kept, piece + i, sizeof *room);
            index::terminate_name(room[kept]);
            ++kept;
        }
        next += got;
        // A file shortened meanwhile ends where it ends.
        if (got < wanted)
            break;
    }
    if (kept == 0) {
        std::free(room);
        return 0;
    }
    if (kept < count) {
        // Only the kept records stay the caller's; the room past them goes back.
        if (void* smaller = std::realloc(room, static_cast<std::size_t>(kept) * sizeof *room))
            room = static_cast<search_db_record*>(smaller);
    }
    out = room;
    return kept;
}

template <typename T>
T* allocate(std::int64_t count)
{
    return static_cast<T*>(std::malloc(static_cast<std::size_t>(count) * sizeof(T)));
}

// Runs `query`(master, records) over the master's records under the lock: 0 when out is null
// or the master cannot be opened.
template <typename Query>
int over_master(search_db_record* out, Query query)
{
    if (out == nullptr)
        return 0;
    sdb::IndexGuard held;
    const Master m = Master::open();
    if (!m.fd)
        return 0;
    sdb::Records records(m.fd.get(), m.count());
    return query(m, records);
}

// Runs `query`(records) over the master's records under the lock for a list: 0 when list is
// null or the master cannot be opened, -1 when it is missing or holds no record.
template <typename List, typename Query>
int over_master_list(List** list, Query query)
{
    if (list == nullptr)
        return 0;
    sdb::IndexGuard held;
    const Master m = Master::open(true);
    if (!m.fd)
        return m.error == ENOENT ? -1 : 0;
    sdb::Records records(m.fd.get(), m.count());
    return records.count() < 1 ? -1 : query(records);
}

// The named record searched backwards from position; `step` +1 gives the record after it,
// -1 the one before.
int neighbour_from(int position, const char* name, search_db_record* out, int step)
{
    return over_master(out, [&](const Master&, sdb::Records& records) {
        const std::int64_t count = records.count();
        if (count < 1)
            return 0;
        // A negative position is taken as unsigned: past the last record.
        const std::int64_t from = std::min<std::int64_t>(count - 1, static_cast<std::uint32_t>(position));
        for (std::int64_t k = from; k >= 0; --k) {
            const unsigned char* r = records.at(k, true);
            if (r == nullptr)
                return 0;
            if (!sdb::name_is(r, name))
                continue;
            const unsigned char* n = records.at(k + step, step < 0);
            return n == nullptr ? 0 : found(out, n, k + step);
        }
        return 0;
    });
}

}  // namespace

extern "C" {

// ---- Single records -------------------------------------------------------------------------

int search_db_first_record(search_db_record* out)
{
    return over_master(out, [&](const Master& m, sdb::Records& records) {
        if (records.count() < 1)
            return 0;
        const unsigned char* r = records.at(0);
        if (r == nullptr) {
            log_open_error(m.path);
            return 0;
        }
        return found(out, r, 0);
    });
}

int search_db_last_record(search_db_record* out)
{
    if (out == nullptr)
        return 0;
    sdb::IndexGuard held;
    const std::string master = index::master_path();
    const UniqueFd fd = sdb::open_database(master.c_str());
    if (!fd) {
        say("SEARCH NDB open error\n");
        log_open_error(master);
        return 0;
    }
    const std::int64_t count = sdb::Records::count_of(fd.get());
    if (count < 1)
        return 0;
    sdb::Records records(fd.get(), count);
    const unsigned char* r = records.at(count - 1, true);
    if (r == nullptr) {
        say("SEARCH NDB read error\n");
        log_open_error(master);
        return 0;
    }
    return found(out, r, count - 1);
}

int search_db_first_after_time(time_t t, search_db_record* out)
{
    if (out == nullptr)
        return 0;
    const std::int64_t length = recording_length();
    return over_master(out, [&](const Master&, sdb::Records& records) {
        for (std::int64_t k = 0;; ++k) {
            const unsigned char* r = records.at(k);
            if (r == nullptr)
                return 0;
            const std::int64_t start = sdb::start_of(r);
            std::int64_t end = sdb::end_of(r);
            const bool cut = end >= start + length;
            if (cut)
                end = start + length - 1;
            if (start >= t || end >= t) {
                found(out, r, k);
                if (cut)
                    rec_set_u32(out->bytes + SEARCH_DB_RECORD_OFF_end, static_cast<std::uint32_t>(end));
                return 1;
            }
        }
    });
}

int search_db_record_by_name(const char* name, search_db_record* out)
{
    return over_master(out, [&](const Master&, sdb::Records& records) {
        const std::int64_t k = find_name(records, name);
        return k < 0 ? 0 : found(out, records.at(k), k);
    });
}

int search_db_next_by_name(const char* name, search_db_record* out)
{
    return over_master(out, [&](const Master&, sdb::Records& records) {
        const std::int64_t k = find_name(records, name);
        const unsigned char* next = k < 0 ? nullptr : records.at(k + 1);
        return next == nullptr ? 0 : found(out, next, k + 1);
    });
}

int search_db_prev_by_name(const char* name, search_db_record* out)
{
    return over_master(out, [&](const Master&, sdb::Records& records) {
        const std::int64_t k = find_name(records, name);
        if (k < 1)
            return 0;
        // The position field names the named record, as the recorder's screens expect.
        return found(out, records.at(k - 1, true), k);
    });
}

int search_db_get_record(int position, const char* name, search_db_record* out)
{
    return over_master(out, [&](const Master&, sdb::Records& records) {
        const unsigned char* r = records.at(position);
        if (r == nullptr) {
            debug_log_write("search_db_get_record(): error read current DB Record\n");
            return 0;
        }
        if (sdb::name_is(r, name))
            return found(out, r, position);
        const std::int64_t k = find_name(records, name);
        return k < 0 ? 0 : found(out, records.at(k), k);
    });
}


int search_db_next_by_name_from(int position, const char* name, search_db_record* out)
{
    return neighbour_from(position, name, out, 1);
}

int search_db_prev_by_name_from(int position, const char* name, search_db_record* out)
{
    return neighbour_from(position, name, out, -1);
}

// ---- Lists ------------------------------------------------------------------------------------

int search_db_get_start_list(search_db_start_entry** list)
{
    return over_master_list(list, [&](sdb::Records& records) {
        search_db_start_entry* entries = allocate<search_db_start_entry>(records.count());
        if (entries == nullptr)
            return 0;
        std::int64_t filled = 0;
        for (const unsigned char* r; (r = records.at(filled)) != nullptr; ++filled)
            entries[filled] = {sdb::start_of(r), static_cast<std::int32_t>(filled)};
        if (filled == 0 || records.failed()) {
            std::free(entries);
            return 0;
        }
        *list = entries;
        return static_cast<int>(filled);
    });
}

int search_db_get_start_list_by_time(time_t from, time_t to, search_db_start_entry** list)
{
    return over_master_list(list, [&](sdb::Records& records) {
        std::vector<search_db_start_entry> matching;
        for (std::int64_t k = 0;; ++k) {
            const unsigned char* r = records.at(k);
            if (r == nullptr)
                break;
            const std::int32_t start = sdb::start_of(r);
            if (from <= start && start <= to)
                matching.push_back({start, static_cast<std::int32_t>(k)});
        }
        if (matching.empty() || records.failed())
            return 0;
        search_db_start_entry* entries = allocate<search_db_start_entry>(static_cast<std::int64_t>(matching.size()));
        if (entries == nullptr)
            return 0;
        std::memcpy(entries, matching.data(), matching.size() * sizeof *entries);
        *list = entries;
        return static_cast<int>(matching.size());
    });
}

int search_db_get_list(time_t from, time_t to, search_db_record** list)
{
    say("search_db_get_list(): start=%d, end=%d\n", static_cast<int>(from), static_cast<int>(to));
    return over_master_list(list, [&](sdb::Records& records) {
        search_db_record* copies = nullptr;
        const std::int64_t kept = matching_records(
            records, [from, to](const unsigned char* r) { return sdb::end_of(r) > from && sdb::start_of(r) <= to; },
            copies);
        if (kept <= 0)
            return 0;
        *list = copies;
        return static_cast<int>(kept);
    });
}

// ---- A disk's local database --------------------------------------------------------------------

int search_db_local_has_name(const char* disk_dir, const char* name, int kind)
{
    if (name == nullptr || std::strlen(name) < 3)
        return 0;
    std::string wanted = name;
    if (kind != 2)
        wanted.replace(wanted.size() - 3, 3, ".idx");
    const std::string path = std::string(disk_dir ? disk_dir : "") + "/search.ldb";
    sdb::IndexGuard held;
    const UniqueFd fd = sdb::open_database(path.c_str());
    if (!fd) {
        debug_log_write("Error open %s\n", path.c_str());
        return -1;
    }
    sdb::Records records(fd.get(), sdb::Records::count_of(fd.get()));
    return find_name(records, wanted.c_str()) < 0 ? 0 : 1;
}

// ---- Records added, overwritten, dropped ------------------------------------------------------

int search_db_add_record(search_db_record* record)
{
    return file_db_add_record(record) != 0 ? 1 : 0;
}

int search_db_update_last_record(const search_db_record* record)
{
    return file_db_replace_last_record(record) != 0 ? 1 : 0;
}

int search_db_remove_last_record(void)
{
    file_db_remove_last_record(nullptr, -1);
    return 1;
}

int search_db_remove_last_local_record(const char* path)
{
    // "/hddX/" and more, X one of a..e.
    if (path == nullptr || std::strlen(path) < 6 || std::strncmp(path, "/hdd", 4) != 0 || path[4] < 'a' ||
        path[4] > 'e' || path[5] != '/')
        return 0;
    const int disk = path[4] - 'a' + 1;
    say("%s, %d, %s\n", path, disk, path + 6);
    sdb::IndexGuard held;
    file_db_truncate_last(search_db_local_path(disk));
    return 0;
}

void search_db_create_files(void)
{
    file_db_create_files();
}

}  // extern "C"
