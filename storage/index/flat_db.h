/* The record-level interface to the index databases of the flat layout, where each recording
 * lies in its disk's root: a local database (<disk>/search.ldb) names it by its bare file name
 * ("20170607_173856.ps"), the master database by "<disk>/<file>". Records are the 108-byte
 * search_db_record; "lock" below is the index-database lock (semaphore 0x507), held for the
 * whole operation and released on every path. Messages go to standard output, the perror
 * lines to standard error. Every scan reads its database in large blocks.
 *
 * The last record of a database is its last whole record: a partial tail (a size that is not
 * a multiple of 108) is no record; an append cuts it off first. A record handed out has its
 * name terminated inside the field: a name of 42 characters gets a zero in byte 46 of the
 * caller's copy (the file keeps its bytes). */
#ifndef DVR_STORAGE_INDEX_FLAT_DB_H
#define DVR_STORAGE_INDEX_FLAT_DB_H

#include "storage/index/search_db_record.h"
#include "system/abi.h"

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Files and records (lock) ------------------------------------------------------------ */

/* Creates, with mode 0644, the master database and the search.ldb of every mounted disk
 * /hdda../hdde that do not exist ("creat new file %s\n", or "%s file open error\n"); newer
 * build, on two-channel boards: also those of /usba and /usbb when they are mounted. A link
 * in a file's place is left as it is, with the open error. */
void file_db_create_files(void);

/* Appends record (master form, name "<disk>/<file>") to the master database and, named by
 * its bare file name, to the disk's local database (both created 0644 when missing); the
 * record's name field is rewritten as "<disk>/<file>" (42 bytes). Each append cuts a torn
 * tail (a power cut's part of a record) to the last whole record first and goes in with one
 * positioned write there. 1 appended; 0 when the name names no disk ("cannot find active
 * dir"), a database cannot be opened or its last record read, the last records of both
 * databases have the name already (the duplicate message, nothing appended), or an append
 * fails: a failed write is cut off again, and when the master's append fails, the local one
 * is cut back off. When only the local database's last record has the name (an append cut
 * short by a power cut, or a local rebuild that found the recording first), the record is
 * appended to the master alone. */
int file_db_add_record(search_db_record *record);

/* Overwrites the last record of the master database with record and then that of the disk's
 * local database with its bare-name copy: 1 when both were written, 0 when the name holds no
 * disk directory (no lock taken), a database cannot be opened, has no record (nothing written
 * to it) or a write fails (the local database is not written when the master's write
 * failed). */
int file_db_replace_last_record(const search_db_record *record);

/* The same in place through shared mappings, each only where the database's last record
 * already has that name: 1 done (also when neither name matched), 0 when the name holds no
 * disk directory, a database cannot be opened, has no record, or a mapping fails ("local db
 * mmap fail in (%s,%d) \n"; nothing is changed then). */
int file_db_master_update_last_record(const search_db_record *record);

/* Removes the last record of the master database and of the local database of the disk that
 * name (or, without a name, the master's record at position: -1 or any position at or past
 * the last is the last record) names: 1 when both were cut, 0 when the master cannot be
 * opened or holds no record, the name names no disk (nothing cut), or a cut fails. */
int file_db_remove_last_record(const char *name, int position);

/* Cuts the last whole record off the file at path (a partial tail goes with it): 1, 0 when
 * it cannot be opened (" db file open error"), holds no whole record or the cut fails. Takes
 * no lock: its callers hold it. */
int file_db_truncate_last(const char *path);

/* Reads record position (negative: the last) of the database at path into out: 1, 0 when it
 * cannot be opened (perror "db "), holds no record or has no such record. Lock. */
int file_db_read_record(const char *path, int position, search_db_record *out);
/* The master's last record into out: 1, -1 when it cannot be opened or holds no record (out
 * unchanged). Lock. */
int file_db_master_last_record(search_db_record *out);
/* The master's last record's name into name_out (42 bytes, always terminated: a name of 42
 * characters comes out as its first 41): its position, -1 for a null name_out, a master that
 * cannot be opened or holds no record. Lock. */
int file_db_master_last_name(char *name_out);

/* ---- Searches (no lock: the caller holds it where it needs it) --------------------------- */

/* The position of time t in the open database fd, ordered by start time: the record starting
 * at t; between two records, the later one when t + duration reaches its start, else the
 * earlier one when t is not after its end, else -1. -1 also for t < 1, a database without a
 * record, or a read that comes back short; -2 when t is after the last record's start, -3
 * when before the first's. Unsorted records give one of their positions or -1. */
int s_file_db_search_time(int fd, time_t t, int duration);
/* Without a name, the position of s_file_db_search_time(t, duration) in the database at path
 * (-1 for t = 0 or any failure); with a name ("/hdda/20170607_173856.ps"), the position found
 * by its time whose record's name contains name, else -1. */
int file_db_search_record_pos(const char *path, const char *name, time_t t, int duration);

/* Sorts the database at path by start time (records of the same start keep their order) and
 * replaces the file whole (temporary, fsync, rename): 1, 0 when it cannot be read or
 * replaced (the file is then as it was). Lock. */
int file_db_sort(const char *path);

/* Of count databases, the 1-based index of the one whose last record ends latest (the earlier
 * on a tie), its end in *latest; -1 and 0 when no database holds a record. */
int file_db_latest_end(time_t *latest, const char *const *paths, int count);
/* The same for the first record that starts earliest, of at most 5 databases. */
int file_db_earliest_start(time_t *earliest, const char *const *paths, int count);

/* ---- Names and times --------------------------------------------------------------------- */

/* The local time in the recording name after its last "/" ("%04d%02d%02d%c%02d%02d%02d",
 * the date's own daylight saving, of a repeated hour the earlier instant); *separator_flag
 * (when not null) 0 for a '_' separator, else 1. A name that does not read so gives -1, a
 * null name 0 (perror "time "). */
time_t file_db_name_to_time(const char *name, int *separator_flag);
/* qsort comparisons: names (char arrays) by their time, '_' first on equal times; records by
 * signed start time. -1, 0, 1. */
int file_db_cmp_name_time(const void *a, const void *b);
int file_db_cmp_start(const void *a, const void *b);

/* The last of /hdda../hdde that path contains: its index 1..5, the directory copied to
 * dir_out (6 bytes); 0 and an empty dir_out when none. */
int file_db_disk_of_path(const char *path, char *dir_out);
/* The first of "/hdda".."/hdde" that path contains, NULL when none. */
const char *file_db_disk_dir_of(const char *path);
/* Prints "time %d %d %d , %d %d %d \n" of t's local time (year - 1900, month 0..11): 1. */
int file_db_print_time(time_t t);

#ifdef __cplusplus
}
#endif

#endif
