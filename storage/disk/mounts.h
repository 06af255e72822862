/* Lookups in the kernel's table of mounted file systems, /proc/mounts, read afresh on every
 * call. Each prints "Error open /proc/mounts" when the table cannot be read. */
#ifndef DVR_STORAGE_DISK_MOUNTS_H
#define DVR_STORAGE_DISK_MOUNTS_H

#include "board_build.h"
#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Room of the directory that disk_mount_dir_of_device copies out. */
#define DISK_MOUNT_DIR_SIZE 64

/* 1 and the directory where device is mounted (its first line in the table) copied into
 * dir, which holds DISK_MOUNT_DIR_SIZE bytes; 0 when it is not mounted, when the table
 * cannot be read, or when the directory is longer than 63 characters (dir then stays). */
int disk_mount_dir_of_device(const char *device, char *dir);

#if DVR_BOARD_NEWER
/* The file system under a path, by its first directory ("/usba" of "/usba/x.ps", at most
 * 127 characters of the path): 1 vfat, 2 ext3, 3 xfs, 0 another, none mounted there, or a
 * path without a second "/". Prints "find dir=%s" and "check file system = <%s>". */
int disk_fs_type_of_path(const char *path);
#endif

/* 1 when text occurs in the first 4096 bytes of the table, else 0. */
int disk_mounts_contain(const char *text);

#ifdef __cplusplus
}
#endif

#endif
