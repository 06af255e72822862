/* The recording index record: 108 bytes, byte-packed, integers little-endian and unaligned,
 * the unit of every index database file (search.ldb, search.ndb, A_search.ndb and their
 * temporaries). A file is a plain array of records without a header: its record count is
 * its size divided by 108. */
#ifndef DVR_STORAGE_INDEX_SEARCH_DB_RECORD_H
#define DVR_STORAGE_INDEX_SEARCH_DB_RECORD_H

#include "system/abi.h"
#include "system/record.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SEARCH_DB_RECORD_SIZE 108
/* The tag of the current form; the flat form's first four bytes are zero. */
#define SEARCH_DB_RECORD_TAG "V01"

/* name: "YYYYMMDD/<name>.ps" in a local database, "<disk>/YYYYMMDD/<name>.ps" in a master
 * one, NUL-terminated, at most 42 characters. video_mask: bit n = camera n has counted .idx
 * entries; minute_masks[m % 10]: the cameras seen in minute m of the hour. picture_size: 17
 * (1920 x 1080), 16 (1280 x 720) or 0 (720 x 480). start, end: time_t of the recording's
 * first and last .idx entries. mark_flag: marked for deletion (backup disks' index files
 * only). idx_word: bytes 4..7 of the last .idx entry. file_size: the .ps file's size, low
 * 32 bits. position: the record's index in the master database, from 0. */
#define SEARCH_DB_RECORD_FIELDS(F, R)       \
    F(R, tag, 0, 1, 4, text)                \
    F(R, name, 4, 1, 43, text)              \
    F(R, in_use, 47, 1, 1, u8)              \
    F(R, reserved_48, 48, 1, 2, bytes)      \
    F(R, video_mask, 50, 1, 2, u16)         \
    F(R, minute_masks, 52, 10, 2, u16)      \
    F(R, p_flag, 72, 1, 1, u8)              \
    F(R, picture_size, 73, 1, 1, u8)        \
    F(R, start, 74, 1, 4, i32)              \
    F(R, end, 78, 1, 4, i32)                \
    F(R, reserved_82, 82, 1, 4, bytes)      \
    F(R, audio_mask, 86, 1, 2, u16)         \
    F(R, w_flag, 88, 1, 1, u8)              \
    F(R, mark_flag, 89, 1, 1, u8)           \
    F(R, idx_word, 90, 1, 4, u32)           \
    F(R, file_size, 94, 1, 4, u32)          \
    F(R, position, 98, 1, 4, u32)           \
    F(R, reserved_102, 102, 1, 6, bytes)

DVR_RECORD_CONSTANTS(SEARCH_DB_RECORD, SEARCH_DB_RECORD_FIELDS)

typedef struct search_db_record {
    unsigned char bytes[SEARCH_DB_RECORD_SIZE];
} search_db_record;

#ifdef __cplusplus
}
#endif

#endif
