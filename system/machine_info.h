/* The board description: model, chips, flash, channel and port counts, versions.
 * Filled once per boot from /root/application/dvrinfo and kept in the shared segment. */
#ifndef DVR_SYSTEM_MACHINE_INFO_H
#define DVR_SYSTEM_MACHINE_INFO_H

#include "system/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MACHINE_INFO_SIZE 598

/* Fields (system/record.h): name, offset, count, width in bytes, kind. Text fields are
 * NUL-padded; a value as long as its field has no terminator. Bytes not listed are not
 * written by the readers. */
#define MACHINE_INFO_FIELDS(F, R)                      \
    F(R, ram_size, 0, 1, 4, u32)                       \
    F(R, flash_size, 8, 1, 4, u32)                     \
    F(R, flash_kernel_start, 12, 1, 4, u32)            \
    F(R, flash_app_start, 16, 1, 4, u32)               \
    F(R, library_stamp, 20, 1, 4, u32)                 \
    F(R, model, 36, 1, 16, text)                       \
    F(R, vendor, 52, 1, 16, text)                      \
    F(R, cpu, 68, 1, 16, text)                         \
    F(R, muxer, 84, 1, 16, text)                       \
    F(R, encoder, 100, 1, 16, text)                    \
    F(R, decoder, 116, 1, 16, text)                    \
    F(R, video_chip, 132, 1, 16, text)                 \
    F(R, video_decoder, 148, 1, 16, text)              \
    F(R, video_encoder, 164, 1, 16, text)              \
    F(R, flash_type, 180, 1, 16, text)                 \
    F(R, firmware_version, 196, 1, 16, text)           \
    F(R, firmware_version_copy, 212, 1, 16, text)      \
    F(R, bootloader_version, 244, 1, 16, text)         \
    F(R, kernel_version, 260, 1, 32, text)             \
    F(R, video_channels, 420, 1, 2, u16)               \
    F(R, total_frames, 422, 1, 2, u16)                 \
    F(R, enc_frames, 424, 1, 2, u16)                   \
    F(R, dec_frames, 426, 1, 2, u16)                   \
    F(R, network_frames, 428, 1, 2, u16)               \
    F(R, audio_channels, 430, 1, 2, u16)               \
    F(R, sensor_ports, 432, 1, 2, u16)                 \
    F(R, alarm_ports, 434, 1, 2, u16)                  \
    F(R, spot_channels, 436, 1, 2, u16)                \
    F(R, encoder_chips, 438, 1, 1, u8)                 \
    F(R, encoder_max_channels, 439, 1, 1, u8)          \
    F(R, hdd_ports, 440, 1, 1, u8)                     \
    F(R, esata_ports, 441, 1, 1, u8)                   \
    F(R, esata_index, 442, 1, 1, u8)                   \
    F(R, audio_chip, 443, 1, 16, text)                 \
    F(R, audio_encoder, 459, 1, 16, text)              \
    F(R, disk_exclusion, 495, 5, 4, u32)               \
    F(R, encoder_channel_max_frames, 555, 1, 1, u8)    \
    F(R, hd_sd_type, 556, 1, 8, text)                  \
    F(R, hw_oem, 564, 1, 16, text)                     \
    F(R, jpeg_frames, 580, 1, 2, u16)                  \
    F(R, rtc_chip, 582, 1, 16, text)

DVR_RECORD_CONSTANTS(MACHINE_INFO, MACHINE_INFO_FIELDS)

typedef struct machine_info {
    unsigned char bytes[MACHINE_INFO_SIZE];
} machine_info;

/* Fills *machine_info_pointer from /root/application/dvrinfo, /proc/cmdline, the kernel
 * release and the firmware link "qv7358.bin" in the working directory. 0 when dvrinfo
 * exists but cannot be opened (nothing written); otherwise 1. */
int system_global_fill_machine_info(void);

/* Copies at most max bytes of the text between the first `start` in `text` and the next
 * `end` after it into out, without a terminator, and returns the text's whole length (a null
 * out copies nothing); 0 (nothing copied) when text, start or end is null, a marker is
 * missing or the text is empty. */
int get_value_between(const char *text, const char *start, const char *end, char *out, int max);

/* 1 when the dvrinfo line "video output" names PAL, else 0. */
int bootrom_check_pal(void);

#ifdef __cplusplus
}
#endif

#endif
