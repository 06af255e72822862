/* Operations on recording files for the recorder's backup and playback: the picture size and
 * the bytes of a time window, a file's summary, the estimate of a window's bytes from an
 * index record, the time at which a byte budget is used up, the bytes of a cut, the cut of a
 * time window into a new file and the copy of a file. They walk the frames from offset 387
 * (storage/recording/ps_file.h) and report on standard output with the texts given below.
 *
 * Channel masks have bit n for camera n (0..15). Frame times are seconds since 1970 (u32).
 * Progress callbacks may be null; what they return is ignored. A stop flag points to an int
 * of the caller that another thread or a signal handler may set: it is read before every
 * frame, and a null one never stops. The operations hold no lock and keep no state; their
 * frame buffer is on the heap. */
#ifndef DVR_STORAGE_RECORDING_PS_OPERATIONS_H
#define DVR_STORAGE_RECORDING_PS_OPERATIONS_H

#include "storage/index/search_db_record.h"
#include "system/abi.h"
#include "system/record.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* mpeg4_file_info, the result of mpeg4_file_get_info_from (22 bytes). size_class: 1 full
 * picture, 2 half height, 3 quarter, from camera 1's resolution code; width and height in
 * pixels (720 x 480/576, 720 x 240/288, 360 x 240/288 for NTSC/PAL); from and length as the
 * caller gave them; bytes: of the selected frames in the window, low 32 bits. */
#define MPEG4_FILE_INFO_SIZE 22
#define MPEG4_FILE_INFO_FIELDS(F, R)        \
    F(R, video_standard, 0, 1, 1, u8)       \
    F(R, size_class, 1, 1, 1, u8)           \
    F(R, width, 2, 1, 4, u32)               \
    F(R, height, 6, 1, 4, u32)              \
    F(R, from, 10, 1, 4, i32)               \
    F(R, length, 14, 1, 4, i32)             \
    F(R, bytes, 18, 1, 4, u32)

DVR_RECORD_CONSTANTS(MPEG4_FILE_INFO, MPEG4_FILE_INFO_FIELDS)

typedef struct mpeg4_file_info {
    unsigned char bytes[MPEG4_FILE_INFO_SIZE];
} mpeg4_file_info;

/* mpeg4_file_summary, the result of mpeg4_file_get_picture_info: 62 bytes used of a 66-byte
 * buffer that the caller clears. start_time, end_time: the first and the last video frame's
 * time; bytes: the sizes of all frames (low 32 bits); frame_count: video and audio frames;
 * the masks: the cameras with a video or an audio frame; data_start 387; data_end 387 +
 * bytes. */
#define MPEG4_FILE_SUMMARY_SIZE 66
#define MPEG4_FILE_SUMMARY_FIELDS(F, R)     \
    F(R, video_standard, 0, 1, 1, u8)       \
    F(R, size_class, 1, 1, 1, u8)           \
    F(R, width, 2, 1, 4, u32)               \
    F(R, height, 6, 1, 4, u32)              \
    F(R, start_time, 10, 1, 4, u32)         \
    F(R, end_time, 14, 1, 4, u32)           \
    F(R, bytes, 18, 1, 4, u32)              \
    F(R, frame_count, 22, 1, 4, u32)        \
    F(R, video_mask, 26, 1, 4, u32)         \
    F(R, reserved_30, 30, 1, 20, bytes)     \
    F(R, audio_mask, 50, 1, 4, u32)         \
    F(R, data_start, 54, 1, 4, u32)         \
    F(R, data_end, 58, 1, 4, u32)

DVR_RECORD_CONSTANTS(MPEG4_FILE_SUMMARY, MPEG4_FILE_SUMMARY_FIELDS)

typedef struct mpeg4_file_summary {
    unsigned char bytes[MPEG4_FILE_SUMMARY_SIZE];
} mpeg4_file_summary;

/* Progress of mpeg4_file_get_info_from: the file, its size and the offset reached. */
typedef void (*mpeg4_info_progress)(const char *path, int64_t file_size, int64_t offset);
/* Progress of mpeg4_file_time_at_size: the byte budget in KiB. */
typedef void (*mpeg4_budget_progress)(int64_t limit_kib);
/* Progress of mpeg4_file_size: the file's size and the offset reached, in KiB. */
typedef void (*mpeg4_size_progress)(int64_t file_kib, int64_t offset_kib);
/* Progress of mpeg4_file_cut and mpeg4_file_copy: the source and the total in KiB. */
typedef void (*mpeg4_copy_progress)(const char *source, int64_t total_kib);

