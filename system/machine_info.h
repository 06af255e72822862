/* The board description: model, chips, flash, channel and port counts, versions.
 * Filled once per boot from /root/application/dvrinfo and kept in the shared segment. */
#ifndef DVR_SYSTEM_MACHINE_INFO_H
#define DVR_SYSTEM_MACHINE_INFO_H

#include "system/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MACHINE_INFO_SIZE 598

/* Fields: name, offset, width in bytes, kind. Text fields are NUL-padded; a value as long
 * as its field has no terminator. Bytes not listed are not written by the readers. */
#define MACHINE_INFO_FIELDS(F)                       \
    F(ram_size, 0, 4, u32)                           \
    F(flash_size, 8, 4, u32)                         \
    F(flash_kernel_start, 12, 4, u32)                \
    F(flash_app_start, 16, 4, u32)                   \
    F(library_stamp, 20, 4, u32)                     \
    F(model, 36, 16, text)                           \
    F(vendor, 52, 16, text)                          \
    F(cpu, 68, 16, text)                             \
    F(muxer, 84, 16, text)                           \
    F(encoder, 100, 16, text)                        \
    F(decoder, 116, 16, text)                        \
    F(video_chip, 132, 16, text)                     \
    F(video_decoder, 148, 16, text)                  \
    F(video_encoder, 164, 16, text)                  \
    F(flash_type, 180, 16, text)                     \
    F(firmware_version, 196, 16, text)               \
    F(firmware_version_copy, 212, 16, text)          \
    F(bootloader_version, 244, 16, text)             \
    F(kernel_version, 260, 32, text)                 \
    F(video_channels, 420, 2, u16)                   \
    F(total_frames, 422, 2, u16)                     \
    F(enc_frames, 424, 2, u16)                       \
    F(dec_frames, 426, 2, u16)                       \
    F(network_frames, 428, 2, u16)                   \
    F(audio_channels, 430, 2, u16)                   \
    F(sensor_ports, 432, 2, u16)                     \
    F(alarm_ports, 434, 2, u16)                      \
    F(spot_channels, 436, 2, u16)                    \
    F(encoder_chips, 438, 1, u8)                     \
    F(encoder_max_channels, 439, 1, u8)              \
    F(hdd_ports, 440, 1, u8)                         \
    F(esata_ports, 441, 1, u8)                       \
    F(esata_index, 442, 1, u8)                       \
    F(audio_chip, 443, 16, text)                     \
    F(audio_encoder, 459, 16, text)                  \
    F(disk_exclusion, 495, 20, u32_array)            \
    F(encoder_channel_max_frames, 555, 1, u8)        \
    F(hd_sd_type, 556, 8, text)                      \
    F(hw_oem, 564, 16, text)                         \
    F(jpeg_frames, 580, 2, u16)                      \
    F(rtc_chip, 582, 16, text)

#define MACHINE_INFO_OFFSET_(name, offset, width, kind) MACHINE_INFO_OFF_##name = offset,
#define MACHINE_INFO_WIDTH_(name, offset, width, kind) MACHINE_INFO_LEN_##name = width,
enum machine_info_offset { MACHINE_INFO_FIELDS(MACHINE_INFO_OFFSET_) };
enum machine_info_width { MACHINE_INFO_FIELDS(MACHINE_INFO_WIDTH_) };
#undef MACHINE_INFO_OFFSET_
#undef MACHINE_INFO_WIDTH_

typedef struct machine_info {
    unsigned char bytes[MACHINE_INFO_SIZE];
} machine_info;

/* Fills *machine_info_pointer from /root/application/dvrinfo, /proc/cmdline, the kernel
 * release and the firmware link "qv7358.bin" in the working directory. 0 when dvrinfo
 * exists but cannot be opened (nothing written); otherwise 1. */
int system_global_fill_machine_info(void);

/* Copies at most max bytes of the text between the first `start` in `text` and the next
 * `end` after it into out, without a terminator, and returns the text's whole length;
 * 0 (nothing copied) when an argument is null, a marker is missing or the text is empty. */
int get_value_between(const char *text, const char *start, const char *end, char *out, int max);

/* 1 when the dvrinfo line "video output" names PAL, else 0. */
int bootrom_check_pal(void);

#ifdef __cplusplus
}
#endif

#endif
