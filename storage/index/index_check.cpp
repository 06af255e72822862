// The boot check of a disk's local index against the recordings on the disk, its fallback to
// backup.ldb, and the drivers that run it on every disk.
#include "storage/index/index_check.h"

#include "storage/index/index_files_lock.hpp"
#include "storage/index/index_maintenance.h"
#include "storage/index/index_rebuild.h"
#include "storage/index/dir_names.hpp"
#include "storage/index/index_rewrite.hpp"
#include "storage/index/search_db.h"
#include "storage/index/search_db.hpp"
#include "storage/index/space_reclaim.h"

#include "platform/disk_names.hpp"
#include "platform/disk_tree.hpp"
#include "platform/file_io.hpp"
#include "platform/mount_point.h"
#include "platform/recording_disks.hpp"
#include "platform/replace_file.hpp"
#include "storage/backup/slots.h"
#include "storage/disk/space.h"
#include "storage/log/log_db.h"
#include "system/debug_log.h"
#include "system/debug_log.hpp"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dvr::index {
namespace {

using debug_log::stamped;

bool ends_with(std::string_view s, std::string_view end)
{
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The recorder's sorted listings count "." and ".." first: its messages number the entries so.
constexpr int dot_entries = 2;

// One entry of ps_list.tmp: "YYYYMMDD/<file>" and its terminator, zeros after it.
constexpr std::size_t list_entry = 42;

int compare_names(const char* a, const char* b)
{
    return std::strncmp(a, b, SEARCH_DB_NAME_MAX);
}

// The names of search.ldb, sorted (search_db_sorted_names), owned.
class IndexList {
public:
    IndexList() = default;
    IndexList(char** names, int n) : names_(names), n_(names ? n : 0) {}
    IndexList(IndexList&& o) noexcept : names_(std::exchange(o.names_, nullptr)), n_(std::exchange(o.n_, 0)) {}
    IndexList& operator=(IndexList&& o) noexcept
    {
        std::swap(names_, o.names_);
        std::swap(n_, o.n_);
        return *this;
    }
    ~IndexList()
    {
        if (names_) {
            std::free(names_[0]);
            std::free(names_);
        }
    }
    int size() const { return n_; }
    char* const* names() const { return names_; }
    const char* operator[](int i) const { return names_[i]; }

private:
    char** names_ = nullptr;
    int n_ = 0;
};

// The names of `from` that `other` lacks, as the check builds its delete and add lists. Both
// are sorted by name (the scan's listings and the index's names alike), so one walk through
// both answers what a cursor and a binary search for each name off the cursor answered; with
// every other recording new, the cursor never caught up and each name cost a search.
std::vector<char*> missing_from(char* const* from, int n_from, char* const* other, int n_other)
{
    std::vector<char*> missing;
    int j = 0;
    for (int i = 0; i < n_from; ++i) {
        while (j < n_other && compare_names(other[j], from[i]) < 0)
            ++j;
        if (j < n_other && compare_names(other[j], from[i]) == 0)
            continue;
        missing.push_back(from[i]);
    }
    return missing;
}

// One check of one disk: its phases in order, each change of search.ldb a replacement under
// the index lock.
class Check {
public:
    Check(std::string disk, int disk_index, int max_add, std::string_view also_kept)
        : disk_(std::move(disk)), disk_index_(disk_index), max_add_(max_add), also_kept_(also_kept),
          tree_(disk_.c_str())
    {
    }

    int run();

private:
    bool scan();
    bool scan_date_directory(const std::string& date, int& pairs);
    bool pair_found(const std::string& date, const std::string& name);
    bool write_list();
    void drop_damaged();
    bool replace_with_empty();
    bool same_lists(const IndexList& index) const;
    void drop_vanished(const IndexList& index);
    bool add_new();
    void backup_copy() const;
    int local_count() const;
    IndexList read_index(int count) const;

    int scanned() const { return static_cast<int>(scan_.size()); }
    std::string path(std::string_view name) const { return disk_ + "/" + std::string(name); }
    bool removable(const std::string& name) const
    {
        return search_db_is_keep_name(name.c_str()) == 0 && name != also_kept_;
    }

    std::string disk_;
    [[maybe_unused]] int disk_index_;   // the older build names disks by number
    int max_add_;
    std::string also_kept_;
    platform::DiskTree tree_;

    // Phase 1: the recordings found with their .idx, ps_list.tmp's entries in scan order,
    // which is name order.
    std::vector<char> entries_;
    std::vector<char*> scan_;
    UniqueFd list_;
    int idx_files_ = 0;
    int last_count_ = 0;         // entries of the last date directory listed
    std::string pending_;        // <date>/<name> of the .idx that waits for its recording
    std::string pending_stem_;
    std::string last_stem_;
    std::string relative_;       // <date>/<name> of the entry at hand
};

// search_db_local_count's answer (0 for a missing file), but -1 when search.ldb could not be
// looked at: an index taken for an empty one would be emptied, or get every recording's
// record again.
int Check::local_count() const
{
#if DVR_BOARD_OLDER
    // A disk that is not mounted has no local index to count.
    if (*search_db_local_path(disk_index_ + 1) == '\0')
        return 0;
#endif
    struct stat st {};
    if (::fstatat(tree_.fd(), "search.ldb", &st, 0) != 0) {
        if (errno == ENOENT)
            return 0;
        debug_log_write("BOOT CHECK cannot look at %s: %s\n", path("search.ldb").c_str(), std::strerror(errno));
        return -1;
    }
    return st.st_size < SEARCH_DB_RECORD_SIZE ? 0 : static_cast<int>(st.st_size / SEARCH_DB_RECORD_SIZE);
}

IndexList Check::read_index(int count) const
{
    return IndexList(search_db_sorted_names(count, disk_.c_str()), count);
}

void Check::backup_copy() const
{
#if DVR_BOARD_NEWER
    search_db_backup_copy(disk_.c_str());
#else
    search_db_backup_copy(disk_index_);
#endif
}

// ---- Phase 1: scan and tidy ------------------------------------------------------------------

bool Check::pair_found(const std::string& date, const std::string& name)
{
    pending_.clear();
    const std::size_t length = date.size() + 1 + name.size();
    // An entry holds 41 characters and its terminator, as does a record's name; the
    // recorder's names are shorter. One no entry can hold is neither listed nor deleted.
    if (length >= list_entry || !platform::is_recording_name(name)) {
        debug_log_write("BOOT CHECK name not listed: %s\n", path(date + "/" + name).c_str());
        return true;
    }
    if (!list_) {
        // The list is ours alone: whatever lies under its name (a link, a fifo) goes, and the
        // list is made afresh without following anything.
        (void)tree_.unlink("ps_list.tmp");
        list_ = platform::open_regular_at(tree_.fd(), "ps_list.tmp", O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0644);
        if (!list_) {
            std::perror("h_new_local_db_rebuild, fopen error");
            return false;
        }
    }
    const std::size_t at = entries_.size();
    entries_.resize(at + list_entry, '\0');
    char* entry = entries_.data() + at;
    std::memcpy(entry, date.data(), date.size());
    entry[date.size()] = '/';
    std::memcpy(entry + date.size() + 1, name.data(), name.size());
    return true;
}

bool Check::scan_date_directory(const std::string& date, int& pairs)
{
    platform::Result<Names> listed = sorted_names(tree_, date);
    // A directory that went meanwhile holds nothing; one that cannot be read may hold
    // recordings whose records must not be dropped as vanished.
    if (!listed && listed.error().error != ENOENT) {
        debug_log_write("BOOT CHECK cannot list %s: %s\n", path(date).c_str(), listed.error().message().c_str());
        return false;
    }
    const Names names = listed ? std::move(*listed) : Names {};
    last_count_ = static_cast<int>(names.size()) + dot_entries;
    // A day's directory holds hundreds of names: only the ones that go or wait are written
    // out whole, into strings that keep their room from one name to the next.
    const auto relative = [&](const std::string& name) -> const std::string& {
        relative_.assign(date).append(1, '/').append(name);
        return relative_;
    };
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        if (name.size() <= 3)
            continue;
        const int index = static_cast<int>(i) + dot_entries;
        if (ends_with(name, ".idx")) {
            if (!pending_.empty()) {
                (void)tree_.unlink(pending_);
                --idx_files_;
                stamped("Del check idx [%d] <%s>\n", index, path(pending_).c_str());
            }
            ++idx_files_;
            pending_.assign(relative(name));
            pending_stem_.assign(name, 0, name.size() - 4);
            last_stem_.assign(pending_stem_);
        } else if (ends_with(name, ".ps") || ends_with(name, ".lt")) {
            if (!pending_.empty() && name.find(pending_stem_) != std::string::npos) {
                if (!pair_found(date, name))
                    return false;
                ++pairs;
            } else {
                (void)tree_.unlink(relative(name));
                stamped("Del check PS [%d] %s, FIND PS(%s)\n", index, path(relative_).c_str(), last_stem_.c_str());
            }
        } else if (removable(name)) {
            std::printf("Garbage File Delete -> %s\n", path(relative(name)).c_str());
            std::fflush(stdout);
            (void)tree_.unlink(relative_);
        }
    }
    return true;
}

bool Check::write_list()
{
    if (list_) {
        const platform::Transfer t = platform::write_all(list_.get(), entries_.data(), entries_.size());
        const int closed = ::close(list_.release());
        if (!t.whole || closed != 0) {
            errno = t.error != 0 ? t.error : errno;
            std::perror("h_new_local_db_rebuild, fopen error");
            return false;
        }
    }
    for (std::size_t at = 0; at < entries_.size(); at += list_entry)
        scan_.push_back(entries_.data() + at);
    return true;
}

bool Check::scan()
{
    if (!tree_) {
        debug_log_write("BOOT CHECK cannot list %s: %s\n", disk_.c_str(), std::strerror(errno));
        return false;
    }
    const platform::Result<Names> names = sorted_names(tree_);
    if (!names) {
        debug_log_write("BOOT CHECK cannot list %s: %s\n", disk_.c_str(), names.error().message().c_str());
        return false;
    }
    for (const std::string& name : *names) {
        struct stat st {};
        bool looked = false;
        if (platform::is_date_directory(name)) {
            looked = ::fstatat(tree_.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            // A date directory that could not be looked at may hold recordings whose records
            // must not go as vanished.
            if (!looked && errno != ENOENT) {
                debug_log_write("BOOT CHECK cannot look at %s: %s\n", path(name).c_str(), std::strerror(errno));
                return false;
            }
        }
        if (looked && S_ISDIR(st.st_mode)) {
            std::printf("**** Find %s = %s\n", disk_.c_str(), name.c_str());
            std::fflush(stdout);
            int pairs = 0;
            if (!scan_date_directory(name, pairs))
                return false;
#if DVR_BOARD_NEWER
            if (pairs == 0) {
                debug_log_write("BOOT CHECK REMOVE DIR = %s\n", path(name).c_str());
                (void)tree_.unlink(name, AT_REMOVEDIR);
            }
#endif
        } else if (removable(name)) {
            std::printf("Garbage File Delete -> %s\n", path(name).c_str());
            std::fflush(stdout);
            (void)tree_.unlink(name);
        }
    }
    if (!pending_.empty()) {
        (void)tree_.unlink(pending_);
        --idx_files_;
        stamped("Del Last check idx [%d] <%s>\n", last_count_, path(pending_).c_str());
        pending_.clear();
    }
    stamped("Ps=%d, Idx=%d\n", static_cast<int>(entries_.size() / list_entry), idx_files_);
    return write_list();
}

// ---- Phases 2 to 6 ---------------------------------------------------------------------------

#if DVR_BOARD_NEWER
void Check::drop_damaged()
{
    int damage = 0;
    timekeeping::LocalDays days;
    const platform::Result<void> rewritten = rewrite_index(
        IndexFile(disk_, "search.ldb", "search.tdb"),
        [&](const search_db_record& r, platform::FileReplacement& out) {
            if (record_is_valid(r, days))
                return out.write(&r, sizeof r);
            ++damage;
            return true;
        },
        {}, [&] { return damage > 0; });
    if (!rewritten) {
        const platform::SysError& e = rewritten.error();
        if (std::strcmp(e.call, "open") == 0 || std::strcmp(e.call, "openat") == 0)
            debug_log_write("Error open db %s(%d), %s(%d)\n", path("search.ldb").c_str(), 0, path("search.tdb").c_str(), 0);
        else
            debug_log_write("%s not replaced: %s\n", path("search.ldb").c_str(), e.message().c_str());
        return;
    }
    debug_log_write("DB damage cnt = %d\n", damage);
}
#endif

bool Check::replace_with_empty()
{
    IndexFilesLock held(disk_);
    platform::FileReplacement out(tree_.fd(), "search.ldb", 0644, "search.tdb");
    if (const platform::Result<void> made = commit(out, path("search.ldb")); !made) {
        debug_log_write("%s not replaced: %s\n", path("search.ldb").c_str(), made.error().message().c_str());
        return false;
    }
    return true;
}

bool Check::same_lists(const IndexList& index) const
{
    for (int i = 0; i < scanned(); ++i)
        if (compare_names(scan_[static_cast<std::size_t>(i)], index[i]) != 0)
            return false;
    return true;
}

void Check::drop_vanished(const IndexList& index)
{
    const std::vector<char*> gone = missing_from(index.names(), index.size(), scan_.data(), scanned());
    const int n = static_cast<int>(gone.size());
    debug_log_write("diff cnt = %d\n", n);
    if (n > 0) {
        // Only names the index held at the first check go: a record the recorder appended
        // since is copied.
        const platform::Result<void> rewritten = rewrite_index(
            IndexFile(disk_, "search.ldb", "search.tdb"),
            [&](const search_db_record& r, platform::FileReplacement& out) {
                char name[SEARCH_DB_NAME_SLOT] = {};
                const std::string_view field = record_name(r);
                std::memcpy(name, field.data(), field.size());
                if (search_db_sorted_has_name(n, name, gone.data()) == 0)
                    return out.write(&r, sizeof r);
                debug_log_write("DB delete file name = %s\n", name);
                return true;
            },
            [](platform::FileReplacement&) {
                std::printf("end of file\n");
                std::fflush(stdout);
                return true;
            });
        if (!rewritten)
            debug_log_write("%s not replaced: %s\n", path("search.ldb").c_str(), rewritten.error().message().c_str());
    }
    stamped("second check, ps cnt= %d, ldb cnt=%d, delete cnt=%d\n", scanned(), local_count(), n);
}

bool Check::add_new()
{
    // From the reading of the index list to the rename: a record appended meanwhile is in
    // the list (not added twice) and in the copy (not lost).
    IndexFilesLock held(disk_);
    const int count = local_count();
    if (count < 0)
        return false;
    IndexList index;
    if (count > 0) {
        index = read_index(count);
        if (!index.names())
            return false;
    }
    const std::vector<char*> added = missing_from(scan_.data(), scanned(), index.names(), index.size());
    const std::size_t n = added.size();
    const bool adding = max_add_ == 0 ? n > 0 : n < static_cast<std::size_t>(max_add_);
    if (!adding || n == 0)
        return true;
    // The new records are built as the merge reaches them, in name order, the new one first
    // on equal names.
    std::size_t k = 0;
    RecordRun run(disk_);
    const auto add = [&](platform::FileReplacement& out, const char* before) {
        for (; k < n && (before == nullptr || compare_names(added[k], before) <= 0); ++k) {
            // A recording not opened for want of descriptors would get a record of size 0.
            search_db_record made {};
            if (run.make_record(made, added[k]) == Added::failed || !out.write(&made, sizeof made))
                return false;
        }
        return true;
    };
    const platform::Result<void> rewritten = rewrite_index(
        IndexFile(disk_, "search.ldb", "search.sdb"),
        [&](const search_db_record& r, platform::FileReplacement& out) {
            char name[SEARCH_DB_NAME_SLOT] = {};
            const std::string_view field = record_name(r);
            std::memcpy(name, field.data(), field.size());
            return add(out, name) && out.write(&r, sizeof r);
        },
        [&](platform::FileReplacement& out) { return add(out, nullptr); });
    if (!rewritten) {
        const platform::SysError& e = rewritten.error();
        if (std::strcmp(e.call, "open") == 0 || std::strcmp(e.call, "openat") == 0) {
            std::printf("fd check %d %d %d\n", 0, 1, 0);
            std::fflush(stdout);
        } else {
            debug_log_write("%s not replaced: %s\n", path("search.ldb").c_str(), e.message().c_str());
        }
    }
    return true;
}

int Check::run()
{
    if (!scan())
        return 1;
    const int found = scanned();
    int count = 0;
    IndexList index;
    {
        // From the damage check's reading to the first check's: the index emptied when no
        // recording is left is the one read.
        IndexFilesLock held(disk_);
#if DVR_BOARD_NEWER
        drop_damaged();
#endif
        count = local_count();
        if (count < 0)
            return 1;
        if (count == 0 && found == 0) {
            stamped("first check OK(ALL ZERO)\n");
            return 0;
        }
#if DVR_BOARD_NEWER
        if (found == 0) {
            stamped("local db clear\n");
            return replace_with_empty() ? 0 : 1;
        }
#endif
        if (count == 0) {
            if (!replace_with_empty())
                return 1;
        } else {
            // Records whose names cannot be read: nothing is known of the index, it stays.
            index = read_index(count);
            if (!index.names())
                return 1;
        }
    }
    stamped("first check, ps cnt= %d, ldb cnt=%d\n", found, count);
    if (found == count) {
        if (same_lists(index)) {
            stamped("first check OK\n");
            backup_copy();
            return 0;
        }
        stamped("first same check ERROR\n");
    } else {
        stamped("first check ERROR\n");
    }
    drop_vanished(index);
    index = IndexList();
    if (!add_new())
        return 1;
    count = local_count();
    stamped("second check, ps cnt= %d, ldb cnt=%d\n", found, count);
    if (found == count) {
        stamped("second check OK\n");
        backup_copy();
        return 0;
    }
    stamped("second check ERROR\n");
    return 1;
}

// ---- The fallback to backup.ldb --------------------------------------------------------------

// Where the failed index waits while its backup is checked: a name of its own, which the
// second check keeps and reuses nothing of.
constexpr const char* failed_index = "failed.ldb";

int check_disk(const std::string& disk, int disk_index, int max_add, std::string_view also_kept = {})
{
    return Check(disk, disk_index, max_add, also_kept).run();
}

// Copies backup.ldb over search.ldb (replaced whole); false, search.ldb as it was, on failure.
bool restore_backup(const platform::DiskTree& tree, const std::string& disk)
{
    const UniqueFd from = tree.open_file("backup.ldb", O_RDONLY);
    platform::FileReplacement out(tree.fd(), "search.ldb", 0644, "search.tdb");
    if (from && copy_whole(from.get(), out, disk + "/search.ldb"))
        return true;
    debug_log_write("%s/backup.ldb not copied to search.ldb\n", disk.c_str());
    return false;
}

// The check of one disk, with the fallback to its backup.ldb: true when its index matches it.
bool check_with_fallback(const std::string& disk, int disk_index)
{
    if (check_disk(disk, disk_index, 5000) == 0)
        return true;
    const std::string backup = disk + "/backup.ldb";
    if (db_file_size(backup.c_str()) == 0)
        return false;
    const platform::DiskTree tree(disk.c_str());
    if (!tree)
        return false;
    // Held to the end of the second check, so that no record the recorder appends falls
    // between the failed index and the backup.
    IndexFilesLock held(disk);
    (void)tree.unlink(failed_index);
    bool had_index = true;
    // Linked, so that search.ldb is there until the backup is renamed over it; renamed where
    // the disk's file system takes no links.
    const bool linked = ::linkat(tree.fd(), "search.ldb", tree.fd(), failed_index, 0) == 0;
    if (!linked) {
        if (errno == ENOENT)
            had_index = false;
        else if (tree.rename("search.ldb", failed_index) != 0) {
            debug_log_write("%s/search.ldb not set aside: %s\n", disk.c_str(), std::strerror(errno));
            return false;
        }
    }
    if (!restore_backup(tree, disk)) {
        // search.ldb is still the failed index where it was linked aside.
        const int back = linked ? tree.unlink(failed_index) : had_index ? tree.rename(failed_index, "search.ldb") : 0;
        if (back != 0)
            debug_log_write("%s/%s not renamed back: %s\n", disk.c_str(), failed_index, std::strerror(errno));
        return false;
    }
    debug_log_write("%s, LOCAL DB ERROR, BACKUP DB CHECK\n", disk.c_str());
    const bool passed = check_disk(disk, disk_index, 5000, failed_index) == 0;
    if (!passed) {
        // The index of before comes back over the checked backup; backup.ldb stays.
        const int back = had_index ? tree.rename(failed_index, "search.ldb") : tree.unlink("search.ldb");
        if (back != 0)
            debug_log_write("%s/search.ldb not restored: %s\n", disk.c_str(), std::strerror(errno));
    } else if (had_index) {
        (void)tree.rename(failed_index, "search.tdb");
    }
    (void)::fsync(tree.fd());
    return passed;
}

#if DVR_BOARD_NEWER
bool two_channel()
{
    return machine_info_pointer && rec::get(mi::view(*machine_info_pointer), mi::video_channels) == 2;
}
#endif

}  // namespace
}  // namespace dvr::index

