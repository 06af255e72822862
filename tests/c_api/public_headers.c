/* The library's public headers as a C program of the recorder sees them: they compile as
 * C, and the program links against the static library. */
#include "status/signal_trap.h"
#include "storage/disk.h"
#include "system/gpio.h"
#include "system/ipc.h"
#include "system/machine_info.h"
#include "system/network.h"
#include "system/oem_options.h"
#include "system/record.h"
#include "system/shared_segment.h"
#include "system/system_global.h"

#include <stdio.h>
#include <string.h>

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
    /* Nor these: they read the recorder's option files. */
    void (*load)(system_global *) = oem_default_config_load;
    void (*options)(oem_opt_entry *) = oem_options_load;
#if DVR_BOARD_NEWER
    int (*mac)(const char *, unsigned char *) = get_mac_ip;
#endif
    char line[] = "DEFAULT_WEB_PORT = 8080\n";
    char *tokens[OEM_MAX_TOKENS + 1];
    unsigned char address[4];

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
    if (SYSTEM_GLOBAL_OFF_disk_mask != 839 || SYSTEM_GLOBAL_LEN_camera != 34 ||
        SYSTEM_GLOBAL_NUM_camera != 16 || SYSTEM_GLOBAL_OFF_camera_title != 0 ||
        SYSTEM_GLOBAL_OFF_video_standard_copy != 5525 || SYSTEM_MAGIC_NUMBER != 0x56312E30u ||
        load == NULL || options == NULL || oem_opt_avi_no_backup != -1 ||
        strcmp(oem_opt_table[0].name, "OPT_AVI_NO_BACKUP") != 0 || oem_opt_table[1].name != NULL)
        return 1;
#if DVR_BOARD_NEWER
    if (mac == NULL)
        return 1;
#endif
    if (oem_tokenize(line, tokens) != 2 || strcmp(tokens[1], "8080") != 0 || tokens[2] != NULL)
        return 1;
    parse_ip_quad("192.168.1.200", address);
    if (address[0] != 192 || address[3] != 200)
        return 1;
    memset(&message, 0, sizeof message);
    message.type = 6;
    rec_set_u32(message.text + QUEUE_MSG_OFF_command, 14);
    if (sizeof message != sizeof(long) + QUEUE_MSG_TEXT_SIZE || QUEUE_MSG_LEN_payload != 244 ||
        message.text[QUEUE_MSG_OFF_command] != 14 || send == NULL)
        return 1;
    puts("ok");
    return 0;
}
