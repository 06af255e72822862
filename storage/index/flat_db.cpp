// The flat layout's index databases record by record: appends, the last record replaced,
// updated or cut, reads, the searches by time and name, the sort, and the names' times.
#include "storage/index/flat_db.h"

#include "storage/index/db_file.hpp"
#include "storage/index/db_paths.hpp"
#include "storage/index/index_rewrite.hpp"
#include "storage/index/search_db.h"
#include "storage/log/print.hpp"

#include "board_build.h"
#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "platform/mount_point.h"
#include "platform/recording_disks.hpp"
#include "platform/replace_file.hpp"
#include "system/board_traits.hpp"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/timekeeping.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace dvr;
using logdb::say;
using sdb::record_bytes;

constexpr std::size_t disk_dir_chars = 5;   // "/hdda"

// The disk whose directory the name starts with, followed by "/" and a file name: its index
// 1..5, or 0.
int disk_in_front(std::string_view name)
{
    if (name.size() <= disk_dir_chars + 1 || name[disk_dir_chars] != '/')
        return 0;
    int found = 0;
    for (std::size_t i = 0; i < platform::recording_disks.size(); ++i)
        if (name.substr(0, disk_dir_chars) == platform::recording_disks[i].directory)
            found = static_cast<int>(i) + 1;
    return found;
}

// The index (1..5) of the last disk directory that `text` contains, and where; 0 when none.
int last_disk_in(std::string_view text, std::size_t& at)
{
    int found = 0;
    for (std::size_t i = 0; i < platform::recording_disks.size(); ++i) {
        const std::size_t p = text.find(platform::recording_disks[i].directory);
        if (p != std::string_view::npos) {
            found = static_cast<int>(i) + 1;
            at = p;
        }
    }
    return found;
}

int first_disk_in(std::string_view text)
{
    for (std::size_t i = 0; i < platform::recording_disks.size(); ++i)
        if (text.find(platform::recording_disks[i].directory) != std::string_view::npos)
            return static_cast<int>(i) + 1;
    return 0;
}

// The record with its name replaced by `short_name`, the rest of the name field zero.
search_db_record local_copy(const search_db_record& record, std::string_view short_name)
{
    search_db_record local = record;
    unsigned char* field = local.bytes + SEARCH_DB_RECORD_OFF_name;
    std::memset(field, 0, SEARCH_DB_RECORD_LEN_name);
    std::memcpy(field, short_name.data(), std::min(short_name.size(), sdb::name_chars));
    return local;
}

// The disk and the bare name of a record named "...<disk>/<file>", by the last disk directory
// its name contains.
struct DiskName {
    int disk = 0;
    std::string short_name;
};

