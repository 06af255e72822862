#include "system/shared_segment.h"

static_assert(SHARED_SEGMENT_SIZE == (DVR_BOARD_NEWER ? 105307 : 99411));
static_assert(SHARED_SEGMENT_STATUS_OFFSET == (DVR_BOARD_NEWER ? 64591 : 58695));

machine_info* machine_info_pointer = nullptr;
system_global* system_global_pointer = nullptr;
shared_status* shared_status_pointer = nullptr;
int shared_segment_id = 0;
int system_global_sem_id = 0;
void* shared_segment_base = nullptr;