/* The picture size of the file and the bytes of the frames of the cameras in channel_mask
 * from `from` seconds after its first video frame, up to `length` seconds after it (no end
 * when length is 0 or less): 1 and info_out filled, or 0 ("mpeg4_file_get_info_from:LINE"
 * on standard output) when the file cannot be stat'ed or opened, info_out is null, or a
 * frame header does not parse. progress is called whenever the part read is a multiple of
 * 5 % (files above 1 KiB). */
int mpeg4_file_get_info_from(const char *path, int from, int length, uint32_t channel_mask,
                             mpeg4_file_info *info_out, mpeg4_info_progress progress);

/* The summary of every frame of the file: 1 ("start time %d end time %d" on standard
 * output), or 0 when the file cannot be stat'ed or opened, is shorter than 16 bytes,
 * summary_out is null, or a frame header does not parse ("fail: get picture info"). */
int mpeg4_file_get_picture_info(const char *path, mpeg4_file_summary *summary_out);

/* Estimated bytes of the record's recording from `from` to `to` for the cameras in
 * channel_mask: its audio counted at 4096 bytes a second per audio camera, the rest of its
 * file size shared out among its video cameras, the sum scaled by the part of the record's
 * time that the window covers (negative when they do not overlap). 0 for a record whose
 * end is not after its start; saturates at the limits of int. */
int search_db_record_size_estimate(const search_db_record *record, time_t from, time_t to,
                                   uint32_t channel_mask);

/* The local start time of a recording path ".../YYYYMMDD_HHMMSS...": above 0; otherwise
 * (a null path, one without '/', a base name shorter than 15 characters, a time that does
 * not convert) a "time " line on standard error and 0 or the conversion's result. */
time_t ps_path_to_time(const char *path);

/* Walks the frames of the cameras in channel_mask from the first one at or after base_time
 * + offset seconds (base_time 0: the name's start time, or the first such frame's time when
 * the name tells none), adding 32 + payload bytes of each to the 387 header bytes until
 * byte_limit is reached: the time of the last such frame reached, 0 when none (or the file
 * cannot be stat'ed or opened: "open file fail"). A header that does not parse ends the walk
 * ("get info fail 1"). At least one frame is looked at. progress gets the budget in KiB each
 * time the part of it read grew by more than 4 %. */
time_t mpeg4_file_time_at_size(const char *path, int offset, int ignored, uint32_t channel_mask,
                               int64_t byte_limit, time_t base_time, mpeg4_budget_progress progress);

/* The bytes that mpeg4_file_cut with the same window and masks writes when no size limit
 * stops it (the 387 header bytes included); 0 when the file cannot be stat'ed or opened
 * ("open file fail"). The count up to then when the stop flag is set ("check stop,
 * fun=mpeg4_file_size"). progress as in mpeg4_file_time_at_size, with the file's size and
 * the offset reached. */
int64_t mpeg4_file_size(const char *path, time_t start_time, time_t end_time, uint32_t video_mask,
                        uint32_t audio_mask, const int *stop_flag, mpeg4_size_progress progress);

/* Cuts the window [start_time, end_time] into target (created or truncated, mode 0644):
 * the source's info block (a fresh version-5 block from the configuration when it cannot be
 * read), then the video frames of video_mask from start_time on and, once one was copied,
 * the audio frames of audio_mask, their previous sizes chained anew, until a video frame
 * after end_time ("backup end"), the stop flag, total_kib KiB copied (" size break ..."; a
 * total of 0 or less stops after the first frame and calls no progress) or the end of the
 * source. The target holds whole frames only. 1 when the cut ran to one of these ends and
 * the target is written, synced and closed; 0 when it cannot start (a null path, the source
 * cannot be stat'ed or opened, the target cannot be created or is the source itself) or a
 * write, the sync or the close of the target failed: a full or pulled disk is no finished
 * backup. A target left partial stays. */
int mpeg4_file_cut(const char *source, const char *target, time_t start_time, time_t end_time,
                   uint32_t video_mask, uint32_t audio_mask, int64_t total_kib, int ignored,
                   const int *stop_flag, mpeg4_copy_progress progress);

/* Copies every frame of source into target as the cut does, behind the source's info block
 * or a fresh version-4 block (CAM01 ... CAM16); a header that does not parse is passed over
 * ("get info fail 4"). Results as for the cut. The three ignored arguments keep the cut's
 * positions. */
int mpeg4_file_copy(const char *source, const char *target, time_t ignored1, time_t ignored2,
                    uint32_t ignored3, mpeg4_copy_progress progress);

#ifdef __cplusplus
}
#endif

#endif
