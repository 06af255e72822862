// The index maintenance tasks: dropping recordings after a time, adding or dropping records of
// given files, the backup copy of a local index, making room on a disk, moving root recordings
// into their date directories and converting the older untagged record form.
#include "storage/index/index_maintenance.h"

#include "storage/index/db_paths.hpp"
#include "storage/index/dir_names.hpp"
#include "storage/index/index_files_lock.hpp"
#include "storage/index/index_rewrite.hpp"
#include "storage/index/search_db.h"
#include "storage/index/search_db.hpp"

#include "board_build.h"
#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "platform/mount_point.h"
#include "platform/process.hpp"
#include "platform/recording_disks.hpp"
#include "platform/replace_file.hpp"
#include "storage/disk/space.h"
#include "storage/index/index_rebuild.h"
#include "storage/log/log_db.h"
#include "system/debug_log.h"
#include "system/shared_segment.h"
#include "system/machine_info.hpp"
#include "system/record.h"
#include "system/timekeeping.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::index {
namespace {

bool ends_with(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::uint64_t free_mbytes(const char* dir)
{
    return disk_free_kbytes(dir) >> 10;
}

bool reserve_reached(const char* dir)
{
    return free_mbytes(dir) >= static_cast<std::uint64_t>(disk_min_free_mbytes());
}

// Prints "df -h" as the shell would show it, without one.
void show_disk_space()
{
    std::fflush(stdout);
    static const char* const argv[] = {"df", "-h", nullptr};
    platform::Command command;
    command.argv = argv;
    (void)platform::run(command);
}

// A date directory's name: 8 decimal digits, not all zero.
bool is_date_name(std::string_view name)
{
    return name.size() == 8 && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           name != "00000000";
}

// Removes <relative> and the .idx beside it, with their lines.
void delete_recording(const platform::DiskTree& tree, const std::string& disk, const std::string& relative)
{
    tree.unlink(relative);
    std::printf("Delete .ps name = %s/%s\n", disk.c_str(), relative.c_str());
    const std::string idx = relative.substr(0, relative.size() - 3) + ".idx";
    tree.unlink(idx);
    std::printf("Delete .idx name = %s/%s\n", disk.c_str(), idx.c_str());
    std::fflush(stdout);
}

// The directory of a disk by number, or nullptr out of range.
const char* disk_dir(int disk_index)
{
    if (disk_index < 0 || disk_index >= static_cast<int>(platform::recording_disks.size()))
        return nullptr;
    return platform::recording_disks[static_cast<std::size_t>(disk_index)].directory;
}

void backup_copy(const char* dir)
{
    if (dir == nullptr)
        return;
    const std::string ldb = std::string(dir) + "/search.ldb";
    const std::string backup = std::string(dir) + "/backup.ldb";
    {
        // The recorder appends under the lock: the copy holds whole records.
        IndexFilesLock held(dir);
        const UniqueFd in = platform::open_regular_at(AT_FDCWD, ldb.c_str(), O_RDONLY);
        bool copied = false;
        if (in) {
            platform::FileReplacement out(backup, 0644);
            copied = static_cast<bool>(copy_whole(in.get(), out, backup));
        }
        if (!copied)
            debug_log_write("backup copy failed: %s\n", backup.c_str());
    }
    std::printf(" Backup DB copy, cmd<cp %s %s>\n", ldb.c_str(), backup.c_str());
    std::fflush(stdout);
}

int delete_oldest(const char* dir)
{
    const platform::DiskTree tree(dir != nullptr ? dir : "");
    if (dir != nullptr && tree) {
        const std::string disk(dir);
        const platform::Result<Names> names = sorted_names(tree);
        if (!names)
            debug_log_write("cannot list %s: %s\n", dir, names.error().message().c_str());
        for (std::size_t i = 0; names && i < names->size(); ++i) {
            const std::string& name = (*names)[i];
            std::string victim;
            if (is_date_name(name)) {
                // Through the resolver: a link in a date's place lists nothing. A day that
                // cannot be listed ends the pass: a later day's recording must not go first.
                const platform::Result<Names> files = sorted_names(tree, name);
                if (!files && files.error().error == ELOOP)
                    continue;
                if (!files) {
                    debug_log_write("cannot list %s/%s: %s\n", dir, name.c_str(), files.error().message().c_str());
                    break;
                }
                const auto last = std::find_if(files->rbegin(), files->rend(),
                                               [](const std::string& f) { return ends_with(f, ".ps"); });
                if (last == files->rend())
                    continue;
                victim = name + "/" + *last;
            } else if (ends_with(name, ".ps")) {
                victim = name;
            } else {
                continue;
            }
            delete_recording(tree, disk, victim);
            if (reserve_reached(dir))
                break;
        }
    }
    show_disk_space();
    return 0;
}

void keep_reserve(const char* dir)
{
    if (dir != nullptr && !reserve_reached(dir))
        delete_oldest(dir);
}

// A listed name: at most the entry's bytes, NUL-terminated or not.
std::string_view listed_name(const search_db_name_entry& entry)
{
    return {entry, ::strnlen(entry, sizeof entry)};
}

// Writes the record built for `name` (`line` its message). False, and nothing written, when
// the recording or its .idx could not be looked at or read: its record would be made up.
bool write_built(platform::FileReplacement& out, const char* dir, std::string_view name, const char* line)
{
    char text[SEARCH_DB_NAME_SLOT] = {};
    std::memcpy(text, name.data(), std::min(name.size(), sizeof text - 1));
    std::printf(line, text);
    search_db_record built {};
    if (make_record(built, dir, text) == Added::failed)
        return false;
    return out.write(&built, sizeof built);
}

// The old untagged record converted: tag, "YYYYMMDD/<name>", its fields moved up.
search_db_record patched(const unsigned char* old)
{
    constexpr std::size_t old_name = 32;
    constexpr std::size_t old_fields = 32;
    constexpr std::size_t fields_size = 56;
    constexpr std::size_t new_fields = 46;
    search_db_record r {};
    std::memcpy(r.bytes, SEARCH_DB_RECORD_TAG, 4);
    const char* name = reinterpret_cast<const char*>(old);
    const int length = static_cast<int>(::strnlen(name, old_name));
    std::snprintf(reinterpret_cast<char*>(r.bytes + SEARCH_DB_RECORD_OFF_name), SEARCH_DB_NAME_MAX, "%.*s/%.*s",
                  std::min(length, 8), name, length, name);
    std::memcpy(r.bytes + new_fields, old + old_fields, fields_size);
    return r;
}

}  // namespace
}  // namespace dvr::index

