/* The recorder's persistent configuration: one byte-packed record, little-endian and
 * unaligned, at the start of the shared segment and stored raw in flash and in USB
 * configuration images, so every offset and width below is a stored format. The older
 * board generation's record is the first 58,097 bytes of the newer one's. */
#ifndef DVR_SYSTEM_SYSTEM_GLOBAL_H
#define DVR_SYSTEM_SYSTEM_GLOBAL_H

#include "board_build.h"
#include "system/abi.h"
#include "system/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#if DVR_BOARD_NEWER
#define SYSTEM_GLOBAL_SIZE 63993
#else
#define SYSTEM_GLOBAL_SIZE 58097
#endif

/* system_magic: the bytes "0.1V". */
#define SYSTEM_MAGIC_NUMBER 0x56312E30u
/* config_version_major: a stored record of another layout version is not taken. */
#if DVR_BOARD_NEWER
#define System_Factory_Version 0x20170419u
#else
#define System_Factory_Version 0x20130712u
#endif

/* Fields (system/record.h): name, offset, count, width of one entry in bytes, kind. A
 * count above 1 is an array of equal entries one after another (per channel, per camera,
 * per user ...); `bytes` are raw bytes, an `entry` has a field list of its own (below). Text
 * fields are NUL-terminated inside their width and zero-padded. Fields named app_OFFSET
 * belong to the recorder's programs: the library knows only where they lie and their
 * factory default. Bytes not listed are zero in the factory image. */
