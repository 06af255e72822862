// The choice of the backup disk that takes the next backup, and the ways of making room: the
// purge of the oldest backups across the disks (newer build) and the deletion of a disk's
// marked backups (older build).
#include "storage/backup/manager.h"

#include "board_build.h"
#include "platform/disk_tree.hpp"
#include "platform/fd.hpp"
#include "platform/mount_point.h"
#include "platform/file_io.hpp"
#include "platform/replace_file.hpp"
#include "storage/backup/index_files.h"
#include "storage/backup/slots.h"
#include "storage/disk/space.h"
#include "storage/index/index_files_lock.hpp"
#include "storage/index/index_rebuild.h"
#include "storage/index/record_names.hpp"
#include "storage/index/dir_names.hpp"
#include "storage/index/index_rewrite.hpp"
#include "storage/index/record_stream.hpp"
#include "storage/index/search_db_record.hpp"
#include "storage/log/log_db.h"
#include "system/debug_log.h"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace dvr;

constexpr std::uint64_t reserve_kbytes = 102400;
constexpr const char* local_index = "search.ldb";
constexpr const char* work_file = "search.tdb";

// ---- The slots of the live configuration ------------------------------------------------------

unsigned char* slot_bytes(int i)
{
    return system_global_pointer->bytes + SYSTEM_GLOBAL_OFF_backup_hdd_slot +
           static_cast<std::size_t>(i) * SYSTEM_GLOBAL_LEN_backup_hdd_slot;
}

std::uint8_t status_of(int i) { return slot_bytes(i)[SYSTEM_GLOBAL_OFF_backup_slot_status]; }
void set_status(int i, std::uint8_t s) { slot_bytes(i)[SYSTEM_GLOBAL_OFF_backup_slot_status] = s; }
bool enabled(int i) { return slot_bytes(i)[SYSTEM_GLOBAL_OFF_backup_slot_enable] != 0; }

std::string device_of(int i)
{
    const char* d = reinterpret_cast<const char*>(slot_bytes(i) + SYSTEM_GLOBAL_OFF_backup_slot_device);
    return std::string(d, ::strnlen(d, SYSTEM_GLOBAL_LEN_backup_slot_device));
}

const char* dir_of(int i) { return backup_usb_mount_dir(i); }

bool any_device()
{
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i)
        if (slot_bytes(i)[SYSTEM_GLOBAL_OFF_backup_slot_device] != 0)
            return true;
    return false;
}

bool has_room(int i, std::uint64_t need) { return disk_free_kbytes(dir_of(i)) >= need; }

int first_active()
{
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i)
        if (status_of(i) == BACKUP_STATUS_ACTIVE)
            return i;
    return -1;
}

// The ACTIVE slot keeps its place while it is enabled and has the room.
bool active_has_room(int a, std::uint64_t need)
{
    if (!enabled(a) || !has_room(a, need))
        return false;
    debug_log_write("USB-Active[%s] : OK !!\n", device_of(a).c_str());
    return true;
}

// The first whole record of a slot's search.ldb: none when there is no such file (or something
// else in its place) or no whole record in it; the open or read that failed otherwise.
platform::Result<std::optional<search_db_record>> first_backup_record(const char* dir)
{
    const platform::DiskTree tree(dir);
    if (!tree)
        return platform::last_error("open");
    const UniqueFd in = tree.open_file(local_index, O_RDONLY);
    if (!in) {
        if (index::not_there(errno) || errno == EBADFD || errno == EISDIR)
            return std::optional<search_db_record>();
        return platform::last_error("open");
    }
    search_db_record first {};
    const platform::Transfer t = platform::read_all(in.get(), first.bytes, sizeof first.bytes);
    if (t.error != 0)
        return platform::SysError {"read", t.error};
    if (!t.whole)
        return std::optional<search_db_record>();
    index::terminate_name(first);
    return std::optional<search_db_record>(first);
}

