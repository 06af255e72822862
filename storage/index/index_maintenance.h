/* Smaller tasks that keep the recording index and the disks in shape: dropping recordings
 * after a time, adding or dropping records of given files in a disk's local index, saving a
 * good local index as backup.ldb, making room on a disk, moving root recordings into their
 * date directories and converting a local index of the older untagged record form.
 *
 * search.ldb is rewritten through search.tdb, written whole, synced and renamed over it; a
 * failed rewrite leaves search.ldb as it was. Names read from a disk reach files beneath the
 * disk only, never through a link, and never reach a shell. */
#ifndef DVR_STORAGE_INDEX_INDEX_MAINTENANCE_H
#define DVR_STORAGE_INDEX_INDEX_MAINTENANCE_H

#include "board_build.h"
#include "storage/index/search_db.h"
#include "storage/index/space_reclaim.h"
#include "system/abi.h"

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of the name lists below: "YYYYMMDD/<file>.ps" relative to the disk root,
 * NUL-terminated. */
typedef char search_db_name_entry[SEARCH_DB_NAME_MAX];

/* Deletes every recording that ends after t (signed) on the mounted disks (and on two-channel
 * boards of the newer build first the mounted "/usba" and "/usbb") and rebuilds the master
 * index when any record of the master ended after t. progress, when given, sees (100, 0)
 * first, (count, deleted so far) after each record of a recording disk, and (100, 100) at the
 * end. Always 1; a master that cannot be opened or read deletes nothing (system-log entry). */
int search_db_delete_file_after_time(time_t t, search_db_progress progress);

/* Adds the records built from the n recordings names (ascending) to <dir>/search.ldb, each
 * before the first record whose name sorts after it, under the index lock. A missing
 * search.ldb counts as empty; any other failure leaves it as it was. */
void search_db_rebuild_records(const char *dir, const search_db_name_entry *names, int n);

/* Drops the records of the n recordings names from <dir>/search.ldb under the index lock.
 * A missing search.ldb does nothing; a failure leaves it as it was. */
void search_db_delete_records(const char *dir, const search_db_name_entry *names, int n);

/* The free KiB of dir (saturated at 0xFFFFFFFF) when at least need are free; otherwise the
 * result of search_db_reclaim_space(dir, need rounded up to whole MB). */
uint32_t search_db_ensure_free_kbytes(uint32_t need, const char *dir);

/* Moves the recordings (.ps, .idx) lying in the root of disk "/hdda".."/hdde" (0..4) into the
 * date directory their first 8 characters name, made when missing; nothing when the root
 * cannot be listed. 0. */
int search_db_move_root_files(int disk_index);

/* Converts <dir>/search.ldb of the older untagged record form into the tagged one, under the
 * index lock (and a backup slot's); a file already tagged, missing, too short or unreadable,
 * or a dir that is not a mount point, is left alone. */
void search_db_version_patch(const char *dir);

#if DVR_BOARD_NEWER
/* Saves <dir>/search.ldb as <dir>/backup.ldb (replaced whole). */
void search_db_backup_copy(const char *dir);

/* search_db_delete_oldest(dir) when dir has less than the disk reserve (2200 MB) free. */
void search_db_keep_reserve(const char *dir);

/* One pass over the disk root by name: deletes the latest recording (and its .idx) of each
 * date directory and each root recording until the reserve is free; a directory that cannot
 * be listed ends the pass (a later day must not lose a recording first); prints "df -h". 0.
 * The index is not touched. */
int search_db_delete_oldest(const char *dir);
#else
/* The same, for disk "/hdda".."/hdde" by number (0..4). */
void search_db_backup_copy(int disk_index);
void search_db_keep_reserve(int disk_index);
int search_db_delete_oldest(int disk_index);
#endif

#ifdef __cplusplus
}
#endif

#endif