#define SYSTEM_GLOBAL_COMMON_FIELDS(F, R)              \
    F(R, system_magic, 0, 1, 4, u32)                   \
    F(R, video_standard, 4, 1, 4, u32)                 \
    F(R, config_version_major, 8, 1, 4, u32)           \
    F(R, system_minor, 12, 1, 4, u32)                  \
    F(R, video_standard_mode, 17, 1, 1, u8)            \
    F(R, vga_resolution, 19, 1, 1, u8)                 \
    F(R, ip_address, 24, 1, 4, bytes)                  \
    F(R, netmask, 28, 1, 4, bytes)                     \
    F(R, gateway, 32, 1, 4, bytes)                     \
    F(R, network_flags, 36, 1, 4, u32)                 \
    F(R, service_port, 40, 1, 2, u16)                  \
    F(R, second_service_port, 42, 1, 2, u16)           \
    F(R, bandwidth_limit, 50, 1, 2, u16)               \
    F(R, web_port, 52, 1, 2, u16)                      \
    F(R, send_stream_when_hidden, 54, 1, 1, u8)        \
    F(R, upnp, 55, 1, 1, u8)                           \
    F(R, camera, 66, 16, 34, entry)                    \
    F(R, admin_password, 610, 1, 10, text)             \
    F(R, user_password_digits, 620, 4, 1, u8)          \
    F(R, network_password, 624, 1, 202, text)          \
    F(R, password_prompts, 826, 1, 4, u32)             \
    F(R, app_835, 835, 1, 1, u8)                       \
    F(R, disk_mask, 839, 1, 4, u32)                    \
    F(R, disk_arrangement, 861, 1, 1, u8)              \
    F(R, backup_hdd_slot, 862, 4, 28, entry)           \
    F(R, hdd_table, 992, 5, 117, entry)                \
    F(R, app_1589, 1589, 1, 1, u8)                     \
    F(R, log_dir_choice, 1596, 1, 1, u8)               \
    F(R, auto_backup_fs, 1597, 1, 1, u8)               \
    F(R, main_resolution, 1599, 16, 1, u8)             \
    F(R, quality, 1615, 16, 1, u8)                     \
    F(R, main_frame_rate, 1631, 16, 1, u8)             \
    F(R, main_resolution_copy, 1647, 16, 1, u8)        \
    F(R, quality_copy, 1663, 16, 1, u8)                \
    F(R, main_frame_rate_copy, 1679, 16, 1, u8)        \
    F(R, motion_sensitivity, 1695, 16, 1, u8)          \
    F(R, motion_area, 1711, 16, 64, bytes)             \
    F(R, record_schedule, 2735, 16, 168, bytes)        \
    F(R, app_5423, 5423, 16, 2, u16)                   \
    F(R, post_alarm_time, 5519, 1, 2, u16)             \
    F(R, pre_alarm_time, 5521, 1, 2, u16)              \
    F(R, watermark, 5523, 1, 2, u16)                   \
    F(R, video_standard_copy, 5525, 1, 1, u8)          \
    F(R, continuous_recording, 5526, 1, 1, u8)         \
    F(R, vga_deinterlace, 5527, 1, 1, u8)              \
    F(R, app_5528, 5528, 1, 1, u8)                     \
    F(R, app_5530, 5530, 1, 1, u8)                     \
    F(R, app_5535, 5535, 1, 1, u8)                     \
    F(R, app_5537, 5537, 1, 1, u8)                     \
    F(R, board_variant, 5539, 1, 1, u8)                \
    F(R, app_5541, 5541, 1, 1, u8)                     \
    F(R, app_5553, 5553, 16, 1, u8)                    \
    F(R, app_5569, 5569, 1, 1, u8)                     \
    F(R, app_5570, 5570, 1, 1, u8)                     \
    F(R, variant, 5571, 1, 1, u8)                      \
    F(R, app_5572, 5572, 1, 1, u8)                     \
    F(R, app_5573, 5573, 1, 1, u8)                     \
    F(R, alarm_schedule, 5735, 1, 168, bytes)          \
    F(R, alarm_input_type, 6135, 1, 1, u8)             \
    F(R, alarm_output_mask, 6136, 1, 2, u16)           \
    F(R, app_6141, 6141, 1, 1, u8)                     \
    F(R, date_format, 6145, 1, 1, u8)                  \
    F(R, time_format, 6146, 1, 1, u8)                  \
    F(R, app_6147, 6147, 2, 1, u8)                     \
    F(R, language, 6149, 1, 1, u8)                     \
    F(R, app_6150, 6150, 1, 1, u8)                     \
    F(R, app_6151, 6151, 1, 1, u8)                     \
    F(R, camera_border, 6152, 1, 1, u8)                \
    F(R, osd_hide, 6157, 1, 1, u8)                     \
    F(R, status_bar_auto_hide, 6158, 1, 1, u8)         \
    F(R, app_6159, 6159, 1, 1, u8)                     \
    F(R, font_size, 6160, 1, 1, u8)                    \
    F(R, basic_screen_mode, 6161, 1, 1, u8)            \
    F(R, division_order, 6169, 10, 16, bytes)          \
    F(R, app_6329, 6329, 4, 1, u8)                     \
    F(R, app_6333, 6333, 80, 1, u8)                    \
    F(R, app_6413, 6413, 16, 1, u8)                    \
    F(R, app_6433, 6433, 4, 1, u8)                     \
    F(R, key_tone, 6451, 1, 1, u8)                     \
    F(R, app_6452, 6452, 16, 1, u8)                    \
    F(R, audio_mapping, 6468, 16, 1, u8)               \
    F(R, app_6496, 6496, 1, 1, u8)                     \
    F(R, user_name, 6501, 4, 10, text)                 \
    F(R, user_password, 6541, 4, 10, text)             \
    F(R, user_level, 6597, 4, 1, u8)                   \
    F(R, app_6757, 6757, 6, 1, u8)                     \
    F(R, dvr_id, 7071, 1, 32, text)                    \
    F(R, time_zone, 7407, 1, 4, u32)                   \
    F(R, dst_manual, 7411, 1, 1, u8)                   \
    F(R, ext_flag, 7412, 1, 1, u8)                     \
    F(R, dst_start_minute, 7417, 1, 4, u32)            \
    F(R, dst_start_hour, 7421, 1, 4, u32)              \
    F(R, dst_start_day, 7425, 1, 4, u32)               \
    F(R, dst_start_month, 7429, 1, 4, u32)             \
    F(R, dst_end_minute, 7461, 1, 4, u32)              \
    F(R, dst_end_hour, 7465, 1, 4, u32)                \
    F(R, dst_end_day, 7469, 1, 4, u32)                 \
    F(R, dst_end_month, 7473, 1, 4, u32)               \
    F(R, ntp_server, 7533, 1, 32, text)                \
    F(R, app_7565, 7565, 1, 1, u8)                     \
    F(R, dst_by_zone, 7567, 1, 1, u8)                  \
    F(R, ptz, 7581, 16, 2316, entry)                   \
    F(R, app_44637, 44637, 16, 140, entry)             \
    F(R, acting_user, 46877, 1, 1, u8)                 \
    F(R, auto_logout, 46878, 1, 1, u8)                 \
    F(R, app_46879, 46879, 1, 1, u8)                   \
    F(R, startup_login, 46887, 1, 1, u8)               \
    F(R, email_schedule, 47140, 1, 168, bytes)         \
    F(R, network_resolution, 48598, 16, 1, u8)         \
    F(R, app_48614, 48614, 16, 1, u8)                  \
    F(R, network_frame_rate, 48630, 16, 1, u8)         \
    F(R, second_stream, 48647, 1, 1, u8)               \
    F(R, app_48666, 48666, 16, 1, u8)                  \
    F(R, mobile_resolution, 48686, 16, 1, u8)          \
    F(R, mobile_frame_rate, 48702, 16, 1, u8)          \
    F(R, app_48718, 48718, 1, 1, u8)                   \
    F(R, app_48719, 48719, 16, 1, u8)                  \
    F(R, user_log_mode, 48810, 1, 1, u8)               \
    F(R, app_49011, 49011, 1, 1, u8)                   \
    F(R, ftp_schedule, 49012, 1, 168, bytes)           \
    F(R, app_49188, 49188, 1, 1, u8)                   \
    F(R, app_49189, 49189, 1, 1, u8)                   \
    F(R, user_log_switch, 49193, 1, 1, u8)             \
    F(R, app_49199, 49199, 22, 16, bytes)              \
    F(R, user_monitor, 49711, 1, 1, u8)                \
    F(R, app_49712, 49712, 22, 12, bytes)              \
    F(R, extra_user_name, 50096, 16, 10, text)         \
    F(R, extra_user_password, 50356, 16, 10, text)     \
    F(R, host_name, 50643, 1, 34, text)                \
    F(R, service_password, 50677, 1, 16, text)         \
    F(R, app_50693, 50693, 1, 1, u8)                   \
    F(R, app_50702, 50702, 1, 1, u8)                   \
    F(R, channel_bit, 50893, 16, 2, u16)               \
    F(R, app_50976, 50976, 16, 1, u8)                  \
    F(R, app_51209, 51209, 16, 1, u8)                  \
    F(R, pos_line_end, 52553, 16, 1, u8)               \
    F(R, app_52617, 52617, 16, 1, u8)                  \
    F(R, app_52633, 52633, 16, 1, u8)                  \
    F(R, pos_channel, 52665, 16, 1, u8)

