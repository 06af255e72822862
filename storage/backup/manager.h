/* The USB backup-disk manager: the mount pass that keeps the four slots of the configuration
 * (backup_hdd_slot) in step with the disks, the choice of the disk that takes the next backup
 * (the ACTIVE slot), the purge of the oldest backups when every disk is full, and the save of
 * the live configuration.
 *
 * The operations change the shared system_global in place and take none of its lock: callers
 * run the mount pass and the choice in one process at a time. The mount pass writes back only
 * the bytes of the slot region it changed itself, so a change another process makes meanwhile
 * (a mounted-disk bit) stays. A slot's device text comes from the configuration, which a USB
 * configuration image may replace: only "/dev/sd", a letter and an optional "1" is mounted,
 * anything else is a mount error. A slot counts as mounted only when its directory then holds
 * that partition's file system. */
#ifndef DVR_STORAGE_BACKUP_MANAGER_H
#define DVR_STORAGE_BACKUP_MANAGER_H

#include "board_build.h"
#include "system/abi.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The player bundle's player on a backup disk. */
#define BACKUP_PLAYER_NAME "lunvex.exe"

/* 1 when the device name without its "/dev/" prefix occurs in a line of /proc/partitions (a
 * line of at most 98 characters), 0 when it does not or the file cannot be read. */
int backup_dev_present(const char *device);

/* The device of the first line of /proc/mounts whose mount point is dir, in a buffer of the
 * operation's own that its next call overwrites; NULL when there is none. Prints "Error open
 * /proc/mounts" when the table cannot be read. */
const char *backup_mounted_device(const char *dir);

/* Unmounts dir, up to three times with a second's pause after each failure: 1 unmounted, 0
 * after the third failure. */
int backup_umount_retry(const char *dir);

/* One mount pass over the four slots: unmounts disabled and vanished disks, mounts present
 * ones on "/usba".."/usbd", puts the PC player on each newly mounted disk, and marks each
 * slot's status (debug log "DISKM"/"BACKUP_HDD" lines, system log type 8). Newer build: the
 * auto-backup master index is rebuilt when a slot changed. */
void backup_mount_usb_hdd(void);

/* The directory of the slot that takes a backup of `bytes` bytes (it is made ACTIVE in the
 * live configuration), after the purge of the oldest backups in the newer build when no slot
 * has room; NULL when no slot has a device or none can be made to have room. The room needed
 * is bytes / 1024 + 102,400 KiB. */
const char *backup_get_active_dir(uint64_t bytes);

#if DVR_BOARD_NEWER
/* Deletes the oldest backed-up recordings named by the auto-backup master index of
 * backup_active_slot's directory until a slot has need_kbytes KiB free, then rewrites each
 * touched slot's search.ldb and, once all of them are rewritten, that index without them
 * (under the index locks from the first read to the last rename, through search.tdb). A
 * record goes only with its recording (deleted, or not there). A purge cut short or failed
 * is finished by the next, since a recording already gone counts as deleted. The slot that
 * reached the need, else the slot of the last deleted recording; -1 when there is no active
 * slot, no index, nothing was deleted, or an index could not be read or rewritten. Only names of the form
 * "/usbX/YYYYMMDD/NAME.ps" of slots a to d are deleted, beneath their disk; at most 1,000 in
 * one call. */
int backup_purge_oldest(uint64_t need_kbytes);

/* At start-up: the slot named by the last record of the auto-backup master index becomes
 * ACTIVE ("INIT USB-HDD ACTIVE INDEX = %d" on standard output). */
void backup_active_init(void);
#endif

/* The slot whose search.ldb's first record starts earliest (the lower slot on a tie): its
 * directory (at least 6 bytes) and the record's name (at least 43 bytes) copied out, its index
 * returned; -1 when no slot has a whole record, or when a slot's search.ldb is there but could not
 * be read (its oldest backup is not known). */
int backup_oldest_slot(char *dir, char *name);

/* Sets the status of the slot whose directory is dir to ERROR; another dir changes nothing. */
void backup_mark_slot_error(const char *dir);

/* Unmounts slot i's directory when it is a mount point: umount's result (0, or -1), 0 when it
 * is not a mount point, -1 for another i. */
int backup_usb_umount(int i);

/* Saves a copy of the live configuration to flash with system_global_save: 1, or 0 when the
 * flash copy did not read back as written or no configuration is attached. */
int system_global_save_live(void);

#if DVR_BOARD_OLDER
/* Unmounts each slot directory that is a mount point ("umount usb-hdd device = %s" on
 * standard output); the slot records are left as they are, failures are not reported. */
void backup_usb_umount_all(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
