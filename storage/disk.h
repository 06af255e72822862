/* Disks: what they are, what the kernel lists, how much room they have. The mount-point
 * check is the platform's, shared with system/ (platform/mount_point.h). */
#ifndef DVR_STORAGE_DISK_H
#define DVR_STORAGE_DISK_H

#include "platform/mount_point.h"
#include "storage/disk/enumerate.h"
#include "storage/disk/identify.h"
#include "storage/disk/mounts.h"
#include "storage/disk/space.h"

#endif
