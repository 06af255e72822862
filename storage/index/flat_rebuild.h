/* The whole-database operations of the flat layout: a disk's local database rebuilt from the
 * recordings in its root, the local databases merged into the master database and the master
 * split back into them, the checks that compare them, and the start-up check that chooses.
 * Messages go to standard output. Every rewrite goes through a temporary file in the target's
 * directory renamed over the target once written and synced: a failure or a power cut leaves
 * the old file whole. */
#ifndef DVR_STORAGE_INDEX_FLAT_REBUILD_H
#define DVR_STORAGE_INDEX_FLAT_REBUILD_H

#include "storage/index/search_db_record.h"
#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Rebuilds <dir>/<db_name> from the recordings of dir: a ".ps" with its ".idx" gets a record
 * (bare name, picture, start time of its name, end time of its last video frame, channel
 * masks, data end, file size), in the order of the names' times. An orphan ".ps" or ".idx" is
 * reported and kept; any other name that file_db_is_keep_name does not keep is deleted (a
 * file or a link, never a directory, never through a link). A recording that cannot be read
 * (open or read failure) is kept and left out; one whose frames end at a bad header is
 * indexed up to there; one without any frame at a bad header, or shorter than a frame header,
 * is deleted with its ".idx". The recordings are read without the lock; then, under the
 * index lock, the records the old database gained meanwhile are taken over (one of a name
 * already written replaces it) and the new database replaces the old one. When another
 * rewrite replaced the old database meanwhile, its records of recordings in the directory
 * that the rebuild lacks are taken over instead; recordings deleted meanwhile are left out.
 * 1 done; 0 when the directory cannot be opened or listed, a file in it cannot be looked at,
 * a recording cannot be opened for want of a descriptor or memory, or the old database cannot
 * be read or the new one written (the old one is then as it was, nothing deleted when the
 * directory could not be listed). */
int file_db_rebuild_local(const char *dir, const char *db_name);

/* Merges count (at most 5) local databases into master, ordered by the first 15 characters
 * of the names (the earlier source on a tie), each name behind the first 5 characters of its
 * source's path ("/hdda/<name>"). Lock. 1 merged; 0 when a path has 32 characters or more,
 * count is out of range, a source cannot be opened or read, or the master cannot be written:
 * the old master is then as it was. */
int file_db_merge_db(const char *master, const char *const *locals, int count);

/* Splits master into <dir>/search.ldb of each mounted disk directory of dirs (count of them):
 * a record goes to the first directory its name contains, else to the last one that holds a
 * file of its bare name, named by the part after its last '/'. A record of a directory that is
 * not mounted or not listed is skipped with a line. The new databases replace the old ones
 * only once all are written. Lock. 0. */
int file_db_master_to_partial_db(const char *master, const char *const *dirs, int count);

/* 1 when the master database holds as many whole records as the count local databases
 * together, its first and last records are those of local databases (equal, and named
 * "<disk>/<local name>"), and it is ordered by start time; 0 when not; -1 when a file cannot
 * be opened or read. */
int file_db_check_consistency(const char *const *locals, const char *master, int count);

/* Whether the master's last record is the last of the local database of a mounted disk and
 * the master is ordered by start time: 1 / 0 (also 0 when a database cannot be opened). */
int first_last_file_check(void);

/* Whether the records of the open database fd are ordered by start time: 1 / 0 (also 0 when
 * they cannot be read). */
int file_db_check_order(int fd);

/* At start-up: with local databases but no master, merges them (0); with a consistent master,
 * 1; with an inconsistent one, merges anew and, when still inconsistent, splits the master back
 * into the local databases (0; a merge that failed splits nothing). 0 also without any local
 * database, or when one cannot be opened. Holds the index lock (0x507) from its first read to its last rewrite: a caller
 * must hold none of the locks that come after it (backup index, logs, time). */
int file_db_startup_check(void);

/* Whether name belongs in a disk root and survives a rebuild's clean-up: 1 / 0. The same
 * answers in both builds. */
int file_db_is_keep_name(const char *name);

/* Whether two records are equal in bytes 46, 47 and 49, the video channel mask, bytes 72 and
 * 73, the start and end times and the file size (names are not compared): 1 / 0. */
int file_db_record_equal(const search_db_record *a, const search_db_record *b);

#ifdef __cplusplus
}
#endif

#endif