using namespace dvr;
using namespace dvr::index;

#if DVR_BOARD_NEWER
extern "C" void search_db_backup_copy(const char* dir)
{
    backup_copy(dir);
}

extern "C" void search_db_keep_reserve(const char* dir)
{
    keep_reserve(dir);
}

extern "C" int search_db_delete_oldest(const char* dir)
{
    return delete_oldest(dir);
}
#else
extern "C" void search_db_backup_copy(int disk_index)
{
    backup_copy(disk_dir(disk_index));
}

extern "C" void search_db_keep_reserve(int disk_index)
{
    keep_reserve(disk_dir(disk_index));
}

extern "C" int search_db_delete_oldest(int disk_index)
{
    return delete_oldest(disk_dir(disk_index));
}
#endif

extern "C" int search_db_move_root_files(int disk_index)
{
    const char* dir = disk_dir(disk_index);
    if (dir == nullptr)
        return 0;
    const platform::DiskTree tree(dir);
    const platform::Result<Names> names = sorted_names(tree);
    if (!names) {
        debug_log_write("move: cannot list %s: %s\n", dir, names.error().message().c_str());
        return 0;
    }
    for (const std::string& name : *names) {
        // Only a recording's own name: its date first, then more.
        if (name.size() <= 8 || !is_date_name(std::string_view(name).substr(0, 8)) ||
            !(ends_with(name, ".ps") || ends_with(name, ".idx")))
            continue;
        const std::string date = name.substr(0, 8);
        struct stat st {};
        if (::fstatat(tree.fd(), date.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || ::mkdirat(tree.fd(), date.c_str(), 0755) != 0) {
                debug_log_write("move: cannot make %s/%s\n", dir, date.c_str());
                continue;
            }
            std::printf("MAKE move DIR %s/%s\n", dir, date.c_str());
        } else if (!S_ISDIR(st.st_mode)) {
            // A link or a file in the date's place: the recording stays where it is.
            debug_log_write("move: %s/%s is no directory\n", dir, date.c_str());
            continue;
        }
        if (tree.rename(name, date + "/" + name) != 0)
            debug_log_write("move: %s/%s failed\n", dir, name.c_str());
        std::printf("move cmd = mv %s/%s %s/%s/\n", dir, name.c_str(), dir, date.c_str());
        std::fflush(stdout);
    }
    return 0;
}