// Nothing left to make room with: each usable disk's local index is made afresh from its files.
const char* rebuild_usable()
{
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i)
        if (backup_slot_is_usable(i)) {
            debug_log_write("USB-HDD[%s] : rebuild DB\n", device_of(i).c_str());
            rebuild_dir_all_local_db(dir_of(i));
        }
    return nullptr;
}

// ---- Deleting a backed-up recording -----------------------------------------------------------

// The recordings left in the date directories a deletion run reaches: a directory is listed
// once, after its first deletion, and each later deletion there takes its recording off the
// list, so that a deletion costs the same in a directory of ten recordings as in one of
// thousands. A directory that cannot be listed keeps its recordings, as far as it is known.
class DateDirs {
public:
    // Whether the date directory of `files`, whose recording was just deleted, has no
    // recording left.
    bool emptied(const platform::DiskTree& tree, const index::RecordFiles& files)
    {
        const std::string& recording = files.recording();
        const std::size_t slash = recording.find('/');
        const std::string date = recording.substr(0, slash);
        const std::string key = files.disk() + "/" + date;
        auto at = left_.find(key);
        if (at == left_.end()) {
            const platform::Result<index::Names> names = index::listed_names(tree, date);
            if (!names)
                return false;
            std::set<std::string, std::less<>> recordings;
            for (const std::string& n : *names)
                if (n.ends_with(".ps"))
                    recordings.insert(n);
            at = left_.emplace(key, std::move(recordings)).first;
        } else {
            at->second.erase(recording.substr(slash + 1));
        }
        return at->second.empty();
    }
    // The directory was removed: a later deletion there lists it afresh.
    void removed(const index::RecordFiles& files)
    {
        const std::string& recording = files.recording();
        left_.erase(files.disk() + "/" + recording.substr(0, recording.find('/')));
    }

private:
    std::map<std::string, std::set<std::string, std::less<>>> left_;
};

// Removes a recording and its .idx beneath its disk, then its date directory when no
// recording is left in it (rmdir only: whatever else is there stays; a directory that cannot
// be listed stays too). False when the recording was not deleted and is not gone either (the
// resolver refused it, a link or another file system in its way, or its unlink failed): its
// record stays, and it is no room made.
bool delete_recording(const platform::DiskTree& tree, const index::RecordFiles& files, DateDirs& dirs)
{
    if (files.unlink_recording() != 0 && errno != ENOENT) {
        debug_log_write("backup: %s not deleted (%s)\n", files.recording_path().c_str(), std::strerror(errno));
        return false;
    }
    (void)files.unlink_index();
    if (dirs.emptied(tree, files)) {
        const std::string& recording = files.recording();
        const std::string date = recording.substr(0, recording.find('/'));
        std::printf("REMOVE DIR = %s\n", (files.disk() + "/" + date).c_str());
        (void)tree.unlink(date, AT_REMOVEDIR);
        dirs.removed(files);
    } else {
        std::puts("search ps file");
    }
    return true;
}

// Rewrites DIR/NAME through search.tdb with the whole records `keep` accepts (with their
// place in the old file). The caller holds the index locks from its first read of the file.
template <class Keep>
bool rewrite(const char* dir, const char* name, Keep keep)
{
    std::size_t at = 0;
    const platform::Result<void> rewritten = index::rewrite_index(
        index::IndexFile(dir, name, work_file), [&](const search_db_record& r, platform::FileReplacement& out) {
            return !keep(r, at++) || out.write(r.bytes, sizeof r.bytes);
        });
    if (!rewritten)
        debug_log_write("backup: %s/%s not rewritten (%s)\n", dir, name, rewritten.error().message().c_str());
    return static_cast<bool>(rewritten);
}

#if DVR_BOARD_NEWER
constexpr const char* master_index = "A_search.ndb";
constexpr std::size_t delete_list_room = 1000;

// The name after the last "/", as a delete list keeps it: at most 31 characters.
std::string list_name(std::string_view name)
{
    constexpr std::size_t kept = 31;
    const std::size_t slash = name.rfind('/');
    return std::string(name.substr(slash == std::string_view::npos ? 0 : slash + 1).substr(0, kept));
}

