// The upgrade program reads dvrinfo into its own record: it runs before (and without) the
// shared segment, and reads the kernel version from a file rather than running uname.
#include "upgrade/upgrade.h"

#include "system/machine_info.hpp"

extern "C" int up_system_global_fill_machine_info(void)
{
    return dvr::mi::read_board_description(dvr::mi::upgrade_reader);
}
