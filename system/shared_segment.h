/* The shared segment of the recorder's programs and the process-wide pointers into it. */
#ifndef DVR_SYSTEM_SHARED_SEGMENT_H
#define DVR_SYSTEM_SHARED_SEGMENT_H

#include "system/machine_info.h"
#include "system/system_global.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The board description of this process: inside the shared segment once it is attached;
 * the upgrade program points it at a record of its own. Null until then. */
extern machine_info *machine_info_pointer;

/* The configuration record inside the shared segment; null until it is attached (the
 * upgrade program never attaches it). */
extern system_global *system_global_pointer;

#ifdef __cplusplus
}
#endif

#endif
