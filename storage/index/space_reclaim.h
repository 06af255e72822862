/* Removing recordings through a disk's local index (search.ldb), the names a disk root may
 * hold, and the master index merged from the disks' local ones.
 *
 * Names read from search.ldb must be recording names of the index's forms ("YYYYMMDD/<name>.ps"
 * or "<name>.ps", ".lt" too); a refused name deletes nothing and its record is dropped.
 * Files are deleted beneath the disk only, never through a link. search.ldb and the master
 * are rewritten through a temporary sibling (search.tdb for search.ldb) renamed over them once
 * written and synced, under the index lock (0x507) from the first read to the rename, and for a
 * disk of a backup slot ("/usba".."/usbd") also the backup-index lock (0x604) after it. */
#ifndef DVR_STORAGE_INDEX_SPACE_RECLAIM_H
#define DVR_STORAGE_INDEX_SPACE_RECLAIM_H

#include "system/abi.h"

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called with (the caller's argument or the total, a count so far). */
typedef void (*search_db_progress)(int total, int done);

/* Deletes the oldest recordings of disk (the first record's always) until more than need_mb
 * MB are free, and rewrites search.ldb without their records. The new search.ldb is put in
 * place first, then the recordings go; a recording whose deletion fails (but for its
 * absence) gets its record back and makes no room, and the next oldest are taken. Only on a
 * disk too full to take the new search.ldb do its oldest recordings go first, one at a time.
 * 1 done; 0 when search.ldb cannot be opened (only a missing one is then created, empty) or
 * read, search.tdb cannot be made or a write or the replacement failed (search.ldb as it was,
 * nothing deleted), or a recording could not be deleted. */
int search_db_reclaim_space(const char *disk, int need_mb);

/* Deletes the recordings whose end is at or after t (signed) with their .idx, removes a date
 * directory once no .ps is left in it (newer build), and rewrites search.ldb without their
 * records, in the reclaim's order: the new search.ldb first, then the recordings; one whose
 * deletion fails keeps its record. progress, when given, is called as progress(progress_arg,
 * deleted + progress_base) after each record. The number deleted; 0 when a database file
 * cannot be opened or read or the rewrite failed (search.ldb as it was, nothing deleted), or a
 * recording could not be deleted (it keeps its record; the others are gone with theirs). */
int search_db_delete_after(const char *disk, time_t t, int progress_arg, int progress_base,
                           search_db_progress progress);

/* Whether name belongs in a disk root: 1 kept (the index, log and system files, "DEBUG_DM816x"
 * names, names ending in ".lt", "save_user_log.txt", "sysinfo.dat"), 2 a name ending in ".ps",
 * 3 one ending in ".idx", 4 "backup", 0 anything else (also a null name). The same answers in
 * both builds. */
int search_db_is_keep_name(const char *name);

/* Writes the master index (search_db_master_path) as the merge of the search.ldb of each
 * mounted disk "/hdda".."/hdde", ordered by local name and the lower disk on equal names,
 * each name behind its disk ("/hdda/..."). progress(total records, written so far) after each
 * record. The number written; 0 when there is no master path or it cannot be made. Ends the
 * process with status 1 when a mounted disk's search.ldb cannot be opened ("Cannot open %s")
 * or the master cannot be written (system-log entry "Error open DB(%s)"), its temporary
 * removed first. A record whose name with its disk would pass 42 characters is left out. */
int search_db_merge_local_dbs(search_db_progress progress);

#ifdef __cplusplus
}
#endif

#endif
