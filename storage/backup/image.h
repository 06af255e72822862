/* The backup image: the file "backup" of 10,240 MB on the first recording disk. Without a
 * first recording disk there is no image: its size is 0 and nothing is made or deleted. */
#ifndef DVR_STORAGE_BACKUP_IMAGE_H
#define DVR_STORAGE_BACKUP_IMAGE_H

#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The image's size in whole MB; 0 when there is no first recording disk, no image, or
 * something other than a regular file in its place. */
int backup_image_size_mbytes(void);

/* 1 when the image must be made: "NONE BACKUP FILE" when it is missing (or there is no first
 * recording disk), "backup file size error, PATH file delete" when its size is not 10,240 MB
 * and it was deleted. 0 when it is whole. */
int backup_image_check(void);

/* Writes 10 GiB of zeros to path, created or emptied (a link in its place is not followed):
 * 1, or 0 when it cannot be opened ("fopen64 error"), a write fails or the close does. */
int backup_image_fill(const char *path);

/* Starts a child that makes the image at path: created without following a link, filled
 * by "dd if=/dev/zero bs=1k count=10485760" on its standard output, then "/bin/mkfs.ext3
 * PATH -F" and "/bin/tune2fs PATH -j". The child exits 0 when all three succeeded, else -1.
 * Returns the child's process id a second later, or -1 when it cannot be started. */
int backup_image_make_fs(const char *path);

#ifdef __cplusplus
}
#endif

#endif
