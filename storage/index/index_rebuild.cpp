// The rebuilds of the index files from the disks: the local index of a disk, and the master
// indexes merged from the local ones.
#include "storage/index/index_rebuild.h"

#include "storage/index/db_paths.hpp"
#include "storage/index/dir_names.hpp"
#include "storage/index/index_files_lock.hpp"
#include "storage/index/index_rewrite.hpp"
#include "storage/index/record_names.hpp"
#include "storage/index/record_stream.hpp"
#include "storage/index/search_db.h"
#include "storage/index/search_db.hpp"
#include "storage/index/space_reclaim.h"
#include "storage/recording/frame_reader.hpp"

#include "platform/disk_names.hpp"
#include "platform/disk_tree.hpp"
#include "platform/mount_point.h"
#include "platform/recording_disks.hpp"
#include "platform/replace_file.hpp"
#include "status/status_accessors.h"
#include "storage/backup/slots.h"
#include "system/debug_log.h"
#include "system/debug_log.hpp"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dvr::index {
namespace {

bool ends_with(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

std::uint32_t exclusion(std::size_t disk)
{
    return machine_info_pointer ? rec::get(mi::view(*machine_info_pointer), mi::disk_exclusion[disk]) : 0;
}

#if DVR_BOARD_NEWER
std::uint8_t slot_status(int slot)
{
    if (!system_global_pointer)
        return 0;
    const auto entry = rec::at(sg::view(*system_global_pointer), sg::backup_hdd_slot[static_cast<std::size_t>(slot)]);
    return rec::get(entry, sg::backup_slot_status);
}

std::uint8_t slot_enable(int slot)
{
    if (!system_global_pointer)
        return 0;
    const auto entry = rec::at(sg::view(*system_global_pointer), sg::backup_hdd_slot[static_cast<std::size_t>(slot)]);
    return rec::get(entry, sg::backup_slot_enable);
}
#endif

MergeSource source(const char* dir)
{
    MergeSource s;
    s.prefix = dir;
    s.path = s.prefix + "/search.ldb";
    return s;
}

// The date layout's masters: by the whole name, and in the newer build valid records only.
MergeOrder master_order()
{
    MergeOrder order;
#if DVR_BOARD_NEWER
    order.valid_only = true;
#endif
    return order;
}

// A source that cannot be opened: one that is missing is left out and the others merged (a
// disk without its local index must not empty the master of every other disk); one that is
// there but cannot be read fails the merge, and the old master stays.
bool missing_only(const MergeSource& s, int open_error)
{
    return s.fd || open_error == ENOENT;
}

// The master rebuild once its sources are chosen: the master replaced under the index lock
// (and the backup-index lock when a file lies in a backup slot's root).
void rebuild_master(std::vector<MergeSource>& sources, const char* end_line)
{
    const std::string master = master_path();
    std::printf("open ndb name = %s\n", master.c_str());
    std::fflush(stdout);
    bool backup = master.size() >= 5 && is_backup_slot(std::string_view(master).substr(0, 5));
    for (const MergeSource& s : sources)
        backup = backup || is_backup_slot(s.prefix);
    IndexFilesLock held(backup);
    std::optional<platform::FileReplacement> out;
    if (!master.empty())
        out.emplace(master, 0644);
    if (!out || !*out) {
        std::printf("ndb file open error\n");
    } else {
        bool readable = true;
        for (MergeSource& s : sources) {
            s.fd = platform::open_regular_at(AT_FDCWD, s.path.c_str(), O_RDONLY);
            const int open_error = errno;
            std::printf("open ldb file name = %s\n", s.path.c_str());
            if (!s.fd)
                std::printf("%s file open error\n", s.path.c_str());
            readable = readable && missing_only(s, open_error);
        }
        std::fflush(stdout);
        platform::Result<int> merged = platform::SysError {"open", EIO};
        if (readable)
            merged = merge_sources(sources, *out, master_order());
        if (merged)
            if (const platform::Result<void> made = commit(*out, master); !made)
                merged = made.error();
        if (!merged)
            std::printf("ndb file write error, file name = %s (%s)\n", master.c_str(), merged.error().message().c_str());
    }
    held.release();
    for (MergeSource& s : sources)
        if (s.fd) {
            std::printf("close ldb file name = %s\n", s.path.c_str());
            s.fd.reset();
        }
    std::fflush(stdout);
    out.reset();
    debug_log_write("%s", end_line);
}

#if DVR_BOARD_NEWER
// The sources of a two-channel board's master, by the USB target settings.
std::vector<const char*> two_channel_sources()
{
    static constexpr std::array<const char*, 4> usb {"/usba", "/usbb", "/usbc", "/usbd"};
    const std::uint32_t target = status_get_usb_target();
    // The list has four entries: a larger mode takes them all.
    const std::size_t n = std::min<std::size_t>(status_get_usb_target_mode(), usb.size());
    const bool excluded = exclusion(0) == 1;
    const std::uint8_t log_choice =
        system_global_pointer ? rec::get(sg::view(*system_global_pointer), sg::log_dir_choice) : 0;
    std::vector<const char*> dirs;
    const auto first_usb = [&] {
        for (std::size_t i = 0; i < n; ++i)
            if (slot_status(static_cast<int>(i)) != BACKUP_STATUS_ERROR)
                dirs.push_back(usb[i]);
    };
    if (target == 0) {
        if (!excluded)
            dirs.push_back("/hdda");
        else
            first_usb();
    } else if (status_get_usb_target_mode() == 2 && log_choice == 0) {
        if (!excluded)
            dirs.push_back("/hdda");
        else if (slot_status(1) != BACKUP_STATUS_ERROR)
            dirs.push_back("/usbb");
    } else {
        first_usb();
    }
    return dirs;
}
#endif

// Appends the records of the .ps files of <disk>/<date>, by name: false when the directory
// could not be listed or a recording could not be looked at or written.
bool rebuild_date_dir(FILE* out, const char* disk, const char* date)
{
    int count = 0;
    bool read = true;
    if (out && disk && date) {
        const platform::DiskTree tree(disk);
        // Entered through the resolver only: a link named like a date directory is not.
        const platform::Result<Names> names = sorted_names(tree, date);
        // A directory that went meanwhile, or a link or something else in its place, holds
        // nothing of this disk; one that cannot be read may.
        if (!names && not_there(names.error().error))
            return true;
        if (!names) {
            debug_log_write("cannot list %s/%s: %s\n", disk, date, names.error().message().c_str());
            read = false;
        }
        for (std::size_t i = 0; read && i < names->size(); ++i) {
            const std::string& name = (*names)[i];
            if (!ends_with(name, ".ps"))
                continue;
            ++count;
            const std::string relative = std::string(date) + "/" + name;
            read = add_ps_file(out, disk, relative.c_str()) != Added::failed;
        }
    }
    debug_log_write("%s: CNT=%d\n", date ? date : "", count);
    return read;
}

}  // namespace
}  // namespace dvr::index

