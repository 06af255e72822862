/* What a disk is: the recorder's device names, the geometry the partition writers use, the
 * facts an IDE disk tells through /proc/ide, the MBR's partition entries and their type
 * names, the file system on a partition and the disk's serial number. Nothing here changes
 * a disk, and nothing takes a lock; the few static results (the IDE model text, the
 * partition-table cache, the last entry a type lookup read) belong to the process and are
 * not guarded between threads.
 *
 * Devices are opened read-only through the platform's device seam; bytes a short device
 * does not have read as zero. */
#ifndef DVR_STORAGE_DISK_IDENTIFY_H
#define DVR_STORAGE_DISK_IDENTIFY_H

#include "system/abi.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Names ------------------------------------------------------------------------------ */

/* 1 to 5 for exactly "/dev/hda" to "/dev/hde", else 0 (a partition such as /dev/hda1: 0). */
int disk_ide_index(const char *device);
/* 1 to 8 for exactly "/dev/sda" to "/dev/sdh", else 0. */
int disk_scsi_index(const char *device);
/* The two low bytes of value exchanged, as a signed 16-bit number: 0x00FF gives -256. */
int16_t disk_swap_u16(uint32_t value);

/* ---- Geometry and IDE facts --------------------------------------------------------------- */

/* Reads 512 bytes at fd's position (a freshly opened disk: its MBR) and leaves fd after
 * them. Heads and sectors come from the MBR's partition ends when every used entry agrees,
 * else from the kernel's geometry, else 255 and 63; cylinders = the disk's size over heads
 * times sectors (times the sector size in 512-byte units). Prints "Note: sector size is %d
 * (not %d)" for sectors other than 512. Returns the cylinders, also stored in *cylinders:
 * 0 when the disk's size cannot be asked. */
int disk_get_geometry(int fd, int *heads, int *sectors, int *cylinders);

/* The model of IDE disk /dev/hda to /dev/hdd from /proc/ide, line ends turned into blanks,
 * at most 63 characters; "???" for an empty file; NULL for another device or when the file
 * cannot be opened. The text is the process's and stays valid until the next call. */
const char *disk_ide_model(const char *device);
/* The capacity of IDE disk /dev/hda to /dev/hdd in 512-byte sectors from /proc/ide; 0 for
 * another device, an unreadable or an empty file. */
uint64_t disk_ide_capacity(const char *device);

/* ---- Partition entries and types ---------------------------------------------------------- */

/* One row of the MBR partition-type table. */
typedef struct disk_partition_type {
    uint32_t id;
    const char *name;
} disk_partition_type;

/* The 92 known types in table order, then a row {0, NULL}. */
#define DISK_PARTITION_TYPE_COUNT 92
extern const disk_partition_type disk_partition_type_table[DISK_PARTITION_TYPE_COUNT + 1];

/* Reads the four MBR entries of IDE disk /dev/hda to /dev/hde into the process's cache:
 * 1, or 0 for another device or one that cannot be opened (its cached entries then stay). */
int disk_read_partition_table(const char *device);
/* The type id of entry n (1 to 4) of an IDE disk, read afresh into the cache; the cached
 * entry when the disk cannot be read; 0 for another device or another n. */
int disk_partition_sys_id(const char *device, int n);
/* The type id of MBR entry n (1 to 4) when the type table knows it, else -1; -1 also when
 * the device cannot be opened and for another n. */
int disk_partition_type_id(const char *device, int n);
/* The table's name of the type of the first MBR entry; "UNKNOWN" for a type the table lacks
 * or a device that cannot be opened. */
const char *disk_partition_type_name(const char *device);

/* 1 when the boot sector of device (a disk or a partition) carries a FAT label: "FAT1" at
 * byte 54 (FAT12, FAT16) or "FAT32" at byte 82; else 0, also when it cannot be opened. */
int disk_check_fat_boot_sector(const char *device);
/* The file system on a partition: 1 ext2, 2 ext3 (ext2 with a journal), 3 xfs, 0 any other
 * or an unreadable partition ("open fail" and the reason on standard error when it cannot
 * be opened). */
int disk_probe_fs_type(const char *device);
/* Prints "open device name = DEVICE", then "[POSITION] VALUE" (decimal, hexadecimal) for
 * each non-zero byte of the first 512: 1; 0 with "device open fail" and the reason on
 * standard error when it cannot be opened. */
int disk_dump_mbr(const char *device);

/* ---- Serial number ------------------------------------------------------------------------ */

/* Asks "hdparm -i DEVICE" (no shell sees the name) and copies the text after "SerialNo="
 * of its "Serial" lines, leading blanks skipped and one line end dropped, into serial,
 * which holds 256 bytes: 1; 0 with "fopen error" when hdparm cannot be run, "none serial"
 * when it names no serial number. */
int disk_get_serial(const char *device, char *serial);

#ifdef __cplusplus
}
#endif

#endif
