#include "system/log_mirror.h"

extern "C" int log_mirror_open(void* header)
{
    (void)header;
    return 1;
}

extern "C" int log_mirror_write(const void* record, const void* header, int offset)
{
    (void)record, (void)header, (void)offset;
    return 1;
}
