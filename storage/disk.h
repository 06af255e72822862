/* Disks and mounted file systems. The mount-point check is the platform's, shared with
 * system/ (platform/mount_point.h). */
#ifndef DVR_STORAGE_DISK_H
#define DVR_STORAGE_DISK_H

#include "platform/mount_point.h"

#endif