// A master record's name that the purge may delete: "/usbX/YYYYMMDD/NAME.ps" of slot a to d,
// with its terminator inside the field. The slot, or nothing.
std::optional<int> purge_slot(const search_db_record& r, std::optional<index::RecordFiles>& files)
{
    const char* field = reinterpret_cast<const char*>(r.bytes + SEARCH_DB_RECORD_OFF_name);
    if (::memchr(field, '\0', SEARCH_DB_RECORD_LEN_name) == nullptr)
        return std::nullopt;
    const std::string_view name(field);
    if (name.size() < 6 || name.substr(0, 4) != "/usb" || name[4] < 'a' || name[4] > 'd' || name[5] != '/')
        return std::nullopt;
    files = index::RecordFiles::accept("", name);
    if (!files || files->recording().find('/') == std::string::npos || !files->recording().ends_with(".ps"))
        return std::nullopt;
    return name[4] - 'a';
}
#endif

#if DVR_BOARD_OLDER
// Deletes the disk's marked recordings (mark byte set in its search.ldb) oldest first until
// the disk has `need` KiB free, then drops their records from search.ldb. Whether it has the
// room then.
bool delete_marked(int slot, std::uint64_t need)
{
    const char* dir = dir_of(slot);
    if (has_room(slot, need))
        return true;
    const index::IndexFilesLock locked(true);
    const platform::DiskTree tree(dir);
    if (!tree)
        return false;
    struct Marked {
        std::int32_t start;
        std::size_t at;
        std::string name;
    };
    std::vector<Marked> marked;
    {
        const UniqueFd in = tree.open_file(local_index, O_RDONLY);
        if (!in)
            return false;
        index::RecordStream records(in.get());
        std::size_t at = 0;
        for (;;) {
            const platform::Result<const search_db_record*> next = records.next();
            if (!next)
                return false;
            const search_db_record* r = *next;
            if (r == nullptr)
                break;
            const auto v = sdb::view(*r);
            if (rec::get(v, sdb::mark_flag) != 0)
                marked.push_back({rec::get(v, sdb::start), at, std::string(index::record_name(*r))});
            ++at;
        }
    }
    std::stable_sort(marked.begin(), marked.end(), [](const Marked& a, const Marked& b) { return a.start < b.start; });
    std::set<std::size_t> deleted;
    DateDirs dirs;
    for (const Marked& m : marked) {
        if (has_room(slot, need))
            break;
        const std::optional<index::RecordFiles> files = index::RecordFiles::accept(dir, m.name);
        if (!files || files->recording().find('/') == std::string::npos) {
            debug_log_write("backup: %s/%s not deleted (no recording name)\n", dir, m.name.c_str());
            continue;
        }
        debug_log_write("remove backup %s\n", files->recording_path().c_str());
        if (delete_recording(tree, *files, dirs))
            deleted.insert(m.at);
    }
    // A failed rewrite keeps the records of recordings already gone: still marked, they count
    // as deleted the next time.
    if (!deleted.empty() &&
        !rewrite(dir, local_index, [&](const search_db_record&, std::size_t at) { return !deleted.contains(at); }))
        return false;
    return has_room(slot, need);
}
#endif

}  // namespace

extern "C" {

#if DVR_BOARD_NEWER

const char* backup_get_active_dir(uint64_t bytes)
{
    if (!system_global_pointer || !any_device())
        return nullptr;
    const std::uint64_t need = bytes / 1024 + reserve_kbytes;
    const int a = first_active();
    if (a >= 0 && active_has_room(a, need))
        return dir_of(a);
    if (a >= 0) {
        set_status(a, BACKUP_STATUS_FULL);
        debug_log_write("USB[%d](%s): Active is Full, check new Master !!\n", a, device_of(a).c_str());
    }
    std::array<bool, BACKUP_SLOT_COUNT> room {};
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i)
        room[static_cast<std::size_t>(i)] = backup_slot_is_usable(i) && has_room(i, need);
    // The slots after the previous target come first; it comes last.
    for (int k = 1; k <= BACKUP_SLOT_COUNT; ++k) {
        const int j = (a + k + BACKUP_SLOT_COUNT) % BACKUP_SLOT_COUNT;
        if (room[static_cast<std::size_t>(j)]) {
            set_status(j, BACKUP_STATUS_ACTIVE);
            return dir_of(j);
        }
    }
    const int j = backup_purge_oldest(need);
    if (j < 0)
        return rebuild_usable();
    set_status(j, BACKUP_STATUS_ACTIVE);
    return dir_of(j);
}

