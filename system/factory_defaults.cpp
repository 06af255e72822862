#include "system/system_global.h"

#include <cstring>

// Placeholder until the factory-default record is built: an all-zero record.
extern "C" int system_global_set_default(system_global* record, int channels, int variant)
{
    (void)channels, (void)variant;
    std::memset(record, 0, sizeof *record);
    return 1;
}
