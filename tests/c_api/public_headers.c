/* The library's public headers as a C program of the recorder sees them: they compile as
 * C, and the program links against the static library. */
#include "platform/mount_point.h"
#include "status/calendar_time.h"
#include "status/signal_trap.h"
#include "status/status_accessors.h"
#include "storage/backup.h"
#include "storage/disk.h"
#include "storage/index.h"
#include "storage/index/flat_db.h"
#include "storage/index/flat_rebuild.h"
#include "storage/index/queries.h"
#include "storage/index/event_export.h"
#include "storage/index/search_db_record.h"
#include "storage/index/search_maps.h"
#include "storage/index/space_reclaim.h"
#include "storage/index/index_maintenance.h"
#include "storage/log.h"
#include "storage/usb.h"
#include "storage/recording/ps_file.h"
#include "storage/recording/ps_operations.h"
#include "system/config_flash.h"
#include "system/debug_log.h"
#include "system/gpio.h"
#include "system/i2c.h"
#include "system/ipc.h"
#include "system/log_mirror.h"
#include "system/machine_info.h"
#include "system/network.h"
#include "system/oem_options.h"
#include "system/password.h"
#include "system/process_helpers.h"
#include "system/record.h"
#include "system/rtc.h"
#include "system/shared_segment.h"
#include "system/system_global.h"
#include "system/timekeeping.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>

static shared_status status;