int backup_purge_oldest(uint64_t need_kbytes)
{
    const int s = backup_active_slot();
    if (s < 0)
        return -1;
    // The auto-backup index and the slots' local indexes stay locked from the first read to
    // the last rename: a record appended meanwhile would be lost.
    const index::IndexFilesLock locked(true);
    const platform::DiskTree master_tree(dir_of(s));
    if (!master_tree)
        return -1;
    const UniqueFd in = master_tree.open_file(master_index, O_RDONLY);
    if (!in)
        return -1;

    std::array<std::vector<std::string>, BACKUP_SLOT_COUNT> lists;
    std::array<std::optional<platform::DiskTree>, BACKUP_SLOT_COUNT> trees;
    std::vector<bool> deleted;
    std::size_t total = 0;
    int answer = -1;
    bool any_record = false;
    index::RecordStream records(in.get());
    DateDirs dirs;
    bool whole = true;
    while (total < delete_list_room) {
        const platform::Result<const search_db_record*> next = records.next();
        if (!next) {
            debug_log_write("backup purge: %s/%s cannot be read (%s)\n", dir_of(s), master_index,
                            next.error().message().c_str());
            whole = false;
            break;
        }
        const search_db_record* r = *next;
        if (!r)
            break;
        any_record = true;
        deleted.push_back(false);
        std::optional<index::RecordFiles> files;
        const std::optional<int> t = purge_slot(*r, files);
        if (!t) {
            debug_log_write("backup purge: record %zu skipped (no backup recording name)\n", deleted.size() - 1);
            continue;
        }
        const std::size_t ti = static_cast<std::size_t>(*t);
        // A slot directory without its disk is no backup disk: nothing there is deleted.
        if (!trees[ti] && disk_is_mount_point(dir_of(*t)))
            trees[ti].emplace(dir_of(*t));
        if (!trees[ti] || !*trees[ti] || !delete_recording(*trees[ti], *files, dirs))
            continue;
        deleted.back() = true;
        lists[ti].push_back(list_name(index::record_name(*r)));
        ++total;
        std::printf("num=%d, del file name = %s\n", static_cast<int>(total), lists[ti].back().c_str());
        answer = *t;
        if (has_room(*t, need_kbytes))
            break;
    }
    if (!any_record)
        return -1;
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i) {
        const std::vector<std::string>& list = lists[static_cast<std::size_t>(i)];
        if (list.empty())
            continue;
        std::printf("total delete cnt = %d, [USB-%d] del cnt=%d\n", static_cast<int>(total), i + 1,
                    static_cast<int>(list.size()));
        const std::set<std::string, std::less<>> names(list.begin(), list.end());
        std::size_t left_out = 0;
        whole = rewrite(dir_of(i), local_index,
                        [&](const search_db_record& r, std::size_t) {
                            if (left_out >= list.size() || !names.contains(list_name(index::record_name(r))))
                                return true;
                            ++left_out;
                            return false;
                        }) &&
                whole;
    }
    // The auto-backup index goes last, and only after every local index was rewritten: it is
    // the purge's list of what to delete, so a purge cut short or failed before its rename is
    // done again by the next one (a recording already gone counts as deleted) and no local
    // index keeps a record of a recording it no longer has.
    if (whole && total > 0)
        whole = rewrite(dir_of(s), master_index,
                        [&](const search_db_record&, std::size_t at) { return at >= deleted.size() || !deleted[at]; });
    if (!whole)
        answer = -1;
    std::printf("return_dir_index = %d\n", answer);
    return answer;
}

