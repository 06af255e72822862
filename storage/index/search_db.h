/* The recording index: the .idx entries the recorder writes beside each recording, the
 * 66-byte summary built from them, the record builders, the record's validity, sorted name
 * lists, the database paths and the index-database lock (semaphore 0x507).
 *
 * Recording names: "YYYYMMDD_hhmmss" in local time at characters 0..14 (character 8 any
 * separator), then one more character, three flag letters and ".ps" (or ".lt"). Counted from
 * the end of the name: sixth "p" = p flag; fifth "F" = 1920 x 1080 (code 17), "H" = 1280 x
 * 720 (code 16), else 720 x 480 (code 0); fourth "w" = w flag.
 *
 * A recording is named to these calls by a disk directory ("/hdda".."/hdde", "/usba".."/usbd")
 * and a name beneath it ("YYYYMMDD/<name>.ps", or "<name>.ps" in the flat layout; ".lt" too).
 * Other names are refused before any file is opened or deleted; files are opened beneath
 * the disk only, never through a link, and only when they are regular files. */
#ifndef DVR_STORAGE_INDEX_SEARCH_DB_H
#define DVR_STORAGE_INDEX_SEARCH_DB_H

#include "board_build.h"
#include "storage/index/search_db_record.h"
#include "system/abi.h"
#include "system/record.h"

#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- .idx entries ----------------------------------------------------------------------- */

#define IDX_ENTRY_SIZE 28
/* channel: camera 0..31 (a larger number counts for no camera); kind: only kind 2 entries
 * count into the masks; word: copied from the last entry into the record; time: time_t. */
#define IDX_ENTRY_FIELDS(F, R)              \
    F(R, idx_channel, 0, 1, 1, u8)          \
    F(R, idx_kind, 1, 1, 1, u8)             \
    F(R, idx_reserved_2, 2, 1, 2, bytes)    \
    F(R, idx_word, 4, 1, 4, u32)            \
    F(R, idx_time, 8, 1, 4, i32)            \
    F(R, idx_reserved_12, 12, 1, 16, bytes)

DVR_RECORD_CONSTANTS(IDX_ENTRY, IDX_ENTRY_FIELDS)

typedef struct idx_entry {
    unsigned char bytes[IDX_ENTRY_SIZE];
} idx_entry;

/* The kind of entry counted into the channel masks. */
#define IDX_KIND_COUNTED 2

/* ---- The summary of one recording --------------------------------------------------------- */

#define IDX_FILE_INFO_SIZE 66
/* p_flag, picture_size, width, height and flag_word (bit 0: w flag) from the name; first and
 * last time, the channel mask, the minute masks (entry m % 10: the cameras of minute m) and
 * the last entry's word from the .idx. audio_mask stays 0. */
#define IDX_FILE_INFO_FIELDS(F, R)              \
    F(R, info_p_flag, 0, 1, 1, u8)              \
    F(R, info_picture_size, 1, 1, 1, u8)        \
    F(R, info_width, 2, 1, 4, u32)              \
    F(R, info_height, 6, 1, 4, u32)             \
    F(R, info_first_time, 10, 1, 4, i32)        \
    F(R, info_last_time, 14, 1, 4, i32)         \
    F(R, info_reserved_18, 18, 1, 8, bytes)     \
    F(R, info_video_mask, 26, 1, 4, u32)        \
    F(R, info_minute_masks, 30, 10, 2, u16)     \
    F(R, info_audio_mask, 50, 1, 2, u16)        \
    F(R, info_reserved_52, 52, 1, 6, bytes)     \
    F(R, info_idx_word, 58, 1, 4, u32)          \
    F(R, info_flag_word, 62, 1, 4, u32)

DVR_RECORD_CONSTANTS(IDX_FILE_INFO, IDX_FILE_INFO_FIELDS)

typedef struct idx_file_info {
    unsigned char bytes[IDX_FILE_INFO_SIZE];
} idx_file_info;

/* Picture-size codes of the name's fifth letter from the end. */
#define PS_PICTURE_1920X1080 17
#define PS_PICTURE_1280X720 16
#define PS_PICTURE_720X480 0

/* The longest record name (the name field keeps a terminator after it). */
#define SEARCH_DB_NAME_MAX 42
/* A slot of a sorted name list: the name and its terminator. */
#define SEARCH_DB_NAME_SLOT 43
/* What a .ps holds at least to be indexed (the info block and one byte). */
#define SEARCH_DB_PS_MIN_SIZE 388

/* ---- Names -------------------------------------------------------------------------------- */

/* Fills summary bytes 0..9 from the flag letters of name (which may carry a directory) and
 * ORs 1 into the flag word when the w flag is set. A name shorter than six characters has
 * no flags: p flag 0, code 0, 720 x 480. */
void ps_name_decode_flags(const char *name, idx_file_info *summary);

/* The local time in name after its last "/" ("%4d%2d%2d%c%2d%2d%2d"), by the date's own
 * daylight saving; -1 when the name does not hold a time. */
time_t ps_name_to_time(const char *name);

/* ---- Builders ----------------------------------------------------------------------------- */

