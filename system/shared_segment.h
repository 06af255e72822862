/* The shared segment of the recorder's programs and the process-wide pointers into it. */
#ifndef DVR_SYSTEM_SHARED_SEGMENT_H
#define DVR_SYSTEM_SHARED_SEGMENT_H

#include "system/machine_info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The board description of this process: inside the shared segment once it is attached;
 * the upgrade program points it at a record of its own. Null until then. */
extern machine_info *machine_info_pointer;

#ifdef __cplusplus
}
#endif

#endif
