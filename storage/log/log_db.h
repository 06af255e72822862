/* The log databases: the event log (event_log.db), the system log (system_log.db) and the
 * user log, each a ring of up to 50,000 slots of 129-byte records behind a 12-byte header,
 * in one file on the log directory's disk. Every open holds the log semaphore (0x508) until
 * its close, so an insert or a search is whole towards other processes.
 *
 * Header, 12 bytes, little-endian: "0.2 ", u32 start (offset of the oldest record), u32 end
 * (offset of the slot the next record goes into). Slot k lies at 12 + 129 * k. The ring is
 * empty when start equals end; one slot always stays free.
 *
 * A header whose magic is wrong, or whose start or end lies outside the ring or off a slot's
 * boundary, makes the next open recreate the file empty (the old log is lost), as does an
 * empty file. A file that cannot be opened for another reason than its absence, or whose
 * header cannot be read, is left as it is and the call fails. */
#ifndef DVR_STORAGE_LOG_LOG_DB_H
#define DVR_STORAGE_LOG_LOG_DB_H

#include "board_build.h"
#include "system/abi.h"
#include "system/record.h"

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_DB_HEADER_SIZE 12
#define LOG_DB_RECORD_SIZE 129
#define LOG_DB_SLOTS 50000
#define LOG_DB_QUERY_SIZE 16

/* The record: date "%04d%02d%02d" and time "%02d%02d%02d" of local time (no terminators),
 * the type, a name of up to 32 characters (zero-padded; 32 keep no terminator) and a text of
 * up to 79 characters, terminated inside the field. Bytes 15, 48 and 128 are 0. */
#define LOG_DB_RECORD_FIELDS(F, R)  \
    F(R, log_date, 0, 1, 8, text)   \
    F(R, log_time, 8, 1, 6, text)   \
    F(R, log_type, 14, 1, 1, u8)    \
    F(R, log_name, 16, 1, 32, text) \
    F(R, log_text, 49, 1, 79, text)
DVR_RECORD_CONSTANTS(LOG_DB_RECORD, LOG_DB_RECORD_FIELDS)

#define LOG_DB_HEADER_FIELDS(F, R)   \
    F(R, log_magic, 0, 1, 4, text)   \
    F(R, log_start, 4, 1, 4, u32)    \
    F(R, log_end, 8, 1, 4, u32)
DVR_RECORD_CONSTANTS(LOG_DB_HEADER, LOG_DB_HEADER_FIELDS)

/* A query: i32 from and to (seconds since 1970, both inclusive), u32 channel mask (bit n-1
 * selects channel n), u32 type mask (bit t selects type t). */
#define LOG_DB_QUERY_FIELDS(F, R)           \
    F(R, query_from, 0, 1, 4, i32)          \
    F(R, query_to, 4, 1, 4, i32)            \
    F(R, query_channels, 8, 1, 4, u32)      \
    F(R, query_types, 12, 1, 4, u32)
DVR_RECORD_CONSTANTS(LOG_DB_QUERY, LOG_DB_QUERY_FIELDS)

typedef struct log_db_record {
    unsigned char bytes[LOG_DB_RECORD_SIZE];
} log_db_record;

typedef struct log_db_query {
    unsigned char bytes[LOG_DB_QUERY_SIZE];
} log_db_query;

/* Types whose text starts with "CH %d" (channel 1 to 32): SENSOR, MOTION, VLOSS, BLIND,
 * AUDIO and TAMPERING. */
#define LOG_DB_CHANNEL_TYPES 0x50078u

/* ---- Records and files ----------------------------------------------------------------- */

/* Fills the 129 bytes of record with the current local date and time, type, name and text
 * (either may be NULL: the field stays zero). A text longer than 79 characters is cut. */
void log_db_make_record(void *record, int type, const char *name, const char *text);

/* Creates or truncates path (read-write, 0600; a link or another kind of file in its place
 * is refused) and writes the empty header {"0.2 ", 12, 12}: the descriptor, positioned after
 * the header, or -1. Prints "LOG_DB(%s) created !!!". */
int log_db_create(const char *path);

/* Takes the log lock and opens path, creating it when it does not exist and recreating it
 * when it is empty or its header is not valid: the descriptor, with the lock held until
 * log_db_close, or -1 with the lock released and the file as it was (perror names the path
 * when the open fails). Not twice in a row in one thread without a close between. */
