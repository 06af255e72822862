// The index databases' files: sizes and counts, paths, and the lock that guards them.
#include "storage/index/search_db.h"

#include "storage/index/db_lock.hpp"
#include "storage/index/db_paths.hpp"

#include "platform/mount_point.h"
#include "platform/recording_disks.hpp"
#include "storage/disk/space.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"

#if DVR_BOARD_NEWER
#include "storage/log/paths.hpp"
#endif

#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace dvr::index {

constinit ipc::ResourceLock db_lock {IPC_KEY_INDEX_DB};

}  // namespace dvr::index

namespace {

constexpr const char* local_paths[] = {
    "/hdda/search.ldb", "/hddb/search.ldb", "/hddc/search.ldb", "/hddd/search.ldb", "/hdde/search.ldb",
};

std::int64_t file_size(const char* path)
{
    struct stat st {};
    if (!path || ::stat(path, &st) != 0)
        return -1;
    return st.st_size;
}

int record_count(const char* path)
{
    const std::int64_t size = file_size(path);
    return size < SEARCH_DB_RECORD_SIZE ? 0 : static_cast<int>(size / SEARCH_DB_RECORD_SIZE);
}

}  // namespace

namespace dvr::index {

std::string master_path()
{
#if DVR_BOARD_NEWER
    if (machine_info_pointer && rec::get(mi::view(*machine_info_pointer), mi::video_channels) == 2) {
        // The same choice as the logs' directory of two-channel boards: the first recording
        // disk, else a USB backup disk, whose master is the backup disks' own.
        const std::string dir = logdb::two_channel_dir();
        if (dir.empty())
            return {};
        return dir + (dir == "/hdda" ? "/search.ndb" : "/A_search.ndb");
    }
#endif
    const std::string dir = disk_first_hdd_dir();
    return dir.empty() ? std::string() : dir + "/search.ndb";
}

}  // namespace dvr::index

extern "C" {

int file_db_lock(void)
{
    return dvr::index::db_lock.lock();
}

int file_db_unlock(void)
{
    return dvr::index::db_lock.unlock();
}

uint32_t db_file_size(const char* path)
{
    const std::int64_t size = file_size(path);
    // The stored field is 32 bits wide: its low part.
    return size < 0 ? 0 : static_cast<std::uint32_t>(static_cast<std::uint64_t>(size));
}

#if DVR_BOARD_NEWER
int search_db_local_count(const char* dir)
{
    if (!dir)
        return 0;
    char path[64];
    if (std::snprintf(path, sizeof path, "%s/search.ldb", dir) >= static_cast<int>(sizeof path))
        return 0;
    return record_count(path);
}
#else
int search_db_local_count(int disk_index)
{
    return record_count(search_db_local_path(disk_index));
}
#endif

int search_db_master_count(void)
{
    return record_count(dvr::index::master_path().c_str());
}

const char* search_db_local_path(int disk_index)
{
    if (disk_index < 1 || disk_index > static_cast<int>(std::size(local_paths)))
        return "";
    const auto port = static_cast<std::size_t>(disk_index - 1);
    return disk_is_mount_point(dvr::platform::recording_disks[port].directory) ? local_paths[port] : "";
}

const char* search_db_master_path(void)
{
    // A buffer of the calling thread: threads that ask at once never see each other's
    // answer, or one half written.
    thread_local char path[24];
    std::snprintf(path, sizeof path, "%s", dvr::index::master_path().c_str());
    return path;
}

}  // extern "C"
