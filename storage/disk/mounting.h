/* Mounting and unmounting the recorder's disks: the recording disks on "/hdda" to "/hdde"
 * with their bits in the configuration's mounted-disk mask, partitions by file-system probe
 * or by the disk's size, USB devices on "/mnt/ext" or a given directory, a USB hard disk's
 * FAT partition, and the remount of the root file system.
 *
 * Every read-write mount passes MS_NOSUID | MS_NODEV | MS_NOATIME (0x406), read-only ones
 * add MS_RDONLY (0x407); xfs gets the data "inode64" in the newer build, no mount any data
 * in the older one. A partition is the device path followed by its number ("/dev/sda1").
 *
 * A partition mount counts only when its directory then holds that partition's file system
 * (the directory's device is the partition's): a retry with MS_REMOUNT is made only for the
 * partition already mounted there, and another file system found on the directory is never
 * taken for it.
 *
 * The mask is changed by an unlocked read-modify-write of the shared record, as the
 * recorder's programs have always done: callers serialise mounts of one disk themselves. */
#ifndef DVR_STORAGE_DISK_MOUNTING_H
#define DVR_STORAGE_DISK_MOUNTING_H

#include "system/abi.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The mask with the directory's bit ("/hdda" 0x2, "/hddb" 0x4, "/hddc" 0x20, "/hddd" 0x40,
 * "/hdde" 0x200) set or cleared, stored and returned; another directory leaves the mask as
 * it is and returns it. 0 and nothing stored when no configuration is attached. */
uint32_t disk_set_mounted_bit(const char *directory);
uint32_t disk_clear_mounted_bit(const char *directory);

/* Partition n of IDE disk /dev/hda to /dev/hde read-write on directory, as the file system
 * its probe finds (ext2, ext3, xfs): 1 mounted, 0 not. Prints " get sys id %x " with the entry's
 * type id. The directory's bit is cleared first and set on success. */
int disk_mount_partition(const char *device, int n, const char *directory);
/* The same read-only, for an entry of type 0x83 only, without the print and the bit. */
int disk_mount_ide_partition_ro(const char *device, int n, const char *directory);

/* Partition n of any disk by the disk's size: a disk above 2048 GiB (by /proc/partitions)
 * is mounted as xfs after printing "GTP TABLE"; a smaller one needs an MBR entry of type
 * 0x83 (entry 1 for _rw and _ro whatever n is, entry n for _marked) and a probed file
 * system. 1 mounted, 0 not. _ro mounts read-only; _marked clears the directory's bit first
 * and sets it on success. */
int disk_mount_partition_rw(const char *device, int n, const char *directory);
int disk_mount_partition_ro(const char *device, int n, const char *directory);
int disk_mount_partition_marked(const char *device, int n, const char *directory);

/* 1 when directory is not a mount point (nothing done, nothing printed) or was unmounted
 * (its bit cleared, "umount DIRECTORY" printed); 0 with perror "umount fail" when the
 * unmount failed. */
int disk_umount(const char *directory);

/* Remounts "/" read-write with MS_NOATIME (flags 0x420): 1, or 0 with perror "root remount
 * error" when the remount failed. */
int disk_remount_root(void);

/* Mounts device on "/mnt/ext" (whatever was mounted there is unmounted first), as vfat and
 * else as ext3, printing "mount: DEVICE /mnt/ext vfat": the free KiB of the file system
 * (superuser's blocks included), or -1 when neither mount succeeded or its statistics
 * cannot be read (it is then unmounted again). */
int64_t usb_mount_ext(const char *device);
/* The same on directory, without the print: 1 mounted, -1 not. */
int usb_mount_dir(const char *device, const char *directory);

/* A USB hard disk's FAT file system on directory: the device itself, or its first partition
 * when the device is a whole disk ("/dev/sdb": "/dev/sdb1") whose MBR carries the signature.
 * 0 with "backup_mount_usb_hdd: no valid partition" when it carries no FAT label; else
 * whatever was mounted on directory is unmounted and the FAT file system mounted: 1 when
 * directory then holds it, 0 when the mount failed. */
int disk_mount_usb_vfat(const char *device, const char *directory);

#ifdef __cplusplus
}
#endif

#endif
