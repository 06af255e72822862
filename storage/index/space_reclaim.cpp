// Removing recordings through a disk's local index, the disk-root keep list, and the merge of
// the local indexes into the master.
#include "storage/index/space_reclaim.h"

#include "storage/index/db_lock.hpp"
#include "storage/index/db_paths.hpp"
#include "storage/index/index_files_lock.hpp"
#include "storage/index/record_names.hpp"
#include "storage/index/record_stream.hpp"
#include "storage/index/search_db.h"

#include "board_build.h"
#include "platform/disk_tree.hpp"
#include "platform/mount_point.h"
#include "platform/recording_disks.hpp"
#include "platform/replace_file.hpp"
#include "storage/backup/index_files.h"
#include "storage/disk/space.h"
#include "storage/log/log_db.h"
#include "system/debug_log.h"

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

// The KiB a file gives back when it goes: its blocks, unless another link keeps them.
std::uint64_t freed_kib(const platform::DiskTree& tree, const std::string& relative)
{
    const auto entry = tree.parent(relative);
    struct stat st {};
    if (!entry || ::fstatat(entry->dir.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return 0;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return 0;
    return static_cast<std::uint64_t>(st.st_blocks) / 2;
}

// The records of a refused name go; nothing is deleted by them.
void refused(const std::string& disk, std::string_view name)
{
    debug_log_write("refused record name %s/%.*s\n", disk.c_str(), static_cast<int>(name.size()), name.data());
}

// One rewrite of <disk>/search.ldb through search.tdb, as reclaim and delete-after make it,
// under the index lock (and a backup slot's) from the first read to the rename.
struct LocalRewrite {
    std::string disk;
    std::string ldb;
    std::string tdb;
    IndexFilesLock held;
    UniqueFd in;
    std::optional<platform::FileReplacement> out;
    std::optional<platform::DiskTree> tree;
    std::optional<RecordStream> records;

    explicit LocalRewrite(const char* dir)
        : disk(dir), ldb(disk + "/search.ldb"), tdb(disk + "/search.tdb"), held(disk)
    {
    }

    // Opens both files with the lines of a failure: false when the rewrite cannot start. A
    // directory that is no recording or backup disk holds no recording its names could
    // reach: its records are not dropped as refused, it is left alone.
    bool open()
    {
        if (!is_record_disk(disk)) {
            debug_log_write("not a recording disk: %s\n", disk.c_str());
            return false;
        }
        in = open_local_index(ldb);
        if (!in)
            return false;
        tree.emplace(disk.c_str());
        if (!*tree) {
            debug_log_write("Error open %s\n", disk.c_str());
            return false;
        }
        out.emplace(ldb, 0644, "search.tdb");
        if (!*out) {
            debug_log_write("Error open %s\n", tdb.c_str());
            return false;
        }
        records.emplace(in.get());
        return true;
    }

    // The files a record names on this disk; none, with its line, for a refused name.
    std::optional<RecordFiles> files_of(const search_db_record& r) const
    {
        const std::string_view name = record_name(r);
        auto files = RecordFiles::accept(disk, name);
        if (!files)
            refused(disk, name);
        return files;
    }

    // After the last record: the replacement made, or 0 on a read error or a failed one.
    bool finish()
    {
        if (records->error() != 0) {
            debug_log_write("Error read %s\n", ldb.c_str());
            return false;
        }
        return out->commit();
    }
};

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
    // Held to the rename: a record the recorder appends meanwhile waits for the new file.
    LocalRewrite rewrite(disk);
    if (!rewrite.open())
        return 0;
    const platform::DiskTree& tree = *rewrite.tree;
    bool enough = false;
    while (const search_db_record* r = rewrite.records->next()) {
        if (enough) {
            if (!rewrite.out->write(r, sizeof *r))
                return 0;
            continue;
        }
        if (const auto files = rewrite.files_of(*r)) {
            // The file system may show the freed blocks a little after the unlink (xfs about
            // 0.1 s): counted from the files themselves, a reclaim deletes no recording more
            // than it needs.
            std::uint64_t freed = freed_kib(tree, files->recording());
            tree.unlink(files->recording());
            freed += freed_kib(tree, files->index());
            tree.unlink(files->index());
            free_kib = std::max(disk_free_kbytes(disk), free_kib + freed);
            std::printf("Del file = %s\n Need Mbyte = %d, Free Mbyte = %u\n", files->index_path().c_str(), need_mb,
                        static_cast<unsigned>(free_kib >> 10));
            std::fflush(stdout);
        }
        if (need_mb < 0 || (free_kib >> 10) > static_cast<std::uint64_t>(need_mb))
            enough = true;
    }
    return rewrite.finish() ? 1 : 0;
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
    // The .ps files left in each date directory, counted once when the first of its
    // recordings goes; -1: the directory could not be listed (it is never removed then).
    std::unordered_map<std::string, long> left;
    const auto count_ps = [&](const std::string& date) -> long {
        const auto found = left.find(date);
        if (found != left.end())
            return found->second;
        long n = -1;
        UniqueFd dir = tree.open_directory(date);
        if (dir) {
            if (DIR* d = ::fdopendir(dir.get())) {
                dir.release();
                n = 0;
                while (const dirent* e = ::readdir(d))
                    if (ends_with(e->d_name, ".ps"))
                        ++n;
                ::closedir(d);
            }
        }
        left.emplace(date, n);
        return n;
    };
    int count = 0;
    while (const search_db_record* r = rewrite.records->next()) {
        const std::int32_t end = static_cast<std::int32_t>(rec_get_u32(r->bytes + SEARCH_DB_RECORD_OFF_end));
        if (static_cast<std::int64_t>(end) < static_cast<std::int64_t>(t)) {
            if (!rewrite.out->write(r, sizeof *r))
                return 0;
        } else {
            if (const auto files = rewrite.files_of(*r)) {
                ++count;
                const std::string& recording = files->recording();
                const std::size_t slash = recording.find('/');
                const std::string date = slash == std::string::npos ? std::string() : recording.substr(0, slash);
#if DVR_BOARD_NEWER
                if (!date.empty())
                    count_ps(date);
#endif
                std::printf("DEL %s\n", files->recording_path().c_str());
                const bool gone = tree.unlink(recording) == 0;
                std::printf("DEL %s\n", files->index_path().c_str());
                tree.unlink(files->index());
#if DVR_BOARD_NEWER
                if (!date.empty()) {
                    long& n = left[date];
                    if (gone && n > 0 && ends_with(recording, ".ps"))
                        --n;
                    if (n == 0) {
                        std::printf("REMOVE DIR = %s/%s\n", rewrite.disk.c_str(), date.c_str());
                        tree.unlink(date, AT_REMOVEDIR);
                    }
                }
#else
                (void)gone;
                (void)count_ps;
#endif
                std::fflush(stdout);
            }
        }
        if (progress != nullptr)
            progress(progress_arg, count + progress_base);
    }
    return rewrite.finish() ? count : 0;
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

struct MergeSource {
    const char* disk;
    UniqueFd fd;
    std::optional<RecordStream> records;
    const search_db_record* current = nullptr;
};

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
    std::array<MergeSource, platform::recording_disks.size()> sources {};
    int total = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const char* disk = platform::recording_disks[i].directory;
        if (!disk_is_mount_point(disk))
            continue;
        const std::string path = std::string(disk) + "/search.ldb";
        MergeSource& s = sources[i];
        s.disk = disk;
        s.fd = platform::open_regular_at(AT_FDCWD, path.c_str(), O_RDONLY);
        if (!s.fd) {
            std::printf("Cannot open %s\n", path.c_str());
            end_process(held);
        }
        struct stat st {};
        if (::fstat(s.fd.get(), &st) == 0)
            total += static_cast<int>(st.st_size / SEARCH_DB_RECORD_SIZE);
        s.records.emplace(s.fd.get());
        s.current = s.records->next();
    }
    std::optional<platform::FileReplacement> out;
    out.emplace(master, 0644);
    if (!*out)
        return 0;
    std::puts("Start merging ...");
    std::fflush(stdout);
    const auto cannot_write = [&] {
        out.reset();   // its temporary goes before the process does
        const std::string text = "Error open DB(" + master + ")";
        system_log_insert(10, nullptr, 0, text.c_str());
        end_process(held);
    };
    int written = 0;
    for (;;) {
        MergeSource* first = nullptr;
        for (MergeSource& s : sources)
            if (s.current != nullptr && (first == nullptr || record_name(*s.current) < record_name(*first->current)))
                first = &s;
        if (first == nullptr)
            break;
        search_db_record r = *first->current;
        char name[SEARCH_DB_RECORD_LEN_name] = {};
        const std::string_view local = record_name(r);
        const int length = std::snprintf(name, sizeof name, "%s/%.*s", first->disk, static_cast<int>(local.size()),
                                         local.data());
        first->current = first->records->next();
        if (length < 0 || length > SEARCH_DB_NAME_MAX) {
            debug_log_write("record name too long for the master: %s/%.*s\n", first->disk,
                            static_cast<int>(local.size()), local.data());
            continue;
        }
        std::memcpy(r.bytes + SEARCH_DB_RECORD_OFF_name, name, sizeof name);
        if (!out->write(&r, sizeof r))
            cannot_write();
        ++written;
        if (progress != nullptr)
            progress(total, written);
    }
    if (!out->commit())
        cannot_write();
    return written;
}
