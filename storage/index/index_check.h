/* The boot check of the recording index: a disk's local index (search.ldb) checked against the
 * recordings that lie on the disk and repaired, the disk tidied on the way (stray files,
 * recordings without their .idx and the reverse, date directories without a recording), and
 * the fallback to the disk's saved copy backup.ldb when the check fails.
 *
 * Every change of search.ldb is a whole replacement (a temporary sibling written, synced and
 * renamed over it) under the index lock (0x507; a backup slot's index also 0x604 after it),
 * held from the reading of search.ldb to the rename: a record the recorder appends meanwhile
 * is neither lost nor added twice, and a failed or interrupted check leaves search.ldb whole.
 * Date directories are entered and files deleted beneath the disk only, never through a link,
 * and never recursively. ps_list.tmp, the list of the recordings found, stays on the disk. */
#ifndef DVR_STORAGE_INDEX_INDEX_CHECK_H
#define DVR_STORAGE_INDEX_INDEX_CHECK_H

#include "board_build.h"
#include "system/abi.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Checks and repairs the local index of disk (newer build: its directory, "/hdda".."/hdde" or
 * "/usba".."/usbd"; older build: disk "/hdda".."/hdde" by number 0..4). Records of recordings
 * that are gone are dropped; records of recordings the index lacks are added when there are
 * fewer than max_add of them (0: any number). 0 when the index then matches the disk (a fresh
 * backup.ldb saved), 1 when it does not, and also, with the index untouched, when the disk or
 * one of its date directories cannot be listed, ps_list.tmp cannot be written whole, or
 * search.ldb holds records whose names cannot be read. */
#if DVR_BOARD_NEWER
int h_new_local_db_rebuild(const char *disk, int max_add);
#else
int h_new_local_db_rebuild(int disk_index, int max_add);
#endif

/* "DB CHECK": makes room on the first mounted recording disk, checks every mounted one (up to
 * 5000 records added), falls back to a disk's backup.ldb when its check fails, and rebuilds the
 * master index (two-channel boards of the newer build check their backup disks first). Bit i
 * set: disk i ("/hdda".."/hdde") kept an index that does not match it, the one it had before
 * the fallback. A failed fallback keeps backup.ldb; a passing one leaves the failed index as
 * search.tdb. */
uint32_t search_db_check(void);

#if DVR_BOARD_NEWER
/* The same check and fallback for each mounted backup disk "/usba".."/usbd" (bit i), without
 * making room and without rebuilding any master. */
uint32_t search_db_check_backup_ldb(void);
#endif

#ifdef __cplusplus
}
#endif

#endif
