/* Building the index files again from what lies on the disks: a disk's local index from its
 * date directories and root files, the master index and the backup disks' A_search.ndb as
 * merges of the local indexes.
 *
 * Every file is replaced whole (a temporary sibling written, synced and renamed over it): an
 * interrupted or failed rebuild leaves the old file as it was. Names read from the disks
 * reach files beneath the disk only, never through a link. */
#ifndef DVR_STORAGE_INDEX_INDEX_REBUILD_H
#define DVR_STORAGE_INDEX_INDEX_REBUILD_H

#include "board_build.h"
#include "system/abi.h"

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Appends to out the records of the .ps files of <disk>/<date>, by name ("%s: CNT=%d\n" to
 * the debug log). 1; a directory that is gone or a link counts 0; 0 when it cannot be listed,
 * a recording cannot be looked at or a record not written. */
int search_db_rebuild_date_dir(FILE *out, const char *disk, const char *date);

/* Replaces <disk>/search.ldb by the records of the disk's root recordings (.ps, .lt) and of
 * its date directories, in name order. The recordings are read without a lock; then, under
 * the index lock (and a backup slot's after it), records appended to search.ldb meanwhile are
 * added (replacing one of the same name; when another rewrite replaced search.ldb meanwhile,
 * its records of recordings on the disk that the rebuild lacks), recordings deleted meanwhile
 * are left out, and temp_db is renamed over it. 1 done; 0 when the disk cannot be opened, a
 * directory cannot be listed or a recording looked at, search.ldb cannot be read, or the new
 * file could not be written whole (search.ldb as it was in each case). */
int rebuild_dir_all_local_db(const char *disk);

/* Replaces <dir>/search.ldb by the flat records of the recordings lying directly in dir, by
 * start time, and deletes strays (a recording without its .idx and the reverse, names the
 * recorder does not keep; never a directory). A recording in which no frame parses is deleted
 * with its .idx; one that cannot be opened or read is kept and left out. Built without a lock;
 * then under the index lock records appended meanwhile are added (as rebuild_dir_all_local_db
 * adds them) and search.tdb is renamed over search.ldb. 1 done; 0, nothing deleted and
 * search.ldb as it was, when dir cannot be opened or listed or a partner of a file cannot be
 * looked for; 0 and search.ldb as it was when a recording cannot be opened for want of a
 * descriptor or memory, or the index could not be read or written. */
int rebuild_local_db(const char *dir);

/* Rewrites the master index (search_db_master_path) as the merge by name of the local indexes
 * of the recording disks (two-channel boards of the newer build: the disks the USB target
 * settings choose), under the index lock. A local index that is missing is left out; a master
 * that cannot be written, or whose local indexes cannot all be opened or read, stays as it
 * was. */
void master_db_rebuild(void);

/* "DB REBUILD": rebuilds the local index of each mounted disk whose bit (1 << i for
 * "/hdda".."/hdde") is set in mask (newer build: the boot check without a limit on the records
 * it adds, so that the master takes them; older build: the flat rebuild of rebuild_local_db),
 * makes 1300 MB free on each of them that has 1299 MB or less, and rebuilds the master. */
void db_rebuild_(uint32_t mask);

/* Boot check of every mounted disk without a limit on the records it adds, then the master
 * rebuild when any disk was mounted. 0. */
int db_rebuild_run(void);

#if DVR_BOARD_NEWER
/* Rewrites A_search.ndb on the first mounted, enabled backup slot that is not ERROR as the
 * merge of those slots' local indexes (one missing is made empty); the other slots'
 * A_search.ndb go once it is written. One that cannot be opened or read leaves A_search.ndb
 * as it was. Messages to the debug log. */
void auto_backup_master_db_rebuild(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
