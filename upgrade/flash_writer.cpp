#include "upgrade/upgrade.h"

// Placeholders until the erase and page-write loops are built: nothing touches the flash
// yet, and every image counts as written.
extern "C" int up_erase_image(int index)
{
    (void)index;
    return 0;
}

extern "C" int up_write_image(int index)
{
    (void)index;
    return 1;
}
