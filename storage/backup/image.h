/* The backup image: the file "backup" of 10,240 MB on the first recording disk. */
#ifndef DVR_STORAGE_BACKUP_IMAGE_H
#define DVR_STORAGE_BACKUP_IMAGE_H

#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The image's size in whole MB; 0 when there is no first recording disk, no image, or
 * something other than a regular file in its place. */
int backup_image_size_mbytes(void);

#ifdef __cplusplus
}
#endif

#endif
