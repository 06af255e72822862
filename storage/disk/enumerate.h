/* Which storage devices the recorder has and what they are: IDE disks and CD-ROMs, SATA
 * disks, USB disks and SCSI CD-ROMs, from the kernel's /proc/partitions, /proc/scsi and
 * /proc/ide (re-read on every call) and from two SCSI requests to the disks. Nothing here
 * changes anything or takes a lock.
 *
 * Kernel text is read up to a fixed size (4096 bytes, 8192 for the letter walks): devices
 * described beyond it are not seen. Short names ("sda", "sdb1") are at most 9 characters;
 * a longer one is cut there. The lists marked "max + 1" give up to max + 1 entries, not max:
 * callers were written against that answer and leave room for it. */
#ifndef DVR_STORAGE_DISK_ENUMERATE_H
#define DVR_STORAGE_DISK_ENUMERATE_H

#include "board_build.h"
#include "system/abi.h"
#include "system/record.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Records -------------------------------------------------------------------------------
 * Byte-packed, integers little-endian and unaligned (system/record.h); texts NUL-terminated
 * inside their width. */

/* Device kinds. */
#define DISK_KIND_UNKNOWN 0
#define DISK_KIND_IDE 1
#define DISK_KIND_IDE_CDROM 2
#define DISK_KIND_SATA 3
#define DISK_KIND_USB 4
#define DISK_KIND_SCSI_CDROM 5

/* One partition of a disk: its short name ("sda1") and its size in MB. */
#define PARTITION_INFO_SIZE 68
#define PARTITION_INFO_FIELDS(F, R)                    \
    F(R, partition_name, 0, 1, 64, text)               \
    F(R, partition_mbytes, 64, 1, 4, u32)

/* The partitions a disk's description holds, at most: partitions 1 to 16 in a row. */
#define DISK_PARTITIONS_MAX 16

/* A disk described: 328 bytes, then its partitions. size is MB for SATA and USB disks,
 * 512-byte sectors for IDE disks; partition_count -1 when /proc/partitions cannot be read
 * or does not list the disk. The vendor is left as it was for an IDE disk. */
#define DISK_INFO_SIZE (328 + DISK_PARTITIONS_MAX * PARTITION_INFO_SIZE)
#define DISK_INFO_FIELDS(F, R)                                       \
    F(R, disk_type, 0, 1, 64, text)                                  \
    F(R, disk_system, 64, 1, 64, text)                               \
    F(R, disk_device, 128, 1, 64, text)                              \
    F(R, disk_vendor, 192, 1, 64, text)                              \
    F(R, disk_model, 256, 1, 64, text)                               \
    F(R, disk_size, 320, 1, 4, u32)                                  \
    F(R, partition_count, 324, 1, 4, i32)                            \
    F(R, partitions, 328, DISK_PARTITIONS_MAX, PARTITION_INFO_SIZE, entry)

/* A SCSI device as the lists find it: host number; "/dev/NAME", or "/dev/scdN" for the Nth
 * device that is no direct-access disk; vendor, model and type texts; the type name of a
 * disk's first MBR partition. */
#define SCSI_DEVICE_INFO_SIZE 316
#define SCSI_DEVICE_INFO_FIELDS(F, R)                  \
    F(R, scsi_host, 0, 1, 4, u32)                      \
    F(R, scsi_device, 4, 1, 32, text)                  \
    F(R, scsi_vendor, 36, 1, 64, text)                 \
    F(R, scsi_model, 100, 1, 64, text)                 \
    F(R, scsi_type, 164, 1, 128, text)                 \
    F(R, scsi_system, 292, 1, 24, text)

/* A disk's partitions from /proc/partitions: short name, MB, and up to eight partitions. */
#define SCSI_DISK_PARTITIONS_SIZE 328
#define SCSI_DISK_PARTITIONS_MAX 8
#define SCSI_DISK_PARTITIONS_FIELDS(F, R)                         \
    F(R, scsi_disk_name, 0, 1, 32, text)                          \
    F(R, scsi_disk_mbytes, 32, 1, 4, u32)                         \
    F(R, scsi_partition_count, 36, 1, 4, u32)                     \
    F(R, scsi_partition_name, 40, SCSI_DISK_PARTITIONS_MAX, 32, text) \
    F(R, scsi_partition_mbytes, 296, SCSI_DISK_PARTITIONS_MAX, 4, u32)

DVR_RECORD_CONSTANTS(PARTITION_INFO, PARTITION_INFO_FIELDS)
DVR_RECORD_CONSTANTS(DISK_INFO, DISK_INFO_FIELDS)
DVR_RECORD_CONSTANTS(SCSI_DEVICE_INFO, SCSI_DEVICE_INFO_FIELDS)
DVR_RECORD_CONSTANTS(SCSI_DISK_PARTITIONS, SCSI_DISK_PARTITIONS_FIELDS)

typedef struct partition_info {
    unsigned char bytes[PARTITION_INFO_SIZE];
} partition_info;
typedef struct disk_info {
    unsigned char bytes[DISK_INFO_SIZE];
} disk_info;
typedef struct scsi_device_info {
    unsigned char bytes[SCSI_DEVICE_INFO_SIZE];
} scsi_device_info;
typedef struct scsi_disk_partitions {
    unsigned char bytes[SCSI_DISK_PARTITIONS_SIZE];
} scsi_disk_partitions;

/* ---- Classification and sizes --------------------------------------------------------------- */