using namespace dvr;
using namespace dvr::index;

extern "C" {

#if DVR_BOARD_NEWER
int h_new_local_db_rebuild(const char* disk, int max_add)
{
    if (!disk)
        return 1;
    return check_disk(disk, -1, max_add);
}

uint32_t search_db_check_backup_ldb(void)
{
    std::uint32_t bad = 0;
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i) {
        const char* dir = backup_usb_mount_dir(i);
        if (disk_is_mount_point(dir) && !check_with_fallback(dir, i))
            bad |= 1u << i;
    }
    return bad;
}
#else
int h_new_local_db_rebuild(int disk_index, int max_add)
{
    if (disk_index < 0 || disk_index >= static_cast<int>(platform::recording_disks.size()))
        return 1;
    return check_disk(platform::recording_disks[static_cast<std::size_t>(disk_index)].directory, disk_index, max_add);
}
#endif

uint32_t search_db_check(void)
{
    debug_log_write("DB CHECK START\n");
    std::uint32_t bad = 0;
    bool mounted = false;
    for (std::size_t i = 0; i < platform::recording_disks.size(); ++i) {
        const char* dir = platform::recording_disks[i].directory;
        if (!disk_is_mount_point(dir))
            continue;
        if (!mounted) {
#if DVR_BOARD_NEWER
            search_db_keep_reserve(dir);
#else
            search_db_keep_reserve(static_cast<int>(i));
#endif
        }
        mounted = true;
        if (!check_with_fallback(dir, static_cast<int>(i)))
            bad |= 1u << i;
    }
#if DVR_BOARD_NEWER
    if (two_channel()) {
        (void)search_db_check_backup_ldb();
        master_db_rebuild();
    } else
#endif
        if (mounted) {
        master_db_rebuild();
    }
    debug_log_write("DB CHECK END\n");
    return bad;
}

