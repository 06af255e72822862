/* The export of an event's video from the recordings the master index lists into stand-alone
 * recording files on a backup medium (newer build). */
#ifndef DVR_STORAGE_INDEX_EVENT_EXPORT_H
#define DVR_STORAGE_INDEX_EVENT_EXPORT_H

#include "board_build.h"
#include "system/abi.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#if DVR_BOARD_NEWER
/* Copies the frames of the cameras of video_mask and audio_mask from event_time minus the
 * pre-alarm time (configuration offset 5521) until the event's end plus the post-alarm time
 * (offset 5519) into out_dir/YYYYMMDD_hhmmss<rest of the source's name>_eNN.ps (NN the first
 * camera of video_mask, from 1; 0 for none), then _eNN_KK.ps for the KK-th following
 * recording. mark_a, mark_b: 1 lets the frame marks 0x10, 0x20 keep the event going.
 * *stop_flag non-zero stops it before the next frame. 1 ended (event end, stop, no more
 * recordings, none holds the start); 2 the output disk has 20 MB or less free, or filled up
 * (ENOSPC); 0 an error (master empty, unopenable or not readable: "Master db read error"; a
 * source unopenable or its name refused; an output not made or its header; a write failed). */
int search_db_get_event_list(uint32_t video_mask, uint32_t audio_mask, time_t event_time, int mark_a,
                             int mark_b, const char *out_dir, const volatile int *stop_flag);
#endif

#ifdef __cplusplus
}
#endif

#endif
