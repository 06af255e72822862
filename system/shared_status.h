/* The run-time status area of the recorder's programs, third area of the shared segment.
 * Read and written field by field without a lock. Only three sub-records are the library's;
 * the rest belongs to the recorder's programs. */
#ifndef DVR_SYSTEM_SHARED_STATUS_H
#define DVR_SYSTEM_SHARED_STATUS_H

#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHARED_STATUS_SIZE 40716

/* Where the library's sub-records start inside shared_status. */
#define SHARED_STATUS_POS_OFFSET 6284
#define SHARED_STATUS_DISK_OFFSET 11504
#define SHARED_STATUS_APP_OFFSET 34472

typedef struct shared_status {
    unsigned char bytes[SHARED_STATUS_SIZE];
} shared_status;

#ifdef __cplusplus
}
#endif

#endif