/* Reads <dir>/<name> with "ps" (or "lt") replaced by "idx" into summary's times, masks and
 * word. 1 done; 0 when the recording cannot be stat'ed, summary is null, the name is
 * refused, or the .idx cannot be opened (message on standard output) or holds no whole
 * entry; summary is left alone then. The last entry is the last whole one. */
int idx_file_parsing(const char *name, idx_file_info *summary, const char *dir);

/* Builds the record of <dir>/<name> (zero-filled first; name stored as the record's name).
 * 0 built; -1 when the recording cannot be opened (size 0, times from the name). */
int search_db_make_record(search_db_record *record, const char *dir, const char *name);

/* Appends the record of <dir>/<name> to out: 1 appended. 0 when the recording is gone or
 * the record could not be written whole, and when the recording is shorter than
 * SEARCH_DB_PS_MIN_SIZE: then it and its .idx are deleted ("delete file = %s\n"). The span
 * is kept when it is at most the recording length (status rec_file_minutes x 60 s, 300 s when
 * 0; the older generation 600 s), else the times come from the name. */
int search_db_add_ps_file(FILE *out, const char *dir, const char *name);

/* ---- Validity, merge order, sorting ------------------------------------------------------ */

#if DVR_BOARD_NEWER
/* 0 valid, 1 not: a local record's name of at most 41 characters with a leading number, at
 * least eight characters after its last "/", whose date is the local date of its start and
 * of its end (a recording past midnight is not valid). Mismatches are printed. */
int search_db_record_is_valid(const search_db_record *record);

/* One source of a merge of local indexes. Zero-filled before use. */
#define SEARCH_DB_MERGE_SLOTS 5
typedef struct search_db_merge_slot {
    uint32_t state;        /* 1: the slot takes part */
    char path[46];         /* <dir>/search.ldb */
    int32_t fd;            /* the open local index, 0 before */
    int32_t last_read;     /* result of the last read of a record; live while above 0 */
    search_db_record record;
    int32_t record_count;
} search_db_merge_slot;

/* Of the SEARCH_DB_MERGE_SLOTS slots (unused ones zeroed), the live one whose valid record
 * has the smallest name, the lower slot on a tie; -1 no live slot, -2 none of the live ones
 * holds a valid record. */
int search_db_pick_first_name(const search_db_merge_slot slots[SEARCH_DB_MERGE_SLOTS]);

/* One recording of a local rebuild. */
typedef struct search_db_work_entry {
    int32_t state;   /* 0 usable, 1 not */
    int32_t start;   /* the sort key */
    int32_t end;
    idx_file_info summary;
    char name[42];
} search_db_work_entry;

/* qsort comparison of two search_db_work_entry by start time (signed), ascending. */
int search_db_cmp_start(const void *a, const void *b);
#endif

/* qsort comparison of two name slots, as strcmp over at most SEARCH_DB_NAME_MAX characters. */
int h_strcmp_names(const void *a, const void *b);

/* The names of the first n records of <dir>/search.ldb, ascending: n pointers into one block
 * of n SEARCH_DB_NAME_SLOT-byte slots whose address is the first pointer (free it, then the
 * array). Slots past a short file stay empty ("** db file count = ..." printed). Null when
 * n < 1, memory runs out, the file cannot be opened ("Error open %s" to the debug log) or a
 * read of it fails ("Error read %s"). */
char **search_db_sorted_names(int n, const char *dir);

/* 1 when name is one of the n ascending names, else 0 (also for n < 1). Two searches of the
 * recorder's programs, with the same answers. */
int search_db_sorted_has_name(int n, const char *name, char *const *names);
int search_db_sorted_find_name(int n, const char *name, char *const *names);

/* ---- Files, counts, paths, lock ---------------------------------------------------------- */

/* The low 32 bits of the file's size; 0 when it cannot be stat'ed. */
uint32_t db_file_size(const char *path);

#if DVR_BOARD_NEWER
/* Records in <dir>/search.ldb; 0 when it is missing. */
int search_db_local_count(const char *dir);
#else
/* Records in the local database of disk 1..5; 0 when it is missing or the disk unmounted. */
int search_db_local_count(int disk_index);
#endif
/* Records in the master database; 0 when there is none. */
int search_db_master_count(void);

/* The index-database lock, semaphore 0x507, re-entrant per thread. 0 taken or given back;
 * -1 when the semaphore cannot be made (the caller then runs without it). Unlock gives 0 when
 * the semaphore was never made. */
int file_db_lock(void);
int file_db_unlock(void);

/* "/hdda/search.ldb" .. "/hdde/search.ldb" for disk 1..5 while it is mounted, else "". */
const char *search_db_local_path(int disk_index);

/* The master database: "<disk>/search.ndb" on the first mounted recording disk that is not
 * excluded; on two-channel boards of the newer generation "/hdda/search.ndb" or
 * "<slot>/A_search.ndb" of a USB backup disk by the USB target settings. "" when none
 * qualifies. A 24-byte buffer of the calling thread, refilled on every call. */
const char *search_db_master_path(void);

#ifdef __cplusplus
}
#endif

#endif