using namespace dvr;
using namespace dvr::index;

extern "C" {

int search_db_rebuild_date_dir(FILE* out, const char* disk, const char* date)
{
    return rebuild_date_dir(out, disk, date) ? 1 : 0;
}

int rebuild_dir_all_local_db(const char* disk)
{
    if (!disk)
        return 0;
    debug_log::stamped("%s: START\n", "rebuild_dir_all_local_db");
    const platform::DiskTree tree(disk);
    if (!tree) {
        debug_log_write("Error open %s\n", disk);
        return 0;
    }
    const platform::Result<TargetAtStart> start = target_at_start(tree, "search.ldb");
    if (!start) {
        debug_log_write("%s/search.ldb cannot be looked at: %s\n", disk, start.error().message().c_str());
        return 0;
    }
    char* buffer = nullptr;
    std::size_t length = 0;
    FILE* work = ::open_memstream(&buffer, &length);
    if (!work) {
        debug_log_write("Error open %s/temp_db\n", disk);
        return 0;
    }
    // Every directory listed whole and every recording looked at, or the old index stays:
    // a disk that could not be read is not a disk without recordings.
    const platform::Result<Names> names = sorted_names(tree);
    bool read = static_cast<bool>(names);
    if (!names)
        debug_log_write("cannot list %s: %s\n", disk, names.error().message().c_str());
    for (std::size_t i = 0; read && i < names->size(); ++i) {
        const std::string& name = (*names)[i];
        if (name.size() <= 2)
            continue;
        if (ends_with(name, ".ps") || ends_with(name, ".lt")) {
            read = add_ps_file(work, disk, name.c_str()) != Added::failed;
        } else if (platform::is_date_directory(name)) {
            // A date directory that could not be looked at may hold recordings.
            struct stat st {};
            if (::fstatat(tree.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                read = errno == ENOENT;
                if (!read)
                    debug_log_write("cannot look at %s/%s: %s\n", disk, name.c_str(), std::strerror(errno));
            } else if (S_ISDIR(st.st_mode)) {
                read = rebuild_date_dir(work, disk, name.c_str());
            }
        }
    }
    const bool written = std::fflush(work) == 0 && std::ferror(work) == 0;
    std::fclose(work);
    std::vector<search_db_record> records;
    // A disk without recordings leaves the stream without a buffer.
    if (read && written && length >= sizeof(search_db_record)) {
        records.resize(length / sizeof(search_db_record));
        std::memcpy(records.data(), buffer, records.size() * sizeof(search_db_record));
    }
    std::free(buffer);
    debug_log::stamped("%s: END\n", "rebuild_dir_all_local_db");
    if (!read) {
        debug_log_write("%s/search.ldb not rebuilt: the disk could not be read\n", disk);
        return 0;
    }
    if (!written) {
        debug_log_write("Error write %s/temp_db\n", disk);
        return 0;
    }
    if (const platform::Result<void> replaced = replace_after_catch_up(disk, tree, "search.ldb", "temp_db", records, *start);
        !replaced) {
        debug_log_write("%s/search.ldb not replaced: %s\n", disk, replaced.error().message().c_str());
        return 0;
    }
    return 1;
}

}  // extern "C"

// ---- The flat local index of one directory -------------------------------------------------

namespace {

// One recording of the directory as the walk found it.
struct FlatEntry {
    std::string name;
    bool usable = false;
    bool doomed = false;   // no frame in it at all: it goes with its .idx
    // Not opened, looked at or read whole (no descriptor or memory left, EIO ...): nothing is
    // known of it, and the rebuild fails, the old index staying.
    bool unseen = false;
    std::int32_t start = 0;
    std::int32_t end = 0;
    std::uint32_t size = 0;
    idx_file_info summary {};
};

std::string stem(std::string_view name, std::string_view suffix)
{
    return std::string(name.substr(0, name.size() - suffix.size()));
}

std::int64_t recording_limit()
{
#if DVR_BOARD_NEWER
    const std::uint32_t minutes = status_get_rec_file_minutes();
    return minutes == 0 ? 300 : std::int64_t {minutes} * 60;
#else
    return 300;
#endif
}

// Reads the recording: its first frame must parse (a bad header is searched past); without
// .idx times, every frame is walked for the last one's time. A recording that went meanwhile
// is left out; one that could not be opened or read is `unseen`.
void read_recording(const platform::DiskTree& tree, const std::string& dir, FlatEntry& e, std::int64_t limit)
{
    const std::string path = dir + "/" + e.name;
    UniqueFd fd = tree.open_file(e.name, O_RDONLY);
    if (!fd) {
        e.unseen = !not_there(errno) && errno != EBADFD && errno != EISDIR;
        std::printf("file open error,  file name = %s\n", path.c_str());
        return;
    }
    recording::FrameReader walk(fd.get(), {.name = path.c_str()});
    auto next_frame = [&walk]() -> const recording::Frame* {
        for (;;) {
            if (const recording::Frame* f = walk.next())
                return f;
            if (walk.stop() != recording::Stop::bad_header)
                return nullptr;
            walk.skip_header();
        }
    };
    const recording::Frame* first = next_frame();
    if (!first) {
        if (walk.stop() == recording::Stop::read_error) {
            std::printf("file seek error,  file name = %s\n", path.c_str());
            e.unseen = true;
            return;
        }
        std::printf("picture info error, file=%s\n", path.c_str());
        e.doomed = true;
        return;
    }
    // The record's times are signed 32-bit: compared as they will be stored.
    std::int64_t start = static_cast<std::int32_t>(first->time());
    std::int64_t end = start;
    if (const auto files = RecordFiles::accept(dir, e.name)) {
        if (const platform::Result<bool> read = read_idx_summary(*files, e.summary); !read) {
            std::printf("%s cannot be read: %s\n", files->index_path().c_str(), read.error().message().c_str());
            e.unseen = true;
            return;
        }
    }
    ps_name_decode_flags(e.name.c_str(), &e.summary);
    const auto s = idx::view(e.summary);
    if (rec::get(s, idx::info_first_time) == 0) {
        walk.skip();
        while (const recording::Frame* f = next_frame()) {
            end = static_cast<std::int32_t>(f->time());
            walk.skip();
        }
        if (walk.stop() == recording::Stop::read_error) {
            std::printf("file seek error,  file name = %s\n", path.c_str());
            e.unseen = true;
            return;
        }
    } else {
        start = rec::get(s, idx::info_first_time);
        end = rec::get(s, idx::info_last_time);
    }
    if (end <= start || end - start > limit) {
        start = static_cast<std::int32_t>(ps_name_to_time(e.name.c_str()));
        end = start + 1;
    }
    e.start = static_cast<std::int32_t>(start);
    e.end = static_cast<std::int32_t>(end);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        e.unseen = true;
        return;
    }
    e.size = static_cast<std::uint32_t>(st.st_size);
    e.usable = true;
}

search_db_record flat_record(const FlatEntry& e)
{
    search_db_record record {};
    const auto r = sdb::view(record);
    const auto s = idx::view(e.summary);
    rec::set_terminated(r, sdb::name, e.name.c_str());
    rec::set(r, sdb::in_use, 1);
    rec::set(r, sdb::video_mask, static_cast<std::uint16_t>(rec::get(s, idx::info_video_mask)));
    rec::set(r, sdb::p_flag, rec::get(s, idx::info_p_flag));
    rec::set(r, sdb::picture_size, rec::get(s, idx::info_picture_size));
    rec::set(r, sdb::start, e.start);
    rec::set(r, sdb::end, e.end);
    rec::set(r, sdb::audio_mask, rec::get(s, idx::info_audio_mask));
    rec::set(r, sdb::w_flag, (rec::get(s, idx::info_flag_word) & 1u) != 0 ? 1 : 0);
    rec::set(r, sdb::idx_word, rec::get(s, idx::info_idx_word));
    rec::set(r, sdb::file_size, e.size);
    return record;
}

}  // namespace

