#include "system/shared_segment.h"

machine_info* machine_info_pointer = nullptr;
system_global* system_global_pointer = nullptr;
