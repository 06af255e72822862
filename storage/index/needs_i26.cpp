// Stand-ins for the index paths and lock until their own implementation is merged: the
// master on the first mounted disk that is not excluded, the lock on semaphore 0x507.
#include "storage/index/needs_i26.hpp"

#include "platform/mount_point.h"
#include "platform/recording_disks.hpp"
#include "system/ipc.hpp"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"

#include <cstdio>

namespace {
constinit dvr::ipc::ResourceLock index_sem{IPC_KEY_INDEX_DB};
}

extern "C" int file_db_lock(void)
{
    return index_sem.lock();
}

extern "C" int file_db_unlock(void)
{
    return index_sem.unlock();
}

extern "C" const char* search_db_local_path(int index)
{
    static const char* const paths[] = {"/hdda/search.ldb", "/hddb/search.ldb", "/hddc/search.ldb",
                                        "/hddd/search.ldb", "/hdde/search.ldb"};
    if (index < 1 || index > 5 || disk_is_mount_point(dvr::platform::recording_disks[index - 1].directory) != 1)
        return "";
    return paths[index - 1];
}

extern "C" const char* search_db_master_path(void)
{
    static char path[24];
    path[0] = '\0';
    for (int i = 0; i < 5; ++i) {
        const char* dir = dvr::platform::recording_disks[i].directory;
        if (disk_is_mount_point(dir) != 1)
            continue;
        if (machine_info_pointer != nullptr &&
            rec_get_u32(machine_info_pointer->bytes + MACHINE_INFO_OFF_disk_exclusion + 4 * i) == 1)
            continue;
        std::snprintf(path, sizeof path, "%s/search.ndb", dir);
        break;
    }
    return path;
}
