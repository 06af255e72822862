/* Room on the mounted disks, and which disk records: the four space figures of a mounted
 * file system, the first recording disk (/hdda to /hdde, skipping the ports the board
 * description excludes) and whether a disk still has room to record. Nothing takes a lock.
 *
 * Figures are KiB of 64 bits, the file system's blocks times its block size; MB are KiB
 * shifted right by 10. A directory that is not a mount point has no room: 0. */
#ifndef DVR_STORAGE_DISK_SPACE_H
#define DVR_STORAGE_DISK_SPACE_H

#include "board_build.h"
#include "platform/mount_point.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* All blocks. */
uint64_t disk_total_kbytes(const char *dir);
/* Blocks available to ordinary users. */
uint64_t disk_free_kbytes(const char *dir);
/* Blocks in use: all but the free ones. */
uint64_t disk_used_kbytes(const char *dir);
/* Free blocks kept for the superuser. */
uint64_t disk_reserved_kbytes(const char *dir);

/* The first port (0 to 4) whose disk-table entry names a device; 5 when none does (or no
 * configuration is attached). */
int disk_first_hdd_port(void);
/* "/hdda" to "/hdde": the first recording disk that is mounted and not excluded by the
 * board description's exclusion words; "" when there is none. */
const char *disk_first_hdd_dir(void);
/* 1 when disk_first_hdd_dir names a disk within five asks, else 0. */
int disk_wait_first_hdd(void);
#if DVR_BOARD_NEWER
/* 1 when there is a first recording disk; on two-channel boards whose disks are arranged
 * for the USB backup disks (configuration byte 861 is 2) also when /usba or /usbb is a
 * usable backup slot. Else 0. */
int disk_recording_target_ready(void);
#endif

/* The free MB a disk must have to record: 2200. */
int disk_min_free_mbytes(void);
/* 1 when the mounted disk at dir has room to record: at least 2200 MB available, or, for
 * the first recording disk while it keeps a backup partition, the backup rule below. 0
 * when it is not mounted or lacks room. */
int disk_is_recordable(const char *dir);
/* The backup rule of the first disk, which keeps the backup image: prints "First Hdd
 * Backup-Partition Creat..... used(used-backup) = %d(M), max = %d(M), backup = %d(M)" and
 * answers 1 while the MB used beside the image stay below total - 12440 - reserved, else 0. */
int disk_backup_partition_room(const char *dir);

#ifdef __cplusplus
}
#endif

#endif
