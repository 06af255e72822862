#include "upgrade/upgrade.h"

// Placeholder until the version comparison with up_table is built: every image is
// rewritten.
extern "C" int up_check_version(int index)
{
    (void)index;
    return 1;
}