DiskName disk_name_of(const search_db_record& record)
{
    const std::string_view name = sdb::name_of(record);
    std::size_t at = 0;
    DiskName found;
    found.disk = last_disk_in(name, at);
    if (found.disk != 0) {
        std::string_view rest = name.substr(at + disk_dir_chars);
        if (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
        found.short_name = rest;
    }
    return found;
}

// The offset of the last whole record of an open database, -1 when it holds none.
off_t last_record_offset(int fd)
{
    const std::int64_t count = sdb::Records::count_of(fd);
    return count < 1 ? -1 : static_cast<off_t>((count - 1) * record_bytes);
}

bool write_record_at(int fd, const search_db_record& record, off_t at)
{
    return platform::write_all_at(fd, record.bytes, SEARCH_DB_RECORD_SIZE, at).whole;
}

bool read_record_at(int fd, search_db_record& out, off_t at)
{
    return platform::read_all_at(fd, out.bytes, SEARCH_DB_RECORD_SIZE, at).whole;
}

// Whether the last whole record of an open database is named `name` (false when it holds
// none); false when it cannot be read.
bool last_named(int fd, std::string_view name, bool& named)
{
    named = false;
    const off_t at = last_record_offset(fd);
    if (at < 0)
        return true;
    search_db_record last;
    if (!read_record_at(fd, last, at))
        return false;
    named = sdb::name_of(last) == name;
    return true;
}

// Overwrites the last record of the database at path: false when it cannot be opened, holds
// no record or the write fails, each with its message.
bool replace_last(const char* path, const search_db_record& record, const char* open_error, const char* write_error)
{
    const UniqueFd fd = sdb::open_database(path, true);
    if (!fd) {
        say("%s\n", open_error);
        return false;
    }
    const off_t at = last_record_offset(fd.get());
    if (at < 0 || !write_record_at(fd.get(), record, at)) {
        say("%s\n", write_error);
        return false;
    }
    return true;
}

// The shared, writable mapping of the page-aligned tail of an open database that holds its
// last record, and that record's place in it.
struct TailMapping {
    UniqueMapping mapping;
    unsigned char* last = nullptr;
};

TailMapping map_tail(int fd)
{
    TailMapping tail;
    const off_t at = last_record_offset(fd);
    if (at < 0)
        return tail;
    const off_t page = ::sysconf(_SC_PAGESIZE);
    const off_t from = at / page * page;
    const std::size_t length = static_cast<std::size_t>(at + record_bytes - from);
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, from);
    tail.mapping.reset({address, length});
    if (tail.mapping)
        tail.last = static_cast<unsigned char*>(address) + (at - from);
    return tail;
}

// The name into the caller's 42 bytes, terminated there: a name of 42 characters (no flat
// master name is so long) comes out as its first 41.
void copy_name_out(const unsigned char* record, char* out)
{
    const std::string_view name = sdb::name_of(record);
    const std::size_t kept = std::min(name.size(), sdb::name_chars - 1);
    std::memcpy(out, name.data(), kept);
    std::memset(out + kept, 0, sdb::name_chars - kept);
}

// Both times of a name, or -1 and flag 1 when it holds none.
struct NameTime {
    time_t time;
    int separator_flag;
};

NameTime name_time(const char* name)
{
    NameTime t {-1, 1};
    t.time = file_db_name_to_time(name, &t.separator_flag);
    return t;
}

}  // namespace

