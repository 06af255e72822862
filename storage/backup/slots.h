/* The four USB backup-disk slots of the configuration (system_global, 28 bytes each from
 * offset 862): their directories and what their state bytes say. These only read the
 * attached configuration; with none attached every slot reads as unused. */
#ifndef DVR_STORAGE_BACKUP_SLOTS_H
#define DVR_STORAGE_BACKUP_SLOTS_H

#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BACKUP_SLOT_COUNT 4

/* Slot states (status byte). */
#define BACKUP_STATUS_UNUSED 0
#define BACKUP_STATUS_NORMAL 1
#define BACKUP_STATUS_ACTIVE 2
#define BACKUP_STATUS_ERROR 3
#define BACKUP_STATUS_FULL 4
#define BACKUP_STATUS_NOT_FORMATTED 5

/* "/usba" to "/usbd" for slots 0 to 3; NULL for another slot. */
const char *backup_usb_mount_dir(int slot);
/* 1 when dir is a slot's directory and that slot is NORMAL, ACTIVE or FULL (whether it is
 * enabled is not asked), else 0. */
int backup_usb_is_usable(const char *dir);
/* 1 when slot 0 to 3 is enabled and NORMAL, ACTIVE or FULL, else 0. */
int backup_slot_is_usable(int slot);
/* The first slot whose directory is a mount point, enabled (1) and not ERROR; -1 when none. */
int backup_active_slot(void);
/* "UNUSED", "NORMAL", "ACTIVE", "ERROR", "FULL", "NOT_FORMATTED"; "????" for another value. */
const char *backup_status_name(int status);

#ifdef __cplusplus
}
#endif

#endif
