/* The read interface over the master index database (search.ndb, or A_search.ndb on the
 * backup disks) and the entry points that add, overwrite and drop its records.
 *
 * Names in the master database are full paths ("/hdda/20170607/20170607_173856_pFw.ps");
 * a name argument is compared with a record's name (at most 42 characters). A record's
 * position is its index in the database, from 0; the single-record queries store it in the
 * position field (bytes 98..101) of the record they return. Every query holds the index-
 * database lock (0x507) while it reads, and reads the database in large blocks. A master
 * database that cannot be opened writes the system-log entry of type 10 "Error open DB(%s)"
 * with its path. A partial record at the end of the file is no record. A record handed out
 * has its name terminated inside the field: a name of 42 characters gets a zero in byte 46
 * of the caller's copy (the file keeps its bytes). */
#ifndef DVR_STORAGE_INDEX_QUERIES_H
#define DVR_STORAGE_INDEX_QUERIES_H

#include "storage/index/search_db_record.h"
#include "system/abi.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* An entry of a start list: a record's start time and its position. */
typedef struct search_db_start_entry {
    int32_t start;
    int32_t position;
} search_db_start_entry;

/* ---- Single records (out: a caller's record) ---------------------------------------------- */

/* 1: out = the first record (position 0); 0: empty database, or it cannot be opened or read. */
int search_db_first_record(search_db_record *out);
/* 1: out = the last record with its position; 0 likewise ("SEARCH NDB open error", "SEARCH
 * NDB seek error" or "SEARCH NDB read error" on standard output first). */
int search_db_last_record(search_db_record *out);
/* 1: out = the first record in file order whose start, or whose end, is at or after t; the
 * end in out (not in the file) is cut to start + the recording length - 1 second (newer
 * build: the recording length in minutes of the shared status, 5 minutes when 0; older
 * build: 10 minutes). 0: none, or the database cannot be opened. */
int search_db_first_after_time(time_t t, search_db_record *out);
/* 1: out = the first record named name; 0: none, or the database cannot be opened (the
 * system-log entry is written; out untouched). */
int search_db_record_by_name(const char *name, search_db_record *out);
/* 1: out = the record after the first record named name; 0: no such name or record. */
int search_db_next_by_name(const char *name, search_db_record *out);
/* 1: out = the record before the first record named name, its position field holding the
 * named record's position (one more than its own); 0: no such name, or it is the first. */
int search_db_prev_by_name(const char *name, search_db_record *out);
/* 1: out = the record at position when it is named name, else the first record named name,
 * with its real position; 0: position cannot be read ("search_db_get_record(): error read
 * current DB Record" in the debug log), no such name, or the database cannot be opened. */
int search_db_get_record(int position, const char *name, search_db_record *out);
/* The record after (next) or before (prev) the record named name, found searching backwards
 * from position (the last record when position is past it): 1 with out and its position; 0
 * when the name is not at or before position, or has no such neighbour. */
int search_db_next_by_name_from(int position, const char *name, search_db_record *out);
int search_db_prev_by_name_from(int position, const char *name, search_db_record *out);

/* ---- Lists (malloc'ed for the caller, who frees them; no list unless the result is above 0).
 * A read of the master that fails gives 0 and no list: no list of a part of it is handed out. */

/* Every record's start entry in file order: the number of entries filled; -1 when the
 * database is empty or missing; 0 when it cannot be opened. */
int search_db_get_start_list(search_db_start_entry **list);
/* The start entries of the records with from <= start <= to, in file order: their number;
 * -1 when the database is empty; 0 when none matches or it cannot be opened. */
int search_db_get_start_list_by_time(time_t from, time_t to, search_db_start_entry **list);
/* Copies of the records with end > from and start <= to, in file order: their number; -1
 * when the database is empty; 0 when none matches or it cannot be opened. Prints
 * "search_db_get_list(): start=%d, end=%d\n" first. */
int search_db_get_list(time_t from, time_t to, search_db_record **list);

/* ---- A disk's local database ---------------------------------------------------------------- */

/* Whether <disk_dir>/search.ldb holds a record named name (kind 2; another kind looks for the
 * name with ".idx" in place of its last three characters): 1 found, 0 not (also for a name
 * shorter than 3 characters), -1 the database cannot be opened ("Error open %s" in the debug
 * log). */
int search_db_local_has_name(const char *disk_dir, const char *name, int kind);

/* ---- Records added, overwritten, dropped (the flat-layout operations) ----------------------- */

/* file_db_add_record: 1 when it appended, else 0. */
int search_db_add_record(search_db_record *record);
/* file_db_replace_last_record: 1 when it replaced, else 0. */
int search_db_update_last_record(const search_db_record *record);
/* file_db_remove_last_record(NULL, -1): always 1. */
int search_db_remove_last_record(void);
/* For a path "/hddX/..." of a disk /hdda../hdde: prints "%s, %d, %s\n" (the path, the disk's
 * index 1..5 and the path after "/hddX/") and cuts the last record off that disk's
 * search.ldb under the lock. Other paths are ignored. Always 0. */
int search_db_remove_last_local_record(const char *path);
/* file_db_create_files. */
void search_db_create_files(void);

#ifdef __cplusplus
}
#endif

#endif