extern "C" {

void file_db_create_files(void)
{
    std::vector<std::string> paths;
    sdb::IndexGuard held;
    if (std::string master = index::master_path(); !master.empty())
        paths.push_back(std::move(master));
    for (int disk = 1; disk <= static_cast<int>(platform::recording_disks.size()); ++disk)
        if (const char* local = search_db_local_path(disk); local != nullptr && *local != '\0')
            paths.emplace_back(local);
#if DVR_BOARD_NEWER
    // The two-channel boards may keep their index on the USB backup disks.
    if (machine_info_pointer != nullptr && rec::get(mi::view(*machine_info_pointer), mi::video_channels) == 2)
        for (const char* usb : {"/usba", "/usbb"})
            if (disk_is_mount_point(usb) == 1)
                paths.push_back(std::string(usb) + "/search.ldb");
#endif
    for (const std::string& path : paths) {
        UniqueFd made = platform::open_regular_at(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (made) {
            ::fchmod(made.get(), 0644);
            say("creat new file %s\n", path.c_str());
        } else if (errno != EEXIST) {
            say("%s file open error\n", path.c_str());
        }
    }
}

int file_db_add_record(search_db_record* record)
{
    if (record == nullptr)
        return 0;
    const std::string name(sdb::name_of(*record));
    const int disk = disk_in_front(name);
    if (disk == 0) {
        say("cannot find active dir\n");
        return 0;
    }
    const std::string short_name = name.substr(disk_dir_chars + 1);
    const char* dir = platform::recording_disks[static_cast<std::size_t>(disk - 1)].directory;

    sdb::IndexGuard held;
    const std::string master_path = index::master_path();
    const char* local_path = search_db_local_path(disk);
    const UniqueFd master = sdb::open_database(master_path.c_str(), true);
    if (!master) {
        say("Error open NDB(%s) !!\n", master_path.c_str());
        return 0;
    }
    const UniqueFd local = sdb::open_database(local_path, true);
    if (!local) {
        say("Error open LDB(%s) !!\n", local_path ? local_path : "");
        return 0;
    }

    const search_db_record local_record = local_copy(*record, short_name);
    char full[SEARCH_DB_RECORD_LEN_name] = {};
    std::snprintf(full, sizeof full, "%s/%s", dir, short_name.c_str());
    std::memcpy(record->bytes + SEARCH_DB_RECORD_OFF_name, full, sdb::name_chars);

    // A last record that cannot be read cannot be told from the new one: nothing is appended.
    bool local_has = false;
    bool master_has = false;
    if (!last_named(local.get(), short_name, local_has))
        return 0;
    if (local_has) {
        if (!last_named(master.get(), full, master_has))
            return 0;
        if (master_has) {
            say("Error duplicat file, l_last_name=%s, l_local_db.file_name=%s\n", full, short_name.c_str());
            return 0;
        }
        // An append cut short after the local database took the record (a power cut, a killed
        // process), or a local rebuild that found the recording first: the master's append
        // completes it.
        return index::append_record(master.get(), *record) ? 1 : 0;
    }

    const platform::Result<off_t> local_at = index::append_record(local.get(), local_record);
    if (!local_at)
        return 0;
    if (!index::append_record(master.get(), *record)) {
        // The local database must not name a recording the master lacks.
        (void)::ftruncate(local.get(), *local_at);
        return 0;
    }
    return 1;
}

int file_db_replace_last_record(const search_db_record* record)
{
    if (record == nullptr)
        return 0;
    const DiskName dn = disk_name_of(*record);
    if (dn.disk == 0) {
        say(" file db dir not found\n");
        return 0;
    }
    sdb::IndexGuard held;
    // The master first, the local database only after it: a local record the master lacks
    // would name a recording the queries never find.
    if (!replace_last(index::master_path().c_str(), *record, "Error open search NDB", "Error write search NDB"))
        return 0;
    return replace_last(search_db_local_path(dn.disk), local_copy(*record, dn.short_name), "Error open search LDB",
                        "Error write search LDB")
               ? 1
               : 0;
}

int file_db_master_update_last_record(const search_db_record* record)
{
    if (record == nullptr)
        return 0;
    sdb::IndexGuard held;
    const UniqueFd master = sdb::open_database(index::master_path().c_str(), true);
    const DiskName dn = disk_name_of(*record);
    if (dn.disk == 0) {
        say(" file db dir not found\n");
        return 0;
    }
    const UniqueFd local = sdb::open_database(search_db_local_path(dn.disk), true);
    if (!master || !local)
        return 0;
    ::fsync(master.get());
    ::fsync(local.get());
    if (last_record_offset(master.get()) < 0 || last_record_offset(local.get()) < 0)
        return 0;

    // Both mapped before either is changed: a failure changes nothing.
    const TailMapping local_tail = map_tail(local.get());
    if (!local_tail.mapping) {
        say("local db mmap fail in (%s,%d) \n", "file_db_master_update_last_record", 1601);
        say("local db mmap fail in (%s,%d) \n", "file_db_master_update_last_record", 1620);
        return 0;
    }
    const TailMapping master_tail = map_tail(master.get());
    if (!master_tail.mapping) {
        say("local db mmap fail in (%s,%d) \n", "file_db_master_update_last_record", 1620);
        return 0;
    }
    if (sdb::name_of(local_tail.last) == dn.short_name) {
        const search_db_record copy = local_copy(*record, dn.short_name);
        std::memcpy(local_tail.last, copy.bytes, SEARCH_DB_RECORD_SIZE);
    }
    if (sdb::name_of(master_tail.last) == sdb::name_of(*record))
        std::memcpy(master_tail.last, record->bytes, SEARCH_DB_RECORD_SIZE);
    return 1;
}

int file_db_remove_last_record(const char* name, int position)
{
    sdb::IndexGuard held;
    int disk = 0;
    if (name == nullptr) {
        const UniqueFd master = sdb::open_database(index::master_path().c_str());
        if (!master)
            return 0;
        const std::int64_t count = sdb::Records::count_of(master.get());
        if (count < 1)
            return 0;
        const std::int64_t k = position < 0 || position >= count - 1 ? count - 1 : position;
        search_db_record r;
        if (!read_record_at(master.get(), r, static_cast<off_t>(k * record_bytes)))
            return 0;
        // The disk's directory lies in the name's first 40 characters.
        disk = first_disk_in(sdb::name_of(r).substr(0, 40));
    } else {
        disk = first_disk_in(name);
    }
    if (disk == 0)
        return 0;
    const int local = file_db_truncate_last(search_db_local_path(disk));
    const int master = file_db_truncate_last(index::master_path().c_str());
    return local && master ? 1 : 0;
}

int file_db_truncate_last(const char* path)
{
    const UniqueFd fd = sdb::open_database(path, false, true);
    if (!fd) {
        say(" db file open error\n");
        return 0;
    }
    const off_t at = last_record_offset(fd.get());
    return at >= 0 && ::ftruncate(fd.get(), at) == 0 ? 1 : 0;
}

int file_db_read_record(const char* path, int position, search_db_record* out)
{
    if (out == nullptr)
        return 0;
    sdb::IndexGuard held;
    const UniqueFd fd = sdb::open_database(path);
    if (!fd) {
        std::perror("db ");
        return 0;
    }
    const std::int64_t count = sdb::Records::count_of(fd.get());
    const std::int64_t k = position < 0 ? count - 1 : position;
    if (count < 1 || k >= count)
        return 0;
    search_db_record r;
    if (!read_record_at(fd.get(), r, static_cast<off_t>(k * record_bytes)))
        return 0;
    index::terminate_name(r);
    *out = r;
    return 1;
}

int file_db_master_last_record(search_db_record* out)
{
    if (out == nullptr)
        return -1;
    sdb::IndexGuard held;
    const UniqueFd fd = sdb::open_database(index::master_path().c_str());
    if (!fd) {
        std::perror("file_db_master_last_record");
        return -1;
    }
    search_db_record r;
    const off_t at = last_record_offset(fd.get());
    if (at < 0 || !read_record_at(fd.get(), r, at))
        return -1;
    index::terminate_name(r);
    *out = r;
    return 1;
}

int file_db_master_last_name(char* name_out)
{
    if (name_out == nullptr)
        return -1;
    sdb::IndexGuard held;
    const UniqueFd fd = sdb::open_database(index::master_path().c_str());
    if (!fd)
        return -1;
    const off_t at = last_record_offset(fd.get());
    if (at < 0) {
        errno = EINVAL;
        std::perror("lseek");
        return -1;
    }
    search_db_record r;
    if (!read_record_at(fd.get(), r, at))
        return -1;
    copy_name_out(r.bytes, name_out);
    return static_cast<int>(at / record_bytes);
}

int s_file_db_search_time(int fd, time_t t, int duration)
{
    const std::int64_t count = fd < 0 ? 0 : sdb::Records::count_of(fd);
    if (t < 1 || count < 1)
        return -1;
    search_db_record a, b;
    auto read = [fd](search_db_record& r, std::int64_t k) {
        return read_record_at(fd, r, static_cast<off_t>(k * record_bytes));
    };
    if (!read(a, 0))
        return -1;
    const std::string first_name(sdb::name_of(a));
    say("%s pos %d file name %s time %d\n", "s_file_db_search_time", 0, first_name.c_str(), sdb::start_of(a.bytes));
    file_db_print_time(sdb::start_of(a.bytes));
    if (t < sdb::start_of(a.bytes)) {
        say("seach time too small\n");
        return -3;
    }
    if (t == sdb::start_of(a.bytes))
        return 0;
    if (!read(b, count - 1))
        return -1;
    if (t > sdb::start_of(b.bytes)) {
        say("search time too big \n");
        return -2;
    }
    if (t == sdb::start_of(b.bytes)) {
        say("data in last position \n");
        return static_cast<int>(count - 1);
    }

    // start(lo) < t < start(hi) holds from here on, so the range narrows with each read.
    std::int64_t lo = 0, hi = count - 1;
    std::int64_t k = (count - 1) / 2 == 0 ? 1 : (count - 1) / 2;
    int result = -1;
    for (;;) {
        search_db_record r;
        if (!read(r, k))
            break;
        if (t == sdb::start_of(r.bytes)) {
            say("\n\nsearch complete\n");
            result = static_cast<int>(k);
            break;
        }
        if (t < sdb::start_of(r.bytes))
            hi = k;
        else
            lo = k;
        if (lo + 1 >= hi) {
            // The two neighbours are read again: the ones read last may be others.
            if (!read(a, lo) || !read(b, hi))
                break;
            if (static_cast<std::int64_t>(t) + duration >= sdb::start_of(b.bytes)) {
                say("duration search \n");
                result = static_cast<int>(hi);
            } else if (t <= sdb::end_of(a.bytes)) {
                say("duration search \n");
                result = static_cast<int>(lo);
            }
            break;
        }
        k = lo + (hi - lo) / 2;
    }
    say(" %s return value %d\n", "s_file_db_search_time", result);
    return result;
}

int file_db_search_record_pos(const char* path, const char* name, time_t t, int duration)
{
    const UniqueFd fd = sdb::open_database(path);
    if (!fd) {
        std::perror("file_db_search_record_pos");
        return -1;
    }
    if (name == nullptr) {
        if (t == 0)
            return -1;
        const int found = s_file_db_search_time(fd.get(), t, duration);
        return found < 0 ? -1 : found;
    }
    const time_t when = file_db_name_to_time(name, nullptr);
    if (when <= 0)
        return -1;
    const int found = s_file_db_search_time(fd.get(), when, 0);
    if (found < 0)
        return -1;
    search_db_record r;
    if (!read_record_at(fd.get(), r, static_cast<off_t>(found * record_bytes)))
        return -1;
    const std::string real(sdb::name_of(r));
    say("compare real file name\n <%s> comp <%s>\n", real.c_str(), name);
    if (real.find(name) == std::string::npos)
        return -1;
    say("file_db:file name %s %s \n", real.c_str(), name);
    return found;
}

int file_db_sort(const char* path)
{
    struct stat st {};
    if (path == nullptr || ::stat(path, &st) != 0)
        return 0;
    sdb::IndexGuard held;
    const UniqueFd fd = sdb::open_database(path);
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        say("[%s] read fail \n", "file_db_sort");
        return 0;
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(st.st_size));
    if (!platform::read_all(fd.get(), bytes.data(), bytes.size()).whole) {
        say("[%s] read fail \n", "file_db_sort");
        return 0;
    }
    const std::size_t count = bytes.size() / record_bytes;
    // The keys once, then a stable order: records of one start keep the order of the file.
    std::vector<std::pair<std::int32_t, std::uint32_t>> keys(count);
    for (std::size_t i = 0; i < count; ++i)
        keys[i] = {sdb::start_of(bytes.data() + i * record_bytes), static_cast<std::uint32_t>(i)};
    if (std::is_sorted(keys.begin(), keys.end()))
        return 1;
    std::stable_sort(keys.begin(), keys.end(), [](const auto& x, const auto& y) { return x.first < y.first; });

    platform::FileReplacement out(path, st.st_mode & 07777);
    for (const auto& key : keys)
        out.write(bytes.data() + key.second * record_bytes, static_cast<std::size_t>(record_bytes));
    // A partial record at the end stays where it was.
    out.write(bytes.data() + count * record_bytes, bytes.size() - count * record_bytes);
    if (const platform::Result<void> made = index::commit(out, path); !made) {
        say("[%s] %s fail \n", "file_db_sort", made.error().call);
        return 0;
    }
    return 1;
}

int file_db_latest_end(time_t* latest, const char* const* paths, int count)
{
    int found = -1;
    time_t best = 0;
    for (int i = 0; paths != nullptr && i < count; ++i) {
        const UniqueFd fd = sdb::open_database(paths[i]);
        search_db_record r;
        const off_t at = fd ? last_record_offset(fd.get()) : -1;
        if (at < 0 || !read_record_at(fd.get(), r, at))
            continue;
        if (found < 0 || sdb::end_of(r.bytes) > best) {
            best = sdb::end_of(r.bytes);
            found = i + 1;
        }
    }
    if (latest != nullptr)
        *latest = best;
    return found;
}

int file_db_earliest_start(time_t* earliest, const char* const* paths, int count)
{
    int found = -1;
    time_t best = 0;
    for (int i = 0; paths != nullptr && i < std::min(count, 5); ++i) {
        const UniqueFd fd = sdb::open_database(paths[i]);
        search_db_record r;
        if (!fd || sdb::Records::count_of(fd.get()) < 1 || !read_record_at(fd.get(), r, 0))
            continue;
        if (found < 0 || sdb::start_of(r.bytes) < best) {
            best = sdb::start_of(r.bytes);
            found = i + 1;
        }
    }
    if (earliest != nullptr)
        *earliest = best;
    return found;
}

time_t file_db_name_to_time(const char* name, int* separator_flag)
{
    if (name == nullptr) {
        std::perror("time ");
        return 0;
    }
    const char* slash = std::strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char separator = 0;
    time_t result = -1;
    if (std::sscanf(base, "%04d%02d%02d%c%02d%02d%02d", &year, &month, &day, &separator, &hour, &minute, &second) == 7) {
        if (separator_flag != nullptr)
            *separator_flag = separator == '_' ? 0 : 1;
        ipc::ResourceGuard zone(timekeeping::time_sem);
        result = timekeeping::local_to_time_t(timekeeping::local_seconds(year, month - 1, day, hour, minute, second));
    }
    if (result > 0)
        return result;
    std::perror("time ");
    return result;
}

int file_db_cmp_name_time(const void* a, const void* b)
{
    const NameTime x = name_time(static_cast<const char*>(a));
    const NameTime y = name_time(static_cast<const char*>(b));
    if (x.time != y.time)
        return x.time < y.time ? -1 : 1;
    return x.separator_flag == y.separator_flag ? 0 : x.separator_flag < y.separator_flag ? -1 : 1;
}

int file_db_cmp_start(const void* a, const void* b)
{
    const std::int32_t x = sdb::start_of(static_cast<const unsigned char*>(a));
    const std::int32_t y = sdb::start_of(static_cast<const unsigned char*>(b));
    return x == y ? 0 : x < y ? -1 : 1;
}

int file_db_disk_of_path(const char* path, char* dir_out)
{
    std::size_t at = 0;
    const int disk = path == nullptr ? 0 : last_disk_in(path, at);
    if (dir_out != nullptr) {
        dir_out[0] = '\0';
        if (disk != 0)
            std::memcpy(dir_out, platform::recording_disks[static_cast<std::size_t>(disk - 1)].directory,
                        disk_dir_chars + 1);
    }
    return disk;
}

const char* file_db_disk_dir_of(const char* path)
{
    const int disk = path == nullptr ? 0 : first_disk_in(path);
    return disk == 0 ? nullptr : platform::recording_disks[static_cast<std::size_t>(disk - 1)].directory;
}

int file_db_print_time(time_t t)
{
    std::tm tm {};
    timekeeping::local_time(t, tm);
    say("time %d %d %d , %d %d %d \n", tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return 1;
}

}  // extern "C"