extern "C" {

int rebuild_local_db(const char* dir)
{
    if (!dir)
        return 0;
    const std::string disk(dir);
    std::printf("rebuild_local_db(%s), DB=%s\n", dir, (disk + "/search.ldb").c_str());
    const platform::DiskTree tree(dir);
    if (!tree)
        return 0;
    const platform::Result<TargetAtStart> at_start = target_at_start(tree, "search.ldb");
    if (!at_start) {
        std::printf("cannot look at %s/search.ldb: %s\n", dir, at_start.error().message().c_str());
        return 0;
    }

    // Strays go: a recording without its .idx, an .idx without its recording, and what the
    // recorder does not keep. Never recursive: a directory survives. Nothing goes, and the old
    // index stays, when the directory cannot be listed or a partner cannot be looked for.
    const platform::Result<Names> names = listed_names(tree);
    if (!names) {
        std::printf("cannot list %s: %s\n", dir, names.error().message().c_str());
        return 0;
    }
    std::vector<FlatEntry> entries;
    for (const std::string& name : *names) {
        const bool ps = ends_with(name, ".ps");
        if (ps || ends_with(name, ".idx")) {
            const platform::Result<bool> partner =
                present_at(tree.fd(), ps ? stem(name, ".ps") + ".idx" : stem(name, ".idx") + ".ps");
            if (!partner) {
                std::printf("cannot look for the partner of %s/%s: %s\n", dir, name.c_str(),
                            partner.error().message().c_str());
                return 0;
            }
            if (!*partner)
                (void)tree.unlink(name);
            else if (ps)
                entries.push_back(FlatEntry {.name = name});
        } else if (search_db_is_keep_name(name.c_str()) == 0) {
            (void)tree.unlink(name);
        }
    }

    const std::int64_t limit = recording_limit();
    for (FlatEntry& e : entries) {
        if (e.name.size() > SEARCH_DB_NAME_MAX - 1) {
            std::printf("name too long, left out: %s/%s\n", dir, e.name.c_str());
            continue;
        }
        read_recording(tree, disk, e, limit);
        if (e.unseen) {
            std::printf("%s/search.ldb not rebuilt: %s could not be read\n", dir, e.name.c_str());
            return 0;
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const FlatEntry& e = entries[i];
        if (!e.doomed)
            continue;
        std::printf("del file [%d]%s, err=%d start=%ld, end=%ld\n", static_cast<int>(i), e.name.c_str(), 1,
                    static_cast<long>(e.start), static_cast<long>(e.end));
        (void)tree.unlink(e.name);
        (void)tree.unlink(stem(e.name, ".ps") + ".idx");
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FlatEntry& a, const FlatEntry& b) { return a.start < b.start; });
    std::printf("sort file count = %d\n", static_cast<int>(entries.size()));

    std::vector<search_db_record> records;
    for (const FlatEntry& e : entries)
        if (e.usable)
            records.push_back(flat_record(e));
    if (const platform::Result<void> replaced =
            replace_after_catch_up(disk, tree, "search.ldb", "search.tdb", records, *at_start);
        !replaced) {
        debug_log_write("%s/search.ldb not replaced: %s\n", dir, replaced.error().message().c_str());
        std::printf("file open error, file name = %s/search.ldb\n", dir);
        return 0;
    }
    return 1;
}

void master_db_rebuild(void)
{
#if DVR_BOARD_NEWER
    if (machine_info_pointer && rec::get(mi::view(*machine_info_pointer), mi::video_channels) == 2) {
        const std::vector<const char*> dirs = two_channel_sources();
        debug_log_write("MASTER DB REBUILD START\n");
        std::vector<MergeSource> sources;
        for (const char* dir : dirs)
            if (disk_is_mount_point(dir))
                sources.push_back(source(dir));
        if (sources.empty()) {
            std::printf("Master Hdd None\n");
            std::fflush(stdout);
            return;
        }
        rebuild_master(sources, "CH2 MASTER DB REBUILD END\n");
        return;
    }
#endif
    debug_log_write("MASTER DB REBUILD START\n");
    const bool paired = system_global_pointer && rec::get(sg::view(*system_global_pointer), sg::disk_arrangement) == 3;
    std::vector<MergeSource> sources;
    bool previous = false;
    for (std::size_t i = 0; i < platform::recording_disks.size(); ++i) {
        const char* dir = platform::recording_disks[i].directory;
        // Paired disks: the second of a pair counts only when the first does not.
        const bool active = disk_is_mount_point(dir) && exclusion(i) != 1 && !(paired && i % 2 == 1 && previous);
        if (active)
            sources.push_back(source(dir));
        previous = active;
    }
    rebuild_master(sources, "MASTER DB REBUILD END\n");
}

#if DVR_BOARD_NEWER
void auto_backup_master_db_rebuild(void)
{
    debug_log_write("AUTO-BACKUP MASTER DB REBUILD START\n");
    std::vector<MergeSource> sources;
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i) {
        const char* dir = backup_usb_mount_dir(i);
        if (disk_is_mount_point(dir) && slot_enable(i) == 1 && slot_status(i) != BACKUP_STATUS_ERROR)
            sources.push_back(source(dir));
    }
    if (sources.empty()) {
        debug_log_write("Master Hdd None\n");
        return;
    }
    const std::string output = sources.front().prefix + "/A_search.ndb";
    IndexFilesLock held(true);
    debug_log_write("open ndb name = %s\n", output.c_str());
    platform::FileReplacement out(output, 0644);
    if (!out) {
        debug_log_write("ndb file open error, file name = %s\n", output.c_str());
        return;
    }
    bool readable = true;
    for (MergeSource& s : sources) {
        s.fd = platform::open_regular_at(AT_FDCWD, s.path.c_str(), O_RDWR | O_CREAT, 0644);
        const int open_error = errno;
        debug_log_write("open ldb file name = %s\n", s.path.c_str());
        if (!s.fd)
            debug_log_write("%s file open error\n", s.path.c_str());
        readable = readable && missing_only(s, open_error);
    }
    platform::Result<int> merged = platform::SysError {"open", EIO};
    if (readable)
        merged = merge_sources(sources, out, master_order());
    if (merged)
        if (const platform::Result<void> made = commit(out, output); !made)
            merged = made.error();
    if (merged) {
        // Only one slot holds the master: the others' copies go once it is in place.
        for (std::size_t i = 1; i < sources.size(); ++i) {
            const std::string stale = sources[i].prefix + "/A_search.ndb";
            platform::unlink_beneath(stale);
        }
    } else {
        debug_log_write("ndb file write error, file name = %s (%s)\n", output.c_str(), merged.error().message().c_str());
    }
    for (MergeSource& s : sources)
        if (s.fd) {
            debug_log_write("close ldb file name = %s\n", s.path.c_str());
            s.fd.reset();
        }
    debug_log_write("AUTO-BACKUP MASTER DB REBUILD END\n");
}
#endif

}  // extern "C"
