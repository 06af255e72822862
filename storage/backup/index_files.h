/* The backup disks' index files: search.ldb in each slot directory ("/usba" to "/usbd"),
 * names relative to it, and, in the newer build, the auto-backup master index A_search.ndb
 * in the directory of backup_active_slot, names absolute. Both are plain arrays of 108-byte
 * search_db_record records.
 *
 * Every operation takes the index lock (0x507) and then the backup-index lock (0x604) for all
 * of its file access, and gives both back on every path. Results: 1 success, 0 failure.
 *
 * A file whose size is not a whole number of records ends in a torn append: an append cuts
 * the torn tail first, an update of the last record refuses it (0) rather than write across
 * two records, and a rewrite leaves it out. A rewrite builds search.tdb in the slot directory
 * and renames it over search.ldb once it is written and synced; on any failure search.tdb
 * goes and search.ldb stays as it was. (On a FAT backup disk the driver removes the target
 * before such a rename, so there a power cut at that instant can lose search.ldb.) */
#ifndef DVR_STORAGE_BACKUP_INDEX_FILES_H
#define DVR_STORAGE_BACKUP_INDEX_FILES_H

#include "board_build.h"
#include "storage/index/search_db_record.h"
#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The backup-index lock (semaphore 0x604): made on first use and waited for: 0 taken, -1
 * not. Unlock: 0 when it was never made, else signal_sem_wait_signal's result. */
int backup_db_lock(void);
int backup_db_unlock(void);

/* Appends a copy of record to DIR/search.ldb (made when missing) with name (at most 42
 * characters, its terminator included) in its name field and the mark (byte 89) 0: 1 when
 * the whole record was written. A longer name gives 0 and writes nothing; a failed write
 * leaves the file as it was. */
int backup_ldb_append(const char *dir, const char *name, const search_db_record *record);

/* Writes record over the last record of the existing DIR/search.ldb (at its start when it is
 * empty): 1 when written. */
int backup_ldb_update_last(const char *dir, const search_db_record *record);

#if DVR_BOARD_NEWER
/* Writes record into the existing A_search.ndb of backup_active_slot's directory: over its
 * last record for mode 1 (at its start when it is empty), appended for any other mode. 0
 * when there is no such slot or file. */
int backup_ndb_write(const search_db_record *record, int mode);
#endif

/* Rewrites DIR/search.ldb without the records whose name equals name. 1 when done, also
 * when no record had the name. */
int backup_ldb_remove_path(const char *dir, const char *name);

/* Rewrites DIR/search.ldb with the mark (byte 89) of every record set to 1. */
int backup_ldb_mark_all(const char *dir);

/* Reads the first record of DIR/search.ldb into out: 1 when a whole record was read. A name
 * of 42 characters gets its terminator in byte 46 of out (the file keeps its bytes). */
int backup_ldb_first_record(const char *dir, search_db_record *out);

#ifdef __cplusplus
}
#endif

#endif
