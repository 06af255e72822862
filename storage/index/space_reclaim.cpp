// Removing recordings through a disk's local index, the disk-root keep list, and the merge of
// the local indexes into the master.
#include "storage/index/space_reclaim.h"

#include "storage/index/db_lock.hpp"
#include "storage/index/db_paths.hpp"
#include "storage/index/index_files_lock.hpp"
#include "storage/index/record_names.hpp"
#include "storage/index/index_rewrite.hpp"
#include "storage/index/dir_names.hpp"
#include "storage/index/search_db.h"

#include "board_build.h"
#include "platform/disk_tree.hpp"
#include "platform/mount_point.h"
#include "platform/recording_disks.hpp"
#include "platform/replace_file.hpp"
#include "storage/backup/index_files.h"
#include "storage/disk/space.h"
#include "storage/disk/space.hpp"
#include "storage/log/log_db.h"
#include "system/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace dvr::index {
namespace {

bool ends_with(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// <disk>/search.ldb for reading. Only a missing one is made anew, empty and only when no
// other file took its name meanwhile: any other failure (a link, a directory, no descriptor
// left) must not cost the records it holds.
UniqueFd open_local_index(const std::string& path)
{
    UniqueFd fd = platform::open_regular_at(AT_FDCWD, path.c_str(), O_RDONLY);
    if (fd)
        return fd;
    const int error = errno;
    debug_log_write("Error open %s\n", path.c_str());
    if (error == ENOENT) {
        const UniqueFd made = platform::open_regular_at(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (!made)
            debug_log_write("Error Create %s\n", path.c_str());
    }
    return {};
}

// A record's recording and .idx, in the directory they share.
class RecordDir {
public:
    RecordDir(platform::TreeDirs& dirs, const RecordFiles& files)
        : dir_(dirs.dir_of(files.recording())), recording_(last_component(files.recording())),
          index_(last_component(files.index()))
    {
    }

    // As DiskTree::unlink: -1 with errno, also when the directory was not reached.
    int unlink_recording() const { return unlink(recording_); }
    int unlink_index() const { return unlink(index_); }

    // The KiB both give back when they go: their blocks, unless another link keeps them.
    std::uint64_t freed_kib() const { return freed_kib(recording_) + freed_kib(index_); }

private:
    static std::string last_component(const std::string& relative) { return relative.substr(relative.rfind('/') + 1); }

    int unlink(const std::string& name) const { return dir_ >= 0 ? platform::DiskTree::unlink_in(dir_, name) : -1; }

    std::uint64_t freed_kib(const std::string& name) const
    {
        struct stat st {};
        if (dir_ < 0 || ::fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return 0;
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
            return 0;
        return static_cast<std::uint64_t>(st.st_blocks) / 2;
    }

    int dir_;   // the TreeDirs' descriptor, or -1
    std::string recording_;
    std::string index_;
};

// The records of a refused name go; nothing is deleted by them.
void refused(const std::string& disk, std::string_view name)
{
    debug_log_write("refused record name %s/%.*s\n", disk.c_str(), static_cast<int>(name.size()), name.data());
}

// A record that a pass over <disk>/search.ldb leaves out, and its recording, which goes once
// the index without the record is in place.
struct Victim {
    std::optional<RecordFiles> files;   // none: a refused name, whose record just goes
    std::int64_t ordinal = 0;           // the record's place in the old file
    std::int64_t kept_before = 0;       // records of the new file in front of it
    std::uint64_t kib = 0;              // what its files give back
};

// Reclaim and delete-after drop records from <disk>/search.ldb and delete their recordings
// in this order, under the index lock (and a backup slot's) throughout:
//   1. the new search.ldb without the records is written and put in place (search.tdb
//      renamed over it); a failed open, read or write deletes nothing and leaves the old
//      file whole;
//   2. the recordings go; a record is dropped only with its recording, so one whose unlink
//      fails (but for its absence) gets its record back where it was, read from the old
//      file, in a second rewrite.
// So the index never names a recording that was deleted, also when a rewrite fails; only a
// failed put-back leaves a recording without its record, which the boot check indexes again.
struct LocalRewrite {
    std::string disk;
    std::string ldb;
    IndexFilesLock held;
    std::optional<platform::DiskTree> tree;
    UniqueFd old;   // the file the pass reads, kept open for the put-back

    explicit LocalRewrite(const char* dir) : disk(dir), ldb(disk + "/search.ldb"), held(disk) {}

    // Opens the disk and its index with the lines of a failure: false when the rewrite cannot
    // start. A directory that is no recording or backup disk holds no recording its names
    // could reach: its records are not dropped as refused, it is left alone.
    bool open()
    {
        if (!is_record_disk(disk)) {
            debug_log_write("not a recording disk: %s\n", disk.c_str());
            return false;
        }
        tree.emplace(disk.c_str());
        if (!*tree) {
            debug_log_write("Error open %s\n", disk.c_str());
            return false;
        }
        old = open_local_index(ldb);
        return static_cast<bool>(old);
    }

    IndexFile file() const { return IndexFile(disk, "search.ldb", "search.tdb"); }

    // The files a record names on this disk; none, with its line, for a refused name.
    std::optional<RecordFiles> files_of(const search_db_record& r) const
    {
        const std::string_view name = record_name(r);
        auto files = RecordFiles::accept(disk, name);
        if (!files)
            refused(disk, name);
        return files;
    }

    // Step 1: search.ldb without the records `take` chooses (in file order, each asked once),
    // which go into `victims`; the failure that left search.ldb as it was.
    template <class Take>
    platform::Result<void> drop(Take take, std::vector<Victim>& victims)
    {
        victims.clear();
        std::int64_t ordinal = -1;
        std::int64_t kept = 0;
        const platform::Result<void> rewritten = rewrite_index(
            file(), [&](const search_db_record& r, platform::FileReplacement& out) {
                ++ordinal;
                if (std::optional<Victim> v = take(r)) {
                    v->ordinal = ordinal;
                    v->kept_before = kept;
                    victims.push_back(std::move(*v));
                    return true;
                }
                ++kept;
                return out.write(&r, sizeof r);
            });
        if (!rewritten)
            debug_log_write("%s not rewritten: %s\n", ldb.c_str(), rewritten.error().message().c_str());
        return rewritten;
    }

    // Step 2's second rewrite: the records of `back` (victims whose recordings stay) where they
    // were. False, with its line, when it failed.
    bool put_back(const std::vector<const Victim*>& back)
    {
        std::vector<search_db_record> records(back.size());
        for (std::size_t i = 0; i < back.size(); ++i)
            if (!platform::read_all_at(old.get(), records[i].bytes, sizeof records[i].bytes,
                                       static_cast<off_t>(back[i]->ordinal * SEARCH_DB_RECORD_SIZE))
                     .whole) {
                debug_log_write("%s: the records of recordings not deleted cannot be read back\n", ldb.c_str());
                return false;
            }
        std::size_t next = 0;
        std::int64_t kept = 0;
        const auto due = [&](platform::FileReplacement& out, bool all) {
            for (; next < back.size() && (all || back[next]->kept_before == kept); ++next)
                if (!out.write(&records[next], sizeof records[next]))
                    return false;
            return true;
        };
        const platform::Result<void> rewritten = rewrite_index(
            file(),
            [&](const search_db_record& r, platform::FileReplacement& out) {
                if (!due(out, false))
                    return false;
                ++kept;
                return out.write(&r, sizeof r);
            },
            [&](platform::FileReplacement& out) { return due(out, true); });
        if (!rewritten)
            debug_log_write("%s: the records of recordings not deleted are not put back: %s\n", ldb.c_str(),
                            rewritten.error().message().c_str());
        return static_cast<bool>(rewritten);
    }
};

// Deletes a victim's recording beneath the disk: whether it is gone (its .idx then goes too).
bool delete_recording(platform::TreeDirs& dirs, const Victim& v)
{
    const RecordDir files(dirs, *v.files);
    if (!unlinked_or_absent(files.unlink_recording())) {
        debug_log_write("%s not deleted: %s\n", v.files->recording_path().c_str(), std::strerror(errno));
        return false;
    }
    (void)files.unlink_index();
    return true;
}

}  // namespace
}  // namespace dvr::index

using namespace dvr;
using namespace dvr::index;

extern "C" int search_db_reclaim_space(const char* disk, int need_mb)
{
    if (disk == nullptr)
        return 0;
    std::uint64_t free_kib = disk_free_kbytes(disk);
    std::printf("HDD = %s, Need Mbyte = %d, Free Mbyte = %u\n", disk, need_mb,
                static_cast<unsigned>(free_kib >> 10));
    std::fflush(stdout);
    // Held from the first read to the last deletion: a record the recorder appends meanwhile
    // waits for the new file.
    LocalRewrite rewrite(disk);
    if (!rewrite.open())
        return 0;
    const platform::DiskTree& tree = *rewrite.tree;
    // The free space after each deletion as disk_free_kbytes tells it: the disk is looked at as
    // a mount point once, then its file system is asked through the open mount point.
    const bool mount_point = disk_is_mount_point(disk) != 0;
    const auto free_now = [&]() -> std::uint64_t { return mount_point ? disk::free_kbytes_at(tree.fd()) : 0; };
    const auto enough = [need_mb](std::uint64_t kib) {
        return need_mb < 0 || (kib >> 10) > static_cast<std::uint64_t>(need_mb);
    };
    const auto deleted_line = [&](const RecordFiles& files) {
        std::printf("Del file = %s\n Need Mbyte = %d, Free Mbyte = %u\n", files.index_path().c_str(), need_mb,
                    static_cast<unsigned>(free_kib >> 10));
        std::fflush(stdout);
    };
    // Recordings that could not be deleted: a later round takes the next ones, and the
    // reclaim is no success.
    std::set<std::string, std::less<>> staying;
    std::vector<Victim> victims;
    for (;;) {
        // The oldest recordings until their blocks would make enough room (the first always),
        // counted from the files themselves: the file system may show the freed blocks a
        // little after the unlink (xfs about 0.1 s).
        std::uint64_t round_start = free_kib;
        std::uint64_t reckoned = free_kib;
        bool chosen_enough = false;
        platform::TreeDirs dirs(tree);
        const auto take = [&](const search_db_record& r) -> std::optional<Victim> {
            if (chosen_enough || staying.contains(record_name(r)))
                return std::nullopt;
            Victim v;
            v.files = rewrite.files_of(r);
            if (v.files)
                v.kib = RecordDir(dirs, *v.files).freed_kib();
            reckoned += v.kib;
            chosen_enough = enough(reckoned);
            return v;
        };
        platform::Result<void> dropped = rewrite.drop(take, victims);
        // A disk too full to take the new index: its oldest recordings go first, one at a
        // time, until it does. Only then may a failed rewrite leave records of them behind.
        for (std::size_t made_room = 0; !dropped && dropped.error().error == ENOSPC && made_room < victims.size();) {
            const Victim& v = victims[made_room++];
            if (!v.files)
                continue;
            if (!delete_recording(dirs, v))
                return 0;
            free_kib = std::max(free_now(), free_kib + v.kib);
            deleted_line(*v.files);
            round_start = reckoned = free_kib;
            chosen_enough = false;
            dropped = rewrite.drop(take, victims);
        }
        if (!dropped)
            return 0;
        std::vector<const Victim*> back;
        std::uint64_t freed = 0;
        for (const Victim& v : victims) {
            if (!v.files)
                continue;
            if (!delete_recording(dirs, v)) {
                staying.emplace(v.files->recording());
                back.push_back(&v);
                continue;
            }
            // Only what was deleted counts as room made.
            freed += v.kib;
            free_kib = std::max(free_now(), round_start + freed);
            deleted_line(*v.files);
        }
        if (!back.empty() && !rewrite.put_back(back))
            return 0;
        // Another round only when a recording stayed and room is still wanted.
        if (back.empty() || enough(free_kib))
            return staying.empty() ? 1 : 0;
        rewrite.old = platform::open_regular_at(AT_FDCWD, rewrite.ldb.c_str(), O_RDONLY);
        if (!rewrite.old)
            return 0;
    }
}

extern "C" int search_db_delete_after(const char* disk, time_t t, int progress_arg, int progress_base,
                                      search_db_progress progress)
{
    if (disk == nullptr)
        return 0;
    LocalRewrite rewrite(disk);
    if (!rewrite.open())
        return 0;
    const platform::DiskTree& tree = *rewrite.tree;
    // Which records of the old file go, for the progress after each record.
    std::vector<bool> dropped;
    const auto take = [&](const search_db_record& r) -> std::optional<Victim> {
        const std::int32_t end = static_cast<std::int32_t>(rec_get_u32(r.bytes + SEARCH_DB_RECORD_OFF_end));
        const bool goes = static_cast<std::int64_t>(end) >= static_cast<std::int64_t>(t);
        dropped.push_back(goes);
        if (!goes)
            return std::nullopt;
        Victim v;
        v.files = rewrite.files_of(r);
        return v;
    };
    std::vector<Victim> victims;
    if (!rewrite.drop(take, victims))
        return 0;

    // The .ps files left in each date directory, counted once when the first of its
    // recordings goes; -1: the directory could not be listed (it is never removed then).
    std::unordered_map<std::string, long> left;
    const auto count_ps = [&](const std::string& date) -> long& {
        const auto found = left.find(date);
        if (found != left.end())
            return found->second;
        long n = -1;
        if (const platform::Result<Names> names = listed_names(tree, date))
            n = std::count_if(names->begin(), names->end(), [](const std::string& e) { return ends_with(e, ".ps"); });
        return left.emplace(date, n).first->second;
    };
    platform::TreeDirs dirs(tree);
    int count = 0;
    std::vector<const Victim*> back;
    std::size_t next = 0;
    for (std::size_t k = 0; k < dropped.size(); ++k) {
        if (dropped[k]) {
            const Victim& v = victims[next++];
            if (v.files) {
                const std::string& recording = v.files->recording();
                const std::size_t slash = recording.find('/');
                const std::string date = slash == std::string::npos ? std::string() : recording.substr(0, slash);
#if DVR_BOARD_NEWER
                if (!date.empty())
                    count_ps(date);
#endif
                std::printf("DEL %s\n", v.files->recording_path().c_str());
                const RecordDir files(dirs, *v.files);
                const int unlinked = files.unlink_recording();
                const bool gone = unlinked_or_absent(unlinked);
                if (!gone) {
                    debug_log_write("%s not deleted: %s\n", v.files->recording_path().c_str(), std::strerror(errno));
                    back.push_back(&v);
                } else {
                    ++count;
                    std::printf("DEL %s\n", v.files->index_path().c_str());
                    (void)files.unlink_index();
                }
#if DVR_BOARD_NEWER
                if (!date.empty()) {
                    long& n = count_ps(date);
                    if (unlinked == 0 && n > 0 && ends_with(recording, ".ps"))
                        --n;
                    if (n == 0) {
                        std::printf("REMOVE DIR = %s/%s\n", rewrite.disk.c_str(), date.c_str());
                        dirs.forget();
                        tree.unlink(date, AT_REMOVEDIR);
                    }
                }
#else
                (void)count_ps;
#endif
                std::fflush(stdout);
            }
        }
        if (progress != nullptr)
            progress(progress_arg, count + progress_base);
    }
    if (!back.empty()) {
        // The others are gone with their records; the answer is a failure all the same.
        (void)rewrite.put_back(back);
        return 0;
    }
    return count;
}

namespace {

// The names a disk root holds besides the date directories: those of every generation of the
// library, so that no clean-up of one build deletes the files of the other.
constexpr std::array<std::string_view, 22> kept_names {
    ".", "..", "lost+found", ".qmz_file_system", ".qmz_aging_hdd", "search.ndb", "A_search.ndb",
    "search.ldb", "backup.ldb", "event_log.db", "system_log.db", "user_log.db", "debug.log",
    "debug.log.old", "gps_debug.log", "gps_debug.log.old", "pos_event_log.db", "spool", "ps_list.tmp",
    "lunvex.exe", "save_user_log.txt", "sysinfo.dat",
};

}  // namespace

extern "C" int search_db_is_keep_name(const char* name)
{
    if (name == nullptr)
        return 0;
    const std::string_view n(name);
    if (std::find(kept_names.begin(), kept_names.end(), n) != kept_names.end())
        return 1;
    if (n.substr(0, 12) == "DEBUG_DM816x")
        return 1;
    if (ends_with(n, ".lt"))
        return 1;
    if (ends_with(n, ".ps"))
        return 2;
    if (ends_with(n, ".idx"))
        return 3;
    if (n == "backup")
        return 4;
    return 0;
}

namespace {

[[noreturn]] void end_process(IndexFilesLock& held)
{
    held.release();
    std::fflush(stdout);
    std::exit(1);
}

}  // namespace

extern "C" int search_db_merge_local_dbs(search_db_progress progress)
{
    const std::string master = master_path();
    if (master.empty())
        return 0;
    // The master and the local indexes do not change under the merge; a master on a backup
    // slot also takes that slot's lock.
    IndexFilesLock held(std::string_view(master).substr(0, std::min<std::size_t>(5, master.size())));
    std::vector<MergeSource> sources;
    int total = 0;
    for (const auto& d : platform::recording_disks) {
        if (!disk_is_mount_point(d.directory))
            continue;
        MergeSource& s = sources.emplace_back();
        s.prefix = d.directory;
        s.path = s.prefix + "/search.ldb";
        s.fd = platform::open_regular_at(AT_FDCWD, s.path.c_str(), O_RDONLY);
        if (!s.fd) {
            std::printf("Cannot open %s\n", s.path.c_str());
            end_process(held);
        }
        struct stat st {};
        if (::fstat(s.fd.get(), &st) == 0)
            total += static_cast<int>(st.st_size / SEARCH_DB_RECORD_SIZE);
    }
    std::optional<platform::FileReplacement> out;
    out.emplace(master, 0644);
    if (!*out)
        return 0;
    std::puts("Start merging ...");
    std::fflush(stdout);
    MergeOrder order;
    if (progress != nullptr)
        order.written = [&](int written) { progress(total, written); };
    platform::Result<int> written = merge_sources(sources, *out, order);
    if (written)
        if (const platform::Result<void> made = commit(*out, master); !made)
            written = made.error();
    if (!written && std::strcmp(written.error().call, "read") == 0) {
        // A local index that cannot be read whole: the master stays as it was.
        debug_log_write("master not merged: %s\n", written.error().message().c_str());
        return 0;
    }
    if (!written) {
        out.reset();   // its temporary goes before the process does
        const std::string text = "Error open DB(" + master + ")";
        system_log_insert(10, nullptr, 0, text.c_str());
        end_process(held);
    }
    return *written;
}
