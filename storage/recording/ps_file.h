/* Recording files (".ps"): the info block at offset 0 that tells version, video standard,
 * codecs, picture sizes and camera titles, then the frames from offset 387 on, each behind
 * a 32-byte frame header. Numbers inside the file are big-endian; the decoded records
 * below, exchanged with the recorder's programs, are little-endian (system/record.h).
 *
 * Nothing here keeps state or takes a lock: every call works on the caller's buffers or on
 * a file it opens and closes itself. Files are opened read-only, never through a symbolic
 * link and only when they are regular files. */
#ifndef DVR_STORAGE_RECORDING_PS_FILE_H
#define DVR_STORAGE_RECORDING_PS_FILE_H

#include "system/abi.h"
#include "system/record.h"

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Layout ----------------------------------------------------------------------------- */

#define PS_FILE_INFO_SIZE 360
#define PS_FRAME_INFO_SIZE 32
/* Bytes of info block that every writer puts in front of the frames, whatever the version:
 * the frames start here. */
#define PS_FRAME_DATA_START 387
/* What a buffer for ps_header_build holds: the longest block (version 5). */
#define PS_HEADER_BLOCK_MAX 387
#define PS_FRAME_HEADER_SIZE 32
/* The largest frame (header included) that the parser accepts. */
#define PS_FRAME_SIZE_MAX 0x17FC00
/* The smallest: a frame is at least its header. */
#define PS_FRAME_SIZE_MIN 32

/* Codes of the info block and the frame headers; ps_name_of_* give their names. */
#define PS_STANDARD_NTSC 0
#define PS_STANDARD_PAL 1
#define PS_RESOLUTION_D1 0
#define PS_RESOLUTION_HALF 1
#define PS_RESOLUTION_CIF 2
#define PS_RESOLUTION_UNKNOWN 0xFF
#define PS_CODEC_MJPEG 0x80
#define PS_CODEC_MPEG4 0x84
#define PS_CODEC_H264 0x85
#define PS_CODEC_ULAW_PCML 0x90
#define PS_CODEC_IMA_ADPCM 0x91
#define PS_CODEC_G723_ADPCM 0x94
#define PS_ENCODER_QV7358 0xA0
#define PS_ENCODER_SOLO6010 0xA1
/* Stream types of ps_frame_info. */
#define PS_STREAM_VIDEO 2
#define PS_STREAM_AUDIO 3

/* ps_file_info, the decoded info block. The reader clears all 360 bytes first; titles are
 * zero-terminated. The fields from ext_word on exist in version-5 blocks only and are
 * carried through unchanged. */
#define PS_FILE_INFO_FIELDS(F, R)          \
    F(R, version, 0, 1, 1, u8)             \
    F(R, video_standard, 1, 1, 1, u8)      \
    F(R, video_codec, 2, 1, 1, u8)         \
    F(R, audio_codec, 3, 1, 1, u8)         \
    F(R, encoder, 4, 1, 1, u8)             \
    F(R, resolution, 5, 16, 1, u8)         \
    F(R, title, 21, 16, 16, text)          \
    F(R, ext_word, 277, 1, 2, u16)         \
    F(R, ext_flag, 279, 1, 1, u8)          \
    F(R, frame_rate, 280, 16, 1, u8)       \
    F(R, zone_offset, 296, 1, 4, i32)      \
    F(R, ext_byte1, 300, 1, 1, u8)         \
    F(R, ext_byte2, 301, 1, 1, u8)         \
    F(R, ext_text, 302, 1, 40, bytes)      \
    F(R, ext_byte3, 342, 1, 1, u8)         \
    F(R, ext_byte4, 343, 1, 1, u8)

DVR_RECORD_CONSTANTS(PS_FILE_INFO, PS_FILE_INFO_FIELDS)

typedef struct ps_file_info {
    unsigned char bytes[PS_FILE_INFO_SIZE];
} ps_file_info;

/* ps_frame_info, one parsed frame header. Byte 1 is written 0 with the channel; the parser
 * never writes bytes 26..29. Sizes count the 32-byte header. Time: a video frame's header
 * bytes 28..31, an audio frame's bytes 9..12. */
#define PS_FRAME_INFO_FIELDS(F, R)         \
    F(R, channel, 0, 1, 1, u8)             \
    F(R, channel_high, 1, 1, 1, u8)        \
    F(R, stream_type, 2, 1, 2, u16)        \
    F(R, picture_type, 4, 1, 2, u16)       \
    F(R, cur_size, 6, 1, 4, u32)           \
    F(R, prev_size, 10, 1, 4, u32)         \
    F(R, time, 14, 1, 4, u32)              \
    F(R, pts_value, 18, 1, 4, u32)         \
    F(R, dts_value, 22, 1, 4, u32)         \
    F(R, resolution, 30, 1, 1, u8)         \
    F(R, pal, 31, 1, 1, u8)

