/* The shared segment of the recorder's programs (SysV shared memory, key 0x501) and the
 * process-wide pointers into it. Its three areas follow each other without gaps:
 * system_global, machine_info, shared_status. */
#ifndef DVR_SYSTEM_SHARED_SEGMENT_H
#define DVR_SYSTEM_SHARED_SEGMENT_H

#include "system/machine_info.h"
#include "system/shared_status.h"
#include "system/system_global.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHARED_SEGMENT_MACHINE_INFO_OFFSET SYSTEM_GLOBAL_SIZE
#define SHARED_SEGMENT_STATUS_OFFSET (SYSTEM_GLOBAL_SIZE + MACHINE_INFO_SIZE)
#define SHARED_SEGMENT_SIZE (SYSTEM_GLOBAL_SIZE + MACHINE_INFO_SIZE + SHARED_STATUS_SIZE)

/* Set by system_global_attach; zero or null until then. The upgrade program attaches
 * nothing: it points machine_info_pointer at a record of its own. */
extern machine_info *machine_info_pointer;
extern system_global *system_global_pointer;
extern shared_status *shared_status_pointer;
extern int shared_segment_id;
extern int system_global_sem_id;
extern void *shared_segment_base;

/* The board's video standard from its jumper: 1 PAL, 0 NTSC (printed as well). */
int video_standard_detect(void);

#ifdef __cplusplus
}
#endif

#endif
