// The slot operations beside the mount pass: marking a slot bad, unmounting slot directories,
// and saving the live configuration.
#include "storage/backup/manager.h"

#include "board_build.h"
#include "platform/mount_point.h"
#include "platform/process.hpp"
#include "storage/backup/slots.h"
#include "system/shared_segment.h"

#include <sys/mount.h>

#include <cstdio>
#include <cstring>
#include <memory>

extern "C" {

void backup_mark_slot_error(const char* dir)
{
    if (!dir || !system_global_pointer)
        return;
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i)
        if (std::strcmp(dir, backup_usb_mount_dir(i)) == 0)
            system_global_pointer->bytes[SYSTEM_GLOBAL_OFF_backup_hdd_slot + static_cast<std::size_t>(i) * SYSTEM_GLOBAL_LEN_backup_hdd_slot +
                                         SYSTEM_GLOBAL_OFF_backup_slot_status] = BACKUP_STATUS_ERROR;
}

int backup_usb_umount(int i)
{
    const char* dir = backup_usb_mount_dir(i);
    if (!dir)
        return -1;
    return disk_is_mount_point(dir) ? ::umount(dir) : 0;
}

int system_global_save_live(void)
{
    if (!system_global_pointer)
        return 0;
    const auto copy = std::make_unique<system_global>(*system_global_pointer);
    return system_global_save(copy.get());
}

#if DVR_BOARD_OLDER
void backup_usb_umount_all(void)
{
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i) {
        const char* dir = backup_usb_mount_dir(i);
        if (disk_is_mount_point(dir) == 0)
            continue;
        std::printf("umount usb-hdd device = %s\n", dir);
        (void)::umount(dir);
        dvr::platform::sleep_monotonic(10e-6);
    }
}
#endif

}  // extern "C"