void backup_active_init(void)
{
    if (!system_global_pointer)
        return;
    const int s = backup_active_slot();
    if (s < 0)
        return;
    const index::IndexFilesLock locked(true);
    const platform::DiskTree tree(dir_of(s));
    const UniqueFd in = tree ? tree.open_file(master_index, O_RDONLY) : UniqueFd();
    struct stat st {};
    if (!in || ::fstat(in.get(), &st) != 0 || st.st_size < SEARCH_DB_RECORD_SIZE)
        return;
    search_db_record last {};
    const off_t at = (st.st_size / SEARCH_DB_RECORD_SIZE - 1) * SEARCH_DB_RECORD_SIZE;
    if (!platform::read_all_at(in.get(), last.bytes, sizeof last.bytes, at).whole)
        return;
    const char letter = static_cast<char>(last.bytes[SEARCH_DB_RECORD_OFF_name + 4]);
    if (letter < 'a' || letter > 'd')
        return;
    set_status(letter - 'a', BACKUP_STATUS_ACTIVE);
    std::printf("INIT USB-HDD ACTIVE INDEX = %d\n", letter - 'a');
}

#else

const char* backup_get_active_dir(uint64_t bytes)
{
    if (!system_global_pointer || !any_device())
        return nullptr;
    const std::uint64_t need = bytes / 1024 + reserve_kbytes;
    const int a = first_active();
    if (a >= 0 && active_has_room(a, need))
        return dir_of(a);
    if (a >= 0) {
        if (enabled(a) && delete_marked(a, need)) {
            debug_log_write("USB-Active[%s] : OK after delete marked file !!\n", device_of(a).c_str());
            return dir_of(a);
        }
        set_status(a, BACKUP_STATUS_FULL);
    }
    // The three slots after the full one; every slot when none was ACTIVE.
    const int tries = a >= 0 ? BACKUP_SLOT_COUNT - 1 : BACKUP_SLOT_COUNT;
    for (int k = 1; k <= tries; ++k) {
        const int j = (a + k + BACKUP_SLOT_COUNT) % BACKUP_SLOT_COUNT;
        if (!backup_slot_is_usable(j)) {
            debug_log_write("USB[%d] : Not OK, skip !!\n", j);
            continue;
        }
        backup_ldb_mark_all(dir_of(j));
        if (has_room(j, need) || delete_marked(j, need)) {
            debug_log_write("USB[%d](%s) : New Active !!\n", j, device_of(j).c_str());
            if (a >= 0 && a != j) {
                char text[128];
                std::snprintf(text, sizeof text, "USB-HDD: Active changed %s => %s", device_of(a).c_str(), device_of(j).c_str());
                system_log_insert(8, nullptr, 0, text);
            }
            set_status(j, BACKUP_STATUS_ACTIVE);
            return dir_of(j);
        }
        debug_log_write("USB[%d](%s) : Full, skip !!\n", j, device_of(j).c_str());
    }
    return rebuild_usable();
}

#endif

int backup_oldest_slot(char* dir, char* name)
{
    int oldest = -1;
    std::int32_t oldest_start = 0;
    search_db_record first {};
    const index::IndexFilesLock locked(true);
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i) {
        const platform::Result<std::optional<search_db_record>> read = first_backup_record(dir_of(i));
        if (!read) {
            // The slot may hold the oldest backup: any other answer could have a newer one
            // deleted first.
            debug_log_write("backup: %s/%s cannot be read (%s)\n", dir_of(i), local_index, read.error().message().c_str());
            return -1;
        }
        if (!*read)
            continue;
        const search_db_record& r = **read;
        const std::int32_t start = rec::get(sdb::view(r), sdb::start);
        if (oldest < 0 || start < oldest_start) {
            oldest = i;
            oldest_start = start;
            first = r;
        }
    }
    if (oldest < 0)
        return -1;
    if (dir)
        std::strcpy(dir, dir_of(oldest));
    if (name) {
        const std::string_view n = index::record_name(first);
        std::memcpy(name, n.data(), n.size());
        name[n.size()] = '\0';
    }
    return oldest;
}

}  // extern "C"