extern "C" void search_db_rebuild_records(const char* dir, const search_db_name_entry* names, int n)
{
    if (dir == nullptr)
        return;
    if (names == nullptr || n < 0)
        n = 0;
    // A missing search.ldb gets the listed records alone.
    int k = 0;
    const platform::Result<void> rewritten = rewrite_index(
        IndexFile(dir, "search.ldb", "search.tdb", true),
        [&](const search_db_record& r, platform::FileReplacement& out) {
            for (; k < n && record_name(r) > listed_name(names[k]); ++k)
                if (!write_built(out, dir, listed_name(names[k]), "rebuid file name = %s\n"))
                    return false;
            return out.write(&r, sizeof r);
        },
        [&](platform::FileReplacement& out) {
            for (; k < n; ++k)
                if (!write_built(out, dir, listed_name(names[k]), "rebuid last position file name = %s\n"))
                    return false;
            std::fflush(stdout);
            return true;
        });
    if (!rewritten)
        debug_log_write("%s/search.ldb not rewritten: %s\n", dir, rewritten.error().message().c_str());
}

extern "C" void search_db_delete_records(const char* dir, const search_db_name_entry* names, int n)
{
    if (dir == nullptr)
        return;
    // Looked up once per record: sorted, so that a long list costs n log n.
    std::vector<std::string_view> listed;
    for (int i = 0; names != nullptr && i < n; ++i)
        listed.push_back(listed_name(names[i]));
    std::sort(listed.begin(), listed.end());
    const platform::Result<void> rewritten = rewrite_index(
        IndexFile(dir, "search.ldb", "search.tdb"),
        [&](const search_db_record& r, platform::FileReplacement& out) {
            const std::string_view name = record_name(r);
            if (std::binary_search(listed.begin(), listed.end(), name)) {
                std::printf("DB delete file name = %.*s\n", static_cast<int>(name.size()), name.data());
                return true;
            }
            return out.write(&r, sizeof r);
        },
        [](platform::FileReplacement&) {
            std::printf("end of file\n");
            std::fflush(stdout);
            return true;
        });
    if (!rewritten)
        debug_log_write("%s/search.ldb not rewritten: %s\n", dir, rewritten.error().message().c_str());
}

extern "C" uint32_t search_db_ensure_free_kbytes(uint32_t need, const char* dir)
{
    if (dir == nullptr)
        return 0;
    const std::uint64_t free_kib = disk_free_kbytes(dir);
    if (free_kib >= need)
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(free_kib, UINT32_MAX));
    const std::uint64_t need_mb = (static_cast<std::uint64_t>(need) + 1023) / 1024;
    return static_cast<std::uint32_t>(search_db_reclaim_space(dir, static_cast<int>(need_mb)));
}

