/* The library's public headers as a C program of the recorder sees them: they compile as
 * C, and the program links against the static library. */
#include "status/signal_trap.h"
#include "system/gpio.h"
#include "system/machine_info.h"
#include "system/record.h"
#include "system/shared_segment.h"
#include "system/system_global.h"

#include <stdio.h>
#include <string.h>

int main(void)
{
    machine_info record;
    char value[8] = {0};

    memset(&record, 0, sizeof record);
    machine_info_pointer = &record;
    rec_set_u16(record.bytes + MACHINE_INFO_OFF_video_channels, 16);
    if (rec_get_u16(machine_info_pointer->bytes + MACHINE_INFO_OFF_video_channels) != 16)
        return 1;
    if (sizeof record != MACHINE_INFO_SIZE || MACHINE_INFO_LEN_kernel_version != 32)
        return 1;
    if (get_value_between("cpu: HI3531\n", ": ", "\n", value, 7) != 6 || strcmp(value, "HI3531"))
        return 1;
    if (sizeof(system_global) != (DVR_BOARD_NEWER ? 63993 : 58097) || system_global_pointer)
        return 1;
    {
        /* Linked, not called: the device is the board's. */
        void (*ctrl)(int, int) = gpio_ctrl;
        int (*input)(int) = gpio_board_input;
        if (!ctrl || !input)
            return 1;
    }
    puts("ok");
    return 0;
}
