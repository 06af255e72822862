/* The file times of files the recorder puts on removable media (the PC player, exports):
 * FAT keeps local time, so a computer shows the recorder's local time only when the file is
 * stamped with it. */
#ifndef DVR_STORAGE_BACKUP_FILE_TIME_H
#define DVR_STORAGE_BACKUP_FILE_TIME_H

#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets the access and modification times of the regular file at path to the current time
 * plus the standard offset of the configuration's zone (system_global offset 7407), plus an
 * hour while daylight saving is in force by the configuration (time_is_dst). Nothing for an
 * empty path, a missing file, anything but a regular file (a link is neither followed nor
 * stamped itself) and, in the newer build, a file on an ext3 or xfs file system. Without an
 * attached configuration the zone is 0 and there is no daylight saving. */
void stamp_file_time(const char *path);

#ifdef __cplusplus
}
#endif

#endif
