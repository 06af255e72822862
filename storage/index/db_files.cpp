// The index databases' files: sizes and counts, paths, and the lock that guards them.
#include "storage/index/search_db.h"

#include "storage/index/db_lock.hpp"

#include "platform/mount_point.h"
#include "platform/recording_disks.hpp"
#include "storage/disk/space.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"

#if DVR_BOARD_NEWER
#include "storage/log/log_db.h"
#endif

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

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
    return record_count(search_db_master_path());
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
    static char path[24];
    std::memset(path, 0, sizeof path);
#if DVR_BOARD_NEWER
    if (machine_info_pointer && dvr::rec::get(dvr::mi::view(*machine_info_pointer), dvr::mi::video_channels) == 2) {
        // The same choice as the logs' directory of two-channel boards: the first recording
        // disk, else a USB backup disk, whose master is the backup disks' own.
        const char* dir = log_db_dir();
        if (dir[0] != '\0')
            std::snprintf(path, sizeof path, "%s/%s", dir,
                          std::strcmp(dir, "/hdda") == 0 ? "search.ndb" : "A_search.ndb");
        return path;
    }
#endif
    const char* dir = disk_first_hdd_dir();
    if (dir[0] != '\0')
        std::snprintf(path, sizeof path, "%s/search.ndb", dir);
    return path;
}

}  // extern "C"
