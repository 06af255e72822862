#include "system/shared_segment.h"

machine_info* machine_info_pointer = nullptr;
