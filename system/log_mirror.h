/* Hooks through which the log databases can mirror their records into a second store.
 * This library keeps no second store: both hooks store nothing and answer 1. */
#ifndef DVR_SYSTEM_LOG_MIRROR_H
#define DVR_SYSTEM_LOG_MIRROR_H

#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Would fill header, the second store's 12-byte log-database header: 1. */
int log_mirror_open(void *header);

/* Would store the 129-byte record at offset with the new header: 1. */
int log_mirror_write(const void *record, const void *header, int offset);

#ifdef __cplusplus
}
#endif

#endif
