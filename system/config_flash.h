/* The library's flash helpers: the flash copy of the configuration record on an MTD block
 * device, the boot logo's partition, partition unlocks and the bad-block scan.
 *
 * Which partitions they use depends on the board's flash (machine_info flash type):
 *
 *   use                     "SPI" flash       other flash
 *   configuration block     /dev/mtdblock8    /dev/mtdblock6
 *   its flash (geometry,    /dev/mtd8         /dev/mtd6
 *     read-back)
 *   logo (erase)            /dev/mtd7         /dev/mtd5
 *   logo (write)            /dev/mtdblock7    /dev/mtdblock5
 *
 * The configuration's copies: each is the record, as builds without them store it, followed
 * by 16 bytes: "COPY", the record's size, a sequence number (u32 each, little-endian) and
 * the CRC-32 (as zlib's) of the record and those 12 bytes. The first lies at the start of
 * the partition, where every build reads the record; the second at the start of the first
 * good erase block after the first copy's (NAND's bad blocks asked with MEMGETBADBLOCK; a
 * block whose erase or read-back fails is passed over), when the partition has one. A copy
 * whose bytes do not match its checksum is never taken. On older boards with flash that is
 * not "SPI", /dev/mtd6 is the OEM image's partition, which every upgrade rewrites: only the
 * first copy is kept there, and a record without its checksum is not taken.
 *
 * Each helper opens its device when it starts and closes it before it returns. Messages go
 * to standard output. */
#ifndef DVR_SYSTEM_CONFIG_FLASH_H
#define DVR_SYSTEM_CONFIG_FLASH_H

#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the device read-write and returns 1; the descriptor stays open until the next call
 * (the helpers below open their own). A device that cannot be opened ends the process with
 * status 1 after "device open error = PATH", as it does in every helper that needs one. */
int mtd_open(const char *path);

/* The flash semaphore (key 0x610) that serialises writers of the configuration block:
 * made on first use, taken with undo. mtd_lock_release gives 0 when it was never made. */
int mtd_lock(void);
int mtd_lock_release(void);

/* Reads length bytes from the start of the configuration block (the first copy's record):
 * the number read. */
int config_flash_read(void *buffer, int length);

/* Saves length bytes (at most a whole record, zero-filled to one) as the configuration's
 * copies under the flash semaphore: the second copy first, then the first. Each copy is
 * written through the block device, synced, read back from the flash through the character
 * device and compared; up to 30 tries, 1 ms apart, silently. A second copy that never
 * verifies in a block goes on in the next good one; with none left (or a partition of one
 * block) only the first copy is written, after the debug line "config_flash_write: no erase
 * block of /dev/mtdN is left for a second copy: one copy only", so that a cut save leaves
 * the old record or none: on NAND in page order, elsewhere through the character device
 * with the record's first 256 bytes last. A first copy that never verifies leaves the second
 * holding the new one. The bytes of the image written (length, at most a record) when the
 * last try's write and sync went through, else -1 (also when the partition's geometry
 * cannot be read, with a debug line, and nothing is written). */
int config_flash_write(const void *image, int length);

/* Erases the logo partition and writes length bytes at its start: the bytes written, or 0
 * when the partition's information cannot be read or the erase fails. */
int logo_flash_write(const void *data, int length);

/* Unlocks the whole of /dev/mtd4 or /dev/mtd6: 1, or 0 after a message. */
int mtd4_unlock(void);
int mtd6_unlock(void);

/* Scans each erase block of the partition: 1 when a bad block lies outside the tolerated
 * window 0x1800000 to 0x3FFF9FF, else 0 (also when the device cannot be opened). */
int mtd_bad_block_scan(const char *path);

/* 1 when the scan reports 1 for /dev/mtd4, /dev/mtd6 or /dev/mtd3 (in this order), else 0. */
int mtd_has_bad_blocks(void);

/* Reads length bytes from the start of /dev/mtdblock3 into buffer, then clears them on the
 * flash: the result of the clearing write. A short read clears nothing and gives -1. */
int flash_block3_take(void *buffer, int length);

#ifdef __cplusplus
}
#endif

#endif