int main(void)
{
    machine_info record;
    uint32_t pos_word = 0;
    /* Linked, not called: they reach the host's /hdda and /proc. */
    void (*debug)(const char *, ...) = debug_log_write;
    int (*pids)(const char *, int, int *, uint32_t *) = proc_get_pids_by_name;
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
    /* Nor these: the interfaces, routes and programs are the host's. */
    int (*start)(int) = network_start;
    int (*route)(const char *, const unsigned char *, const unsigned char *, const unsigned char *, int) =
        net_route_add;
    int (*download)(const char *, const char *, const char *, const char *, const char *) = wget_start;
    void (*read_password)(const char *, char *) = sysinfo_read_password;
    struct timeval deadline = {0, 0}, left = {1, 1};
#endif
    /* Nor this: it writes a file. */
    int (*sysinfo)(const char *, const char *) = sysinfo_write;
    char hash[14];
    char line[] = "DEFAULT_WEB_PORT = 8080\n";
    char *tokens[OEM_MAX_TOKENS + 1];
    unsigned char address[4];
    /* Nor these: the shared segment, its lock and the flash are the recorder's. */
    system_global *(*attach)(void) = system_global_attach;
    int (*save)(const system_global *) = system_global_save;
    int (*check)(system_global *) = system_global_check_magic;
    int (*flash_write)(const void *, int) = config_flash_write;
    int (*lock)(void) = system_global_lock;
    unsigned char header[12] = {0};
    /* Nor these: the zone helper, the zone link and ntpdate are the recorder's. */
    int (*dst)(time_t, int) = time_get_dst;
    int (*link)(int) = time_zone_link;
    int (*ntp)(const char *, int *) = ntp_query;
    time_t (*calendar)(struct tm *) = time_tm_2_time_t;
    int hours = 0, minutes = -120;
    struct tm evening;
    ps_file_info info;
    ps_frame_info frame;
    unsigned char block[PS_HEADER_BLOCK_MAX];
    /* Linked, not called: it reads a file of the recorder's disks. */
    int (*read_info)(ps_file_info *, const char *) = ps_file_read_info;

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
    if (attach == NULL || save == NULL || check == NULL || flash_write == NULL || lock == NULL ||
        log_mirror_open(header) != 1 || log_mirror_write(header, header, 12) != 1)
        return 1;
    if (SYSTEM_GLOBAL_OFF_disk_mask != 839 || SYSTEM_GLOBAL_LEN_camera != 34 ||
        SYSTEM_GLOBAL_NUM_camera != 16 || SYSTEM_GLOBAL_OFF_camera_title != 0 ||
        SYSTEM_GLOBAL_OFF_video_standard_copy != 5525 || SYSTEM_MAGIC_NUMBER != 0x56312E30u ||
        load == NULL || options == NULL || oem_opt_avi_no_backup != -1 ||
        strcmp(oem_opt_table[0].name, "OPT_AVI_NO_BACKUP") != 0 || oem_opt_table[1].name != NULL)
        return 1;
#if DVR_BOARD_NEWER
    if (mac == NULL || start == NULL || route == NULL || download == NULL || read_password == NULL ||
        sizeof(net_route_entry) != 68)
        return 1;
    timeval_remaining(&deadline, &left);
    if (left.tv_sec != 0 || left.tv_usec != 0)
        return 1;
#endif
    snprintf(hash, sizeof hash, "%s", passwd_encrypt("6381"));
    if (sysinfo == NULL || strlen(hash) != 13 || passwd_check("6381", hash) != 1)
        return 1;
    if (oem_tokenize(line, tokens) != 2 || strcmp(tokens[1], "8080") != 0 || tokens[2] != NULL)
        return 1;
    parse_ip_quad("192.168.1.200", address);
    if (address[0] != 192 || address[3] != 200)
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
    /* The accessors on a status area of this program's own. */
    shared_status_pointer = &status;
    status_set_app_112(0x0102030405060708ULL);
#if DVR_BOARD_NEWER
    status_set_rec_file_minutes(10);
    if (status.bytes[SHARED_STATUS_APP_OFFSET + 282] != 10)
        return 1;
#else
    status_set_app_254(0x11223344);
    if (status.bytes[SHARED_STATUS_APP_OFFSET + 257] != 0x11)
        return 1;
#endif
    if (status.bytes[SHARED_STATUS_APP_OFFSET + 112] != 0x08 || status_get_app_112() != 0x0102030405060708ULL ||
        status_reset_disk_2() != 12000 || status_get_pos_value(&pos_word) != 0)
        return 1;
    if (sizeof(proc_info) != 524 || !str_is_number("1234") || str_is_number("12a") || debug == NULL ||
        pids == NULL)
        return 1;
    memset(&evening, 0, sizeof evening);
    evening.tm_hour = 23;
    evening.tm_min = 30;
    time_normalize(&hours, &minutes, 60);
    if (hours != -2 || minutes != 0 || time_tm_add_dst_hour(&evening)->tm_hour != 24 ||
        strcmp(time_zone_name(63), "Asia/Seoul") != 0 || time_zone_name(TIME_ZONE_COUNT) != NULL ||
        dst == NULL || link == NULL || ntp == NULL || calendar == NULL)
        return 1;
    /* Recording files: the decoded records and a block built from one. */
    memset(&info, 0, sizeof info);
    memset(&frame, 0, sizeof frame);
    info.bytes[PS_FILE_INFO_OFF_version] = 5;
    rec_set_u16(info.bytes + PS_FILE_INFO_OFF_ext_word, 0x1234);
    if (sizeof info != 360 || sizeof frame != 32 || PS_FILE_INFO_OFF_zone_offset != 296 ||
        PS_FRAME_INFO_OFF_dts_value != 22 || ps_header_build(block, &info) != 387 || block[22] != 0xE5 ||
        block[304] != 0x12 || block[305] != 0x34 || ps_header_write(NULL, &info) != 387 ||
        ps_header_checksum("abc", 3) != 0x00616263u || strcmp(ps_name_of_codec(0x85), "H264") != 0 ||
        read_info == NULL)
        return 1;
    /* Recording file operations: their records, and the estimate of a record (no file). */
    {
        search_db_record r;
        mpeg4_file_summary summary;
        int (*cut)(const char *, const char *, time_t, time_t, uint32_t, uint32_t, int64_t, int, const int *,
                   mpeg4_copy_progress) = mpeg4_file_cut;
        int64_t (*size)(const char *, time_t, time_t, uint32_t, uint32_t, const int *, mpeg4_size_progress) =
            mpeg4_file_size;
        memset(&r, 0, sizeof r);
        rec_set_u16(r.bytes + SEARCH_DB_RECORD_OFF_video_mask, 0x3);
        rec_set_u16(r.bytes + SEARCH_DB_RECORD_OFF_audio_mask, 0x1);
        rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_start, 1000);
        rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_end, 1100);
        rec_set_u32(r.bytes + SEARCH_DB_RECORD_OFF_file_size, 10000000);
        if (sizeof r != 108 || sizeof(mpeg4_file_info) != 22 || sizeof summary != 66 ||
            SEARCH_DB_RECORD_OFF_file_size != 94 || MPEG4_FILE_SUMMARY_OFF_audio_mask != 50 ||
            search_db_record_size_estimate(&r, 1000, 1100, 0xFFFFFFFFu) != 10000000 || cut == NULL || size == NULL)
            return 1;
    }
    /* The clock and the I2C bus: linked, not called (the devices are the board's). */
    {
        time_t (*clock_read)(void) = rtc_read;
        int (*clock_write)(time_t) = rtc_write;
        int (*clock_init)(void) = time_init;
        int (*bus_read)(int, int) = iic_read;
        int (*bus_write)(int, int, int) = iic_write_zq948;
        if (clock_read == NULL || clock_write == NULL || clock_init == NULL || bus_read == NULL ||
            bus_write == NULL)
            return 1;
    }
    {
        /* Linked, not called: they read and delete on the recorder's disks. */
        int (*month)(search_db_month_map *) = db_search;
        int (*reclaim)(const char *, int) = search_db_reclaim_space;
        int (*after)(const char *, time_t, int, int, search_db_progress) = search_db_delete_after;
        int (*merge)(search_db_progress) = search_db_merge_local_dbs;
#if DVR_BOARD_NEWER
        int (*export_event)(uint32_t, uint32_t, time_t, int, int, const char *, const volatile int *) =
            search_db_get_event_list;
        if (export_event == NULL)
            return 1;
#endif
        if (sizeof(search_db_month_map) != 134703 || SEARCH_DB_MONTH_MAP_OFF_map_channel_mask != 45423 ||
            search_db_is_keep_name("sysinfo.dat") != 1 || search_db_is_keep_name("a.idx") != 3 || month == NULL ||
            reclaim == NULL || after == NULL || merge == NULL)
            return 1;
    }
    /* Read-only: the root is never a mounted disk of its own. */
    if (disk_is_mount_point("/") != 0)
        return 1;
    puts("ok");
    return 0;
}