/* The newer generation's part beyond the older record's end. */
#define SYSTEM_GLOBAL_NEWER_FIELDS(F, R)               \
    F(R, app_59665, 59665, 1, 168, bytes)

#if DVR_BOARD_NEWER
#define SYSTEM_GLOBAL_FIELDS(F, R) SYSTEM_GLOBAL_COMMON_FIELDS(F, R) SYSTEM_GLOBAL_NEWER_FIELDS(F, R)
#else
#define SYSTEM_GLOBAL_FIELDS(F, R) SYSTEM_GLOBAL_COMMON_FIELDS(F, R)
#endif

/* Entries with fields of their own; offsets are inside one entry. */

/* `camera`: one per camera. Bit 0 of camera_shown: 1 shown, 0 covert. */
#define SYSTEM_GLOBAL_CAMERA_FIELDS(F, R)              \
    F(R, camera_title, 0, 1, 16, text)                 \
    F(R, camera_shown, 16, 1, 1, u8)                   \
    F(R, camera_picture, 17, 3, 1, u8)                 \
    F(R, camera_app_20, 20, 1, 1, u8)                  \
    F(R, camera_picture_21, 21, 1, 1, u8)              \
    F(R, camera_app_22, 22, 2, 1, u8)                  \
    F(R, camera_ptz_protocol, 24, 1, 1, u8)            \
    F(R, camera_ptz_address, 25, 1, 1, u8)             \
    F(R, camera_app_26, 26, 1, 1, u8)                  \
    F(R, camera_app_27, 27, 1, 1, u8)                  \
    F(R, camera_app_28, 28, 1, 1, u8)                  \
    F(R, camera_app_29, 29, 1, 1, u8)                  \
    F(R, camera_app_30, 30, 1, 1, u8)                  \
    F(R, camera_app_31, 31, 3, 1, u8)