/* DISK_KIND_USB (4) when the device sits on a usb-storage host, else 0. */
int usb_check(const char *device);
/* The device's kind, 0 to 5 (a path that holds an IDE name is an IDE device). */
int disk_device_kind(const char *device);
/* "IDE", "IDE - CDROM", "SATA", "USB", "SCSI - CDROM" or "UNKNOWN". */
const char *disk_type_name(const char *device);
/* KiB from /proc/partitions, at most 0xFFFFFFFF (a larger disk: that); 0 when not listed. */
uint32_t disk_size_kbytes(const char *device);
/* MB from /proc/partitions; 0 when not listed. */
uint32_t disk_size_mbytes(const char *device);
/* Fills out (room for DISK_PARTITIONS_MAX) with the disk's partitions 1, 2, ... up to the
 * first number /proc/partitions lacks: their count, or -1 when /proc/partitions cannot be
 * read or does not list the disk. */
int disk_partition_list(partition_info *out, const char *device);

/* The first word of the field of the device's entry in /proc/scsi/scsi ("/dev/sda1" looks
 * up sda), at most 31 characters; "UNKNOWN" when there is none. The text is the
 * operation's own and stays valid until its next call. */
const char *scsi_get_vendor(const char *device);
const char *scsi_get_model(const char *device);
const char *scsi_get_type(const char *device);
/* Copies into dest (64 bytes: at most 63 characters) the text of source in front of label,
 * blanks trimmed; all of source when label is not in it. */
void scsi_copy_field(const char *source, char *dest, const char *label);

/* ---- Lists ----------------------------------------------------------------------------------- */

/* DISK_KIND_IDE or DISK_KIND_SATA of the first whole disk of either kind in
 * /proc/partitions; 0 when there is none. */
int disk_first_fixed_kind(void);
/* Newly allocated "/dev/NAME" of each whole disk that is IDE, SATA or USB, in
 * /proc/partitions order (the caller frees them): their count, up to max + 1. */
int disk_list_fixed(char **list, int max);
/* The external USB disks, at most 9. */
int usb_storage_count(void);
/* Newly allocated "/dev/NAME" (15 bytes) of each external USB disk (the caller frees
 * them): their count, up to max + 1. */
int usb_storage_list(char **list, int max);
/* The SCSI devices but internal disks and disks of vendor "ATA": records filled, up to
 * max + 1; 0 when /proc/scsi/scsi cannot be read. */
int scsi_list_usb_disks(scsi_device_info *records, int max);
#if DVR_BOARD_NEWER
/* The same with the internal disks. */
int scsi_list_devices(scsi_device_info *records, int max);
#endif
/* out[i] gets the size and partitions (up to eight) of devices[i], i < count, from
 * /proc/partitions: 1, also when /proc/partitions is missing; -1 when it cannot be opened. */
int scsi_partition_records(scsi_disk_partitions *out, const scsi_device_info *devices, int count);
/* The letter of the first sd device in /proc/partitions (0 for sda) when USB storage is
 * present; else -1. */
int usb_first_sd_index(void);
/* The number of "Host:" entries of /proc/scsi/scsi, at most 8 (0 when it is missing), and
 * entry n's vendor, model and type words in record (its host number n); record stays as it
 * was when there is no entry n. */
int scsi_host_info(scsi_device_info *record, int n);

/* ---- Internal disks and ports ------------------------------------------------------------- */

/* 1 when the disk (short name) is one of the recorder's internal disks: by the disk table
 * of the configuration, or by its bus position; also when it cannot be opened. 0 on boards
 * without internal USB disks. */
int scsi_is_internal_disk(const char *name);
/* The disk's port: the channel, or on boards of OEM tag "UXA" the host's unique id - 1.
 * Prints "[dev=%s, host_id=%d, dev_id=%d". -1 when it cannot be opened or asked (then
 * "ioctl SCSI_IOCTL_GET_IDLUN Error" and the reason on standard error). */
int scsi_get_idlun(const char *device);
/* The letter (1 for a) of the sd disk of /proc/scsi/scsi whose host's unique id and
 * channel are these; 0 when none. */
int scsi_letter_by_host_channel(int host_id, int channel);
/* The letter (1 for a) of the sd disk at internal port `port`; 0 when none, or when a
 * device of /proc/scsi/scsi before it cannot be opened. */
int scsi_letter_by_bus_port(int port);
/* Newly allocated "UNIQUE_ID.CHANNEL" of the disk, or "X" (also allocated) when it cannot
 * be asked or the text does not start with 0, 1 or 2. The caller frees it. */
char *scsi_host_channel_text(const char *device);

/* ---- Description ------------------------------------------------------------------------------ */

/* Describes an IDE, SATA or USB disk in info (other kinds leave it as it was): 1. */
int disk_info_fill(disk_info *info, const char *device);
int disk_info_ide(disk_info *info, const char *device);
int disk_info_scsi(disk_info *info, const char *device);
/* *text = a newly allocated description of the disk (the caller frees it), at most 4095
 * characters: 1; -1 for a device that is not an IDE, SATA or USB disk (*text untouched). */
int disk_info_text(const disk_info *info, char **text);
int disk_info_text_ide(const disk_info *info, char **text);
int disk_info_text_scsi(const disk_info *info, char **text);

/* Copies in from its position to its end (or a failed read or write) to out. */
void file_copy_fd(int in, int out);

#ifdef __cplusplus
}
#endif

#endif
