/* Preparing disks: MBR partition tables written directly, fdisk driven with answer texts,
 * the recorder's partitioning tool, the kernel's re-read of a table, ext3 and xfs formats,
 * swap on the recording disk, spin-down, and the shutdown of all disks for power-off.
 * Nothing here takes a lock; nothing formats after partitioning or mounts after formatting.
 *
 * The device arguments come from the configuration's disk table, which a configuration
 * image on a USB stick can replace: an operation that writes to a device or starts a tool
 * takes only "/dev/" followed by lower-case letters and digits ("/dev/sda", partition
 * "/dev/sda1") and gives its failure result for any other text, running nothing. Tools are
 * started without a shell, their standard input /dev/null unless they are given answers.
 *
 * Partition n of a device is the device path followed by the number ("/dev/sda1"). */
#ifndef DVR_STORAGE_DISK_PARTITIONING_H
#define DVR_STORAGE_DISK_PARTITIONING_H

#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- MBR ---------------------------------------------------------------------------------- */

/* Writes 512 zero bytes at the start of the device: 1; 0 when it cannot be opened for
 * writing ("open fail DEVICE") or the write fails. */
int disk_clear_mbr(const char *device);
/* Prints "mbr check = %x %x" with bytes 510 and 511: 1 when byte 510 is 0x55, else 0 (also
 * when the device cannot be opened or read). */
int disk_check_mbr_signature(const char *device);

/* The partition writers. Each writes the four 16-byte entries at byte 446 and the signature
 * 0x55 0xAA at 510, leaving bytes 0 to 445 as they were, syncs and asks the kernel to read
 * the table again (BLKRRPART). The disk's size T in 512-byte sectors is twice its KiB in
 * /proc/partitions (the IDE capacity for the master writer told that the disk is IDE);
 * heads and sectors come from disk_get_geometry. Partitions start at sector 2048.
 *
 * 1 when the table was written and read again by the kernel; 0 when the device cannot be
 * opened, when a seek or write fails (perror "lseek fail", "write fail"), when the kernel
 * does not read the table again (perror "BLKRRPART fail"), and, with nothing written, for a
 * disk smaller than the layout or of 2^32 sectors or more, which an MBR cannot describe.
 *
 * The USB and master writers first unmount every directory on which the device or a
 * partition of it is mounted (/proc/mounts), as the kernel keeps the old table of a disk
 * in use. */

/* One partition over the disk, active: type 0x83 when linux_type is not 0, else 0x0C (FAT32).
 * Prints "h_disk_make_DOS_partition:open64 error" when the device cannot be opened. */
int h_disk_make_DOS_partition(const char *device, int linux_type);
/* Two active FAT32 partitions: the disk less 512 MiB, and 1,048,568 sectors at its end. */
int h_disk_make_usb_partition(const char *device);
/* A recording disk: data (0x83, active), 1,048,568 sectors of swap (0x82) and, when backup
 * is not 0, 22,020,088 sectors of backup partition (0x83, active) at the end (printing
 * "** Master HDD  Backup Partion Creat **"). ide = 1 takes the size from the IDE capacity.
 * The second argument is not read. */
int h_disk_make_master_partition(const char *device, int ignored, int ide, int backup);

/* ---- fdisk and the partitioning tool ------------------------------------------------------- */

/* fdisk is told to count in 512-byte sectors of a geometry of 255 heads and 63 sectors:
 * "fdisk --compatibility=dos --units=sectors -H 255 -S 63 DEVICE" when it names itself
 * util-linux's on --version, else "fdisk -u -H 255 -S 63 DEVICE" (busybox's and busybox-like
 * ones). Its answers start from a new empty DOS table ("o"), so that whatever the disk held
 * (any number of partitions, ending in any geometry) changes neither fdisk's questions nor
 * the table it writes: a used disk ends with the table of a blank one. A disk the layout does
 * not fit is left as it was, fdisk not started ("DEVICE: the disk's size does not fit the
 * partition layout" on standard error), as is one that cannot be opened ("DEVICE: REASON") or
 * whose size cannot be asked. After fdisk ends the table is read back: one that is not the
 * table asked for, or no table, gives 0 and a line on standard error, "fdisk DEVICE: the
 * table holds 1: FIRST+COUNT type TT, 2: empty, ...; asked for ..." or "fdisk DEVICE: no
 * partition table after fdisk; asked for ...". */

/* Rebuilds the device as one FAT32 partition: fdisk is given a new empty table and partition
 * 1 of type c where its defaults put it (from sector 63 to the disk's end). Prints "DEVICE,
 * num_partitions = K" with the partitions /proc/partitions lists for it (a device the SCSI
 * list lacks: 0). 1 when the table then holds partition 1 of type 0x0C and no other; 0 when
 * fdisk cannot be started or left another table, and, with nothing run, for a disk smaller
 * than one cylinder (16,065 sectors), on which fdisk finds no room for the partition. */