extern "C" void search_db_version_patch(const char* dir)
{
    static const char* const self = "search_db_version_patch";
    std::printf("[%s] start\n", self);
    if (dir != nullptr && disk_is_mount_point(dir)) {
        const std::string ldb = std::string(dir) + "/search.ldb";
        struct stat st {};
        if (::lstat(ldb.c_str(), &st) != 0) {
            std::printf("don't find db(%s)\n", ldb.c_str());
            std::fflush(stdout);
            return;
        }
        if (st.st_size < SEARCH_DB_RECORD_SIZE) {
            std::printf("db file size %d\n", static_cast<int>(st.st_size));
            std::fflush(stdout);
            return;
        }
        const UniqueFd in = platform::open_regular_at(AT_FDCWD, ldb.c_str(), O_RDONLY);
        if (!in) {
            std::printf("<%s> db open error\n", ldb.c_str());
            std::fflush(stdout);
            return;
        }
        // Only the first record tells the form.
        search_db_record first {};
        if (!platform::read_all_at(in.get(), first.bytes, sizeof first.bytes, 0).whole) {
            debug_log_write("DB PATCH failed: %s\n", ldb.c_str());
        } else if (first.bytes[0] != 'V') {
            const platform::Result<void> rewritten = rewrite_index(
                IndexFile(dir, "search.ldb", "search.tdb"), [](const search_db_record& r, platform::FileReplacement& out) {
                    const search_db_record converted = patched(r.bytes);
                    return out.write(&converted, sizeof converted);
                });
            if (rewritten)
                debug_log_write("DB PATCH = %s\n", ldb.c_str());
            else
                debug_log_write("DB PATCH failed: %s (%s)\n", ldb.c_str(), rewritten.error().message().c_str());
        }
    }
    std::printf("[%s] end\n", self);
    std::fflush(stdout);
}

extern "C" int search_db_delete_file_after_time(time_t t, search_db_progress progress)
{
    static const char* const self = "search_db_delete_file_after_time";
    struct tm local {};
    timekeeping::local_time(t, local);
    std::printf("%s : DEL AFTER %04d/%02d/%02d %02d:%02d:%02d\n", self, local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::fflush(stdout);
    if (progress != nullptr)
        progress(100, 0);
    const auto finish = [&] {
        if (progress != nullptr)
            progress(100, 100);
        return 1;
    };
    {
        IndexFilesLock held(false);
        const std::string master = master_path();
#if DVR_BOARD_NEWER
        std::printf("db = %s\n", master.c_str());
        std::fflush(stdout);
#endif
        int count = 0;
        {
            const UniqueFd in = platform::open_regular_at(AT_FDCWD, master.c_str(), O_RDONLY);
            if (!in) {
                const std::string text = "Error open DB(" + master + ")";
                system_log_insert(10, nullptr, 0, text.c_str());
                return finish();
            }
            // A master that cannot be read whole is one that cannot be opened: nothing goes.
            RecordStream records(in.get());
            for (;;) {
                const platform::Result<const search_db_record*> r = records.next();
                if (!r) {
                    const std::string text = "Error open DB(" + master + ")";
                    system_log_insert(10, nullptr, 0, text.c_str());
                    return finish();
                }
                if (*r == nullptr)
                    break;
                if (static_cast<std::int32_t>(rec_get_u32((*r)->bytes + SEARCH_DB_RECORD_OFF_end)) > t)
                    ++count;
            }
        }
        if (count == 0)
            return finish();
        int done = 0;
#if DVR_BOARD_NEWER
        if (machine_info_pointer && rec::get(mi::view(*machine_info_pointer), mi::video_channels) == 2)
            for (const char* usb : {"/usba", "/usbb"})
                if (disk_is_mount_point(usb))
                    done += search_db_delete_after(usb, t, count, done, nullptr);
#endif
        for (const auto& disk : platform::recording_disks)
            if (disk_is_mount_point(disk.directory))
                done += search_db_delete_after(disk.directory, t, count, done, progress);
    }
    master_db_rebuild();
    return finish();
}