int log_db_open(const char *path);
/* Closes fd and releases the log lock: 1. */
int log_db_close(int fd);

/* The log semaphore (0x508), re-entrant per thread: 0 taken, -1 not (it cannot be made: the
 * caller runs without it). The unlock gives back only what this thread holds: 0 when it
 * holds nothing, else the release's result. */
int log_db_lock(void);
int log_db_unlock(void);

/* ---- Inserts --------------------------------------------------------------------------- */

/* Inserts one record into the log at path; a VLOSS record (type 5) also goes into the
 * system log. The record is written first and then the header that counts it; when the ring
 * is full the oldest record is dropped. 1, or -1 when a file could not be opened or a write
 * failed (the header then still counts what it counted). `reserved` is not used. */
int s_log_db_get_insert_postion(const char *path, int type, const char *name, int reserved, const char *text);
int system_log_insert(int type, const char *name, int reserved, const char *text);
int event_log_insert(int type, const char *name, int reserved, const char *text);
/* Into the user log, without a name. */
int user_log_insert(int type, const char *text);

/* Inserts into the second store behind log_mirror_open and log_mirror_write (a ring of
 * 2,000 slots): 1, or -1 when a hook fails. The header handed to log_mirror_open is zeroed
 * first. With this library's hooks it stores nothing and answers 1. */
int system_log_mirror_insert(int type, const char *name, int reserved, const char *text);

/* ---- Queries --------------------------------------------------------------------------- */

/* Scans the slots of an open log from offset from_offset up to and including the slot at
 * to_offset and copies the records that match query (16 bytes) into out (room for max
 * records; the slots past the count may be written too): the count, -1 when a slot could not
 * be read whole (the records found stay in out), -2 when out is full (max records in it;
 * also at once when max <= 0). A record
 * matches when its time lies in the window, its type is in the type mask (types of 32 and
 * above never), and: with a channel mask of 0 the type mask names no channel type; with
 * one, the type mask names a channel type and the record either is of another type or its
 * text starts with "CH %d" of a channel (1 to 32) in the mask. */
int log_db_search_range(int fd, int from_offset, int to_offset, const void *query, void *out, int max);
/* The matching records of the log at path, oldest first: as log_db_search_range. */
int log_db_search(const char *path, const void *query, void *out, int max);
int system_log_get_list(const void *query, void *out, int max);
int event_log_get_list(const void *query, void *out, int max);
int user_log_get_list(const void *query, void *out, int max);

/* Drops the event-log records older than time: 1, or -1 when the log cannot be opened
 * ("Error open LOG-DB(%s)"), a slot cannot be read or the header cannot be written. When
 * every record is older, the ring is left empty. */
int event_log_delete_before(time_t time);

/* The record's date and time as local time (the daylight saving of that date; of an hour
 * that occurs twice, the earlier instant); -1 when it cannot be shown. */
time_t log_db_record_time(const void *record);
/* The same as "YYYY/MM/DD hh:mm:ss", in time_t_2_str's buffer. */
const char *log_db_record_time_str(const void *record);
/* "REC", "POWER", ... for types 1 to 18; "???" for any other. */
const char *log_db_type_name(int type);

/* ---- Where the logs live --------------------------------------------------------------- */

/* "DIR/event_log.db", "DIR/system_log.db" and the user log's path, each in a buffer of its
 * own in the calling thread (40 bytes, rebuilt on every call): "" when there is no log
 * directory. The user log is the system log's file in the newer generation and user_log.db
 * in the older one. */
const char *event_log_path(void);
const char *system_log_path(void);
const char *user_log_path(void);

#if DVR_BOARD_NEWER
/* The log directory of two-channel boards, which may keep their logs on the USB backup
 * disks: "/hdda", "/usba", "/usbb" or "" (a 12-byte buffer of its own in the calling
 * thread). */
const char *log_db_dir(void);
#endif

/* Merges the copies of the log file `file_name` ("system_log.db") found on the disks into
 * the first of them, oldest first, at most 49,999 records; the other copies are deleted once
 * the merged file has replaced the first. Nothing changes when there are fewer than two
 * copies or anything fails. */
void log_db_rebuild(const char *file_name);

#ifdef __cplusplus
}
#endif

#endif