int disk_fdisk_mkdos(const char *device);
/* Three FAT32 partitions (type 0x0C) by cylinders of 255 x 63 sectors (C = the disk's whole
 * cylinders, a = C less one GiB of cylinders, b = C less half a GiB): partition 1 from
 * sector 63 to the end of cylinder a, 2 to the end of cylinder b, 3 to the end of cylinder
 * C, answered to fdisk as first and last sectors. 1 when the table then holds exactly these;
 * 0 when the device cannot be opened read-write, fdisk started or the table is another, and,
 * with nothing run, when the disk is too small for the three or ends past 2^32 sectors. */
int disk_fdisk_three_fat32(const char *device);
/* Runs "/usr/bin/mk_parted DEVICE MASTER" with its output in /tmp/mk_parted_log (kept) and
 * answers the digit after the log's first "result=" (in its first 1024 bytes); 0 when there
 * is none. Prints "device=%s, master=%d" and "mk_parted check res=%d". */
int disk_mk_parted(const char *device, int master);
/* Asks the kernel to read the device's partition table again; "Fun = blkrrpart_update,
 * device(DEVICE) open error" on standard error when it cannot be opened, perror
 * "BLKRRPART fail" when the kernel refuses. */
void blkrrpart_update(const char *device);

/* ---- Formats ------------------------------------------------------------------------------- */

/* Formats partition n as ext3 with "/bin/mkfs.ext3 PARTITION -O sparse_super,large_file -m 0
 * -T largefile4", its output in /tmp/mkfs_log. While it runs, /etc/mtab names the partition
 * as mounted on /mnt/ext when the system has no /etc/mtab of its own (it is then made and
 * removed again; an existing one, such as a link to the kernel's table, is left as it is). */
void disk_format_ext3(const char *device, int n);
/* Formats partition n as xfs ("/sbin/mkfs.xfs -b size=4096 -f", output in /tmp/mkfs_log) in
 * a child process, after partition 3 when backup is not 0 (output in /tmp/backup_log, then
 * removed). The child prints "PARTITION format start" and "PARTITION format end" and exits
 * 0 when every format succeeded, else with status 255. Answers the child's process id at
 * once (-1 when it cannot be made), or 0 with "open64 error : [PARTITION]" when the
 * partition cannot be opened. */
int disk_format_xfs(const char *device, int n, int backup);

/* ---- Swap ---------------------------------------------------------------------------------- */

/* 1 when /proc/swaps (its first 512 bytes) names a device, else 0; prints
 * "is_already_swaped:res=%d" when the file could be read. */
int is_already_swaped(void);
/* 1 when /proc/swaps names the device of port's entry (0 to 4) in the configuration's disk
 * table, else 0; prints "is_already_swaped_check:res=%d" unless the file cannot be read or
 * the entry is empty. */
int is_already_swaped_check(int port);
/* Partition n as swap. mode 0: "/sbin/swapoff PARTITION" (printing "disk_mkswap:/sbin/swapoff
 * PARTITION"); 1: "/sbin/mkswap PARTITION", then "/sbin/swapon PARTITION"; other modes do
 * nothing. 1, or 0 when the partition cannot be opened ("disk_mkswap open fail[PARTITION],
 * errno=N"). */
int disk_mkswap(const char *device, int n, int mode);
/* "/sbin/swapon PARTITION": the process id of the finished swapon, -1 when it cannot be
 * started, 0 when the partition cannot be opened. */
int disk_swapon(const char *device, int n);
/* Turns swap off on every "/dev/NAMEn" partition of /proc/swaps (first 1024 bytes), each
 * printed as "disk swap off device = NAME, part num = N, /dev/NAME"; an entry of another
 * form is passed over. "NONE SWAPON" when the file is empty or cannot be read. */
void disk_swapoff_all(void);

/* ---- Power ---------------------------------------------------------------------------------- */

/* "/sbin/hdparm -Y DEVICE", then prints "device speel cmd = /sbin/hdparm -Y DEVICE"; nothing
 * for an empty text. */
void disk_spin_down(const char *device);
/* For power-off: unmounts "/backup", turns all swap off, unmounts the recording disks of
 * the board's ports ("umount device = DIRECTORY"; their mounted bits stay) and spins down
 * each port's disk of the configuration's disk table; ports past the fifth have neither. */
void disk_shutdown_all(void);

#ifdef __cplusplus
}
#endif

#endif
