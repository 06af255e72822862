/* The library's public headers as a C program of the recorder sees them: they compile as
 * C, and the program links against the static library. */
#include "status/signal_trap.h"
#include "storage/disk.h"
#include "system/gpio.h"
#include "system/ipc.h"
#include "system/machine_info.h"
#include "system/record.h"
#include "system/shared_segment.h"
#include "system/system_global.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

int main(void)
{
    machine_info record;
    char value[8] = {0};
    queue_msg message;
    /* Linked, not called: this program runs on the host, outside a private IPC namespace. */
    int (*send)(int, const queue_msg *, int) = msg_send;
    /* Nor these: the GPIO device is the board's. */
    void (*ctrl)(int, int) = gpio_ctrl;
    int (*input)(int) = gpio_board_input;

    memset(&record, 0, sizeof record);
    machine_info_pointer = &record;
    rec_set_u16(record.bytes + MACHINE_INFO_OFF_video_channels, 16);
    if (rec_get_u16(machine_info_pointer->bytes + MACHINE_INFO_OFF_video_channels) != 16)
        return 1;
    if (sizeof record != MACHINE_INFO_SIZE || MACHINE_INFO_LEN_kernel_version != 32)
        return 1;
    if (get_value_between("cpu: HI3531\n", ": ", "\n", value, 7) != 6 || strcmp(value, "HI3531"))
        return 1;
    if (sizeof(system_global) != (DVR_BOARD_NEWER ? 63993 : 58097) || system_global_pointer ||
        ctrl == NULL || input == NULL)
        return 1;
    memset(&message, 0, sizeof message);
    message.type = 6;
    rec_set_u32(message.text + QUEUE_MSG_OFF_command, 14);
    /* The type word is a C long: 4 + 256 bytes on the 32-bit boards, 8 + 256 on x86_64. */
#if __SIZEOF_LONG__ == 4
    if (sizeof message != 260 || offsetof(queue_msg, text) != 4)
        return 1;
#else
    if (sizeof message != 264 || offsetof(queue_msg, text) != 8)
        return 1;
#endif
    if (QUEUE_MSG_LEN_payload != 244 || message.text[QUEUE_MSG_OFF_command] != 14 || send == NULL)
        return 1;
    /* time_t and off_t are 64 bits wide everywhere. */
    if (sizeof(time_t) != 8 || sizeof(off_t) != 8)
        return 1;
    puts("ok");
    return 0;
}