DVR_RECORD_CONSTANTS(PS_FRAME_INFO, PS_FRAME_INFO_FIELDS)

typedef struct ps_frame_info {
    unsigned char bytes[PS_FRAME_INFO_SIZE];
} ps_frame_info;

/* ---- Checksum and info blocks ----------------------------------------------------------- */

/* XOR of the big-endian 32-bit words of data, the last 1 to 3 bytes taken as one
 * big-endian number; 0 for a length of 0 or less. */
uint32_t ps_header_checksum(const void *data, int length);

/* Width and height in 16-pixel units of a resolution code (0, 1, 2) for a video standard
 * (1 PAL, any other NTSC): 1 and the pair written, or 0 and nothing written. */
int ps_picture_size_mb(int video_standard, int resolution, unsigned char *width,
                       unsigned char *height);

/* The info block of one version built from info into block, bytes 4..7 44 00 04 00 (no
 * checksum); the block's length: 292 for versions 2 to 4, 387 for version 5. Titles are cut
 * to 15 characters (12 in version 3, none in version 2). */
int ps_header_build_v2(unsigned char *block, const ps_file_info *info);
int ps_header_build_v3(unsigned char *block, const ps_file_info *info);
int ps_header_build_v4(unsigned char *block, const ps_file_info *info);
int ps_header_build_v5(unsigned char *block, const ps_file_info *info);

/* The block of info's version (3, 4, 5; any other builds version 2) into block, which
 * holds PS_HEADER_BLOCK_MAX bytes; its length. */
int ps_header_build(unsigned char *block, const ps_file_info *info);

/* Builds the block with its checksum in bytes 4..7 and, when stream is not null, writes it
 * with one fwrite and flushes the stream: the block's length, or -1 when the write or the
 * flush failed (errno set). With a null stream nothing is written and the length returned. */
int ps_header_write(FILE *stream, const ps_file_info *info);

/* Decodes the info block of the file at path into info (cleared first): 0; -1 when the
 * file cannot be opened or holds fewer than 387 bytes; -2 for a version outside 2..5, or
 * when the frame scan of a version-2 or version-3 file settles nothing (info then holds
 * what was decoded). */
int ps_file_read_info(ps_file_info *info, const char *path);

/* The frame scan of version-2 and version-3 files, from the stream's position (387): the
 * audio codec and encoder from the first audio frame, each channel's resolution and the
 * standard from its I-frames, for at most 100 I-frames. 0 when the audio codec was settled
 * and an I-frame of a channel seen before followed, else -2. The stream is left behind the
 * last frame looked at. */
int ps_file_fix_codecs(FILE *stream, ps_file_info *info);

/* ---- Frame headers ---------------------------------------------------------------------- */

/* 1 when the 32 bytes of header are a frame header the library takes (stream id 0xEn or
 * 0xCn, size 32 to PS_FRAME_SIZE_MAX, picture type 1 to 3), frame filled; 0 otherwise, with
 * one debug-log line naming file_name and position. A bad stream id leaves frame as it
 * was; a bad size or picture type leaves the fields decoded before the test. */
int ps_frame_header_parse(const unsigned char *header, ps_frame_info *frame, const char *file_name,
                          off_t position);

/* Writes *size as the header's previous-frame size (bytes 21..23, marker bits set), then
 * sets *size to this header's own size: called once per frame in file order, it chains the
 * previous sizes of a file being written. */
void ps_frame_set_prev_size(unsigned char *header, uint32_t *size);

/* Byte 27 keeps its picture type (bits 0-1) and gets pair's low two bits in bits 2-3 and
 * bit's low bit in bit 4, bits 5-7 cleared; bytes 28..31 get the current time, big-endian. */
void ps_frame_set_flags_time(unsigned char *header, int bit, int pair);

/* 1 when the checksum of the length - 32 payload bytes behind the header at frame differs
 * from the value of header bytes 9..13, 0 when they agree; 1 for a length below 32 (no
 * whole header). An audio frame's bytes 9..12 are its time, so it does not agree. */
int ps_frame_check_payload(const unsigned char *frame, int length);

/* Looks for the next frame start (00 00 01 and a byte of 0xC0 or more) from fd's offset on,
 * printing where it starts and what it found on standard output: 1 with fd on the start,
 * 0 when the file ends (or a read fails) first. */
int s_skip_invalid_frame(int fd, const char *file_name);

/* ---- Names ------------------------------------------------------------------------------ */

/* Constant names of the codes ("NTSC", "D1", "H264", "QV7358" ...); "UNKNOWN" for a code
 * outside the tables. */
const char *ps_name_of_standard(int code);
const char *ps_name_of_resolution(int code);
const char *ps_name_of_codec(int code);
const char *ps_name_of_encoder(int code);

#ifdef __cplusplus
}
#endif

#endif