int db_rebuild_run(void)
{
    debug_log_write("DB REBUILD START\n");
    bool mounted = false;
    for (std::size_t i = 0; i < platform::recording_disks.size(); ++i) {
        const char* dir = platform::recording_disks[i].directory;
        if (!disk_is_mount_point(dir))
            continue;
        mounted = true;
#if DVR_BOARD_NEWER
        (void)h_new_local_db_rebuild(dir, 0);
#else
        (void)h_new_local_db_rebuild(static_cast<int>(i), 0);
#endif
    }
    if (mounted)
        master_db_rebuild();
    debug_log_write("DB REBUILD END\n");
    return 0;
}

void db_rebuild_(uint32_t mask)
{
    debug_log_write("** fun = %s start **\n", "db_rebuild_");
    system_log_insert(10, nullptr, 0, "DB REBUILD");
    const auto selected = [mask](std::size_t i) {
        return (mask & (1u << i)) != 0 && disk_is_mount_point(platform::recording_disks[i].directory);
    };
    for (std::size_t i = 0; i < platform::recording_disks.size(); ++i) {
        if (!selected(i))
            continue;
        const char* dir = platform::recording_disks[i].directory;
#if DVR_BOARD_NEWER
        // The boot check's records are the ones the master takes; flat records it would
        // refuse, leaving nothing to find until the next check.
        (void)h_new_local_db_rebuild(dir, 0);
#else
        (void)rebuild_local_db(dir);
#endif
    }
    for (std::size_t i = 0; i < platform::recording_disks.size(); ++i) {
        const char* dir = platform::recording_disks[i].directory;
        if (selected(i) && (disk_free_kbytes(dir) >> 10) <= 1299)
            (void)search_db_reclaim_space(dir, 1300);
    }
    master_db_rebuild();
    debug_log_write("** fun = %s end **\n", "db_rebuild_");
}

}  // extern "C"
