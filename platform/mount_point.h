/* Whether a disk is mounted: the check that system/ (the mounted-disk mask, the debug log)
 * and storage/ both start from, so it lies below both. Part of the library's C interface. */
#ifndef DVR_PLATFORM_MOUNT_POINT_H
#define DVR_PLATFORM_MOUNT_POINT_H

#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when a file system other than the root's is mounted on path, else 0 (also when path
 * cannot be examined). Decided by the file system's size, as the recorder's disks always
 * differ from its root file system in it. */
int disk_is_mount_point(const char *path);

#ifdef __cplusplus
}
#endif

#endif