/* `ptz`: the presets of one camera, then bytes of the recorder's programs. */
#define SYSTEM_GLOBAL_PTZ_FIELDS(F, R)                 \
    F(R, ptz_preset, 0, 64, 36, entry)                 \
    F(R, ptz_app_2304, 2304, 1, 12, bytes)

#define SYSTEM_GLOBAL_PTZ_PRESET_FIELDS(F, R)          \
    F(R, ptz_preset_name, 0, 1, 32, text)              \
    F(R, ptz_preset_app_32, 32, 1, 4, bytes)

/* `app_44637`: one per camera. */
#define SYSTEM_GLOBAL_APP_44637_FIELDS(F, R)           \
    F(R, app_44637_pair, 0, 64, 2, bytes)              \
    F(R, app_44637_tail, 128, 1, 12, bytes)

/* `backup_hdd_slot`: one per USB backup disk. */
#define SYSTEM_GLOBAL_BACKUP_SLOT_FIELDS(F, R)         \
    F(R, backup_slot_enable, 0, 1, 1, u8)              \
    F(R, backup_slot_mounted, 1, 1, 1, u8)             \
    F(R, backup_slot_status, 2, 1, 1, u8)              \
    F(R, backup_slot_device, 12, 1, 16, text)

/* `hdd_table`: one per internal disk port; kind 3 is a SATA/ATA disk, and the text holds
 * the disk's device name. */
#define SYSTEM_GLOBAL_HDD_FIELDS(F, R)                 \
    F(R, hdd_kind, 10, 1, 1, u8)                       \
    F(R, hdd_device, 15, 1, 102, text)

/* For C: SYSTEM_GLOBAL_OFF_<name>, SYSTEM_GLOBAL_LEN_<name> (one entry) and
 * SYSTEM_GLOBAL_NUM_<name> (entries), used with the helpers of system/record.h, e.g.
 *   rec_get_u16(p->bytes + SYSTEM_GLOBAL_OFF_web_port)
 *   p->bytes[SYSTEM_GLOBAL_OFF_camera + i * SYSTEM_GLOBAL_LEN_camera + SYSTEM_GLOBAL_OFF_camera_shown] */
DVR_RECORD_CONSTANTS(SYSTEM_GLOBAL, SYSTEM_GLOBAL_FIELDS)
DVR_RECORD_CONSTANTS(SYSTEM_GLOBAL, SYSTEM_GLOBAL_CAMERA_FIELDS)
DVR_RECORD_CONSTANTS(SYSTEM_GLOBAL, SYSTEM_GLOBAL_PTZ_FIELDS)
DVR_RECORD_CONSTANTS(SYSTEM_GLOBAL, SYSTEM_GLOBAL_PTZ_PRESET_FIELDS)
DVR_RECORD_CONSTANTS(SYSTEM_GLOBAL, SYSTEM_GLOBAL_APP_44637_FIELDS)
DVR_RECORD_CONSTANTS(SYSTEM_GLOBAL, SYSTEM_GLOBAL_BACKUP_SLOT_FIELDS)
DVR_RECORD_CONSTANTS(SYSTEM_GLOBAL, SYSTEM_GLOBAL_HDD_FIELDS)

typedef struct system_global {
    unsigned char bytes[SYSTEM_GLOBAL_SIZE];
} system_global;

/* Builds the factory-default record for a channel count and a variant (1 and 8 have
 * variant bytes of their own), reading the board description through
 * machine_info_pointer and the video standard from the board, then applies the OEM
 * default options ("./oem_data/default_config.dat"). Returns 1. */
int system_global_set_default(system_global *record, int channels, int variant);

#ifdef __cplusplus
}
#endif

#endif
