/* Disc backups: the ISO image of recordings with the PC player, its size, the disc tool,
 * the work directory "/backup", a plain file copy, and the signal that tells the recorder's
 * disk event program that the disks changed.
 *
 * The long-running tools (mkisofs, dvdrecord) run in child processes started without a
 * shell; the caller gets the child's process id and follows it through its log. No password
 * or hash is ever printed. Nothing here takes a lock. */
#ifndef DVR_STORAGE_BACKUP_DISC_H
#define DVR_STORAGE_BACKUP_DISC_H

#include "board_build.h"
#include "system/abi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Called in the parent right after a child was started, with its process id and the log
 * file it writes. */
typedef void (*backup_child_callback)(int pid, const char *log_path);

/* The work directory of a disc backup and the logs of its tools. */
#define BACKUP_WORK_DIR "/backup"
#define BACKUP_MKISOFS_LOG "/backup/backup_mkisofs.log"
#define BACKUP_DVDRECORD_LOG "/hdda/dvdrecord.log"

/* The most recordings one image takes. */
#define BACKUP_ISO_MAX_FILES 512

/* The player libraries in "/root/sub_app" that an image takes, by the board's multiplexer
 * chip; a player package for boards with that chip carries files of these names:
 *   RJ3957:   rjdecode.dll, rjaudio.dll, rjrender.dll
 *   SOLO6110: solodecode.dll, soloaudio.dll, solorender.dll */

/* Starts "mkisofs -r -f -J -o ISO_PATH" over, in this order: the PC player unpacked into
 * "/backup" from the player bundle when the bundle exists (newer build: with its trailer,
 * version 1 and, for a non-empty password, flag 1 and the password's hashes), the autorun
 * file "/root/sub_app/AUTORUN.INF" when it exists, "/backup/sysinfo.dat" written for the
 * password (newer build: a non-empty one; older build: any but the word that stands for none
 * there), the player libraries of the board's chip that exist, and the first
 * BACKUP_ISO_MAX_FILES of the n recordings (a null entry ends them). The child writes
 * BACKUP_MKISOFS_LOG. The child's process id (the callback gets it and the log); 0 when
 * iso_path is null, sysinfo.dat cannot be written or the child cannot be started; -1 when
 * the player cannot be unpacked or its trailer cannot be appended. */
int backup_make_iso(const char *const *files, int n, const char *iso_path, const char *password,
                    backup_child_callback callback);

/* Runs "mkisofs -print-size -quiet" over the n files (a null entry ends them) and waits for
 * it: the image's size in 2,048-byte sectors, 0 when mkisofs gives no number. */
int backup_iso_size(const char *const *files, int n);

/* Starts "/usr/bin/dvdrecord" on /dev/sr0: modes 1 and 2 blank the disc ("blank=fast"),
 * modes 3 to 6 burn iso_path at speed with "fs=SIZE_MBYTESM". The child writes
 * BACKUP_DVDRECORD_LOG. The child's process id (the callback gets it and the log); 0 when
 * the mode is outside 1 to 6, a burn's image is missing, or the child cannot be started.
 * reserved is not used. */
int backup_dvdrecord(int mode, const char *iso_path, int reserved, int speed, int size_mbytes,
                     backup_child_callback callback);

/* Deletes every entry of "/backup" but "lost+found" that is no directory, printing
 * "Remove PATH" for each one removed. */
void backup_directory_remove(void);

/* Copies in to out (mode 0644) through a temporary beside out, synced and renamed over it.
 * 1 when every byte was read and written; 0 when either cannot be opened ("<PATH> file open
 * error"), a read or write fails or comes short, or the copy cannot be synced or renamed:
 * out is then as it was (a link in its place is replaced, never followed). */
int copy_file(const char *in, const char *out);

#if !DVR_BOARD_NEWER
/* The sum of the sizes in KiB (each size / 1024) of the existing files among the first n
 * (a null entry ends them). */
long long backup_files_kbytes(const char *const *files, int n);
#endif

/* Sends SIGUSR1 to the recorder's disk event program, found by its name or by the 15
 * characters the kernel keeps of it; prints "get pid is PID, FOUND". Nothing is sent when
 * no process of that name above 1 is found. */
void disk_event_notify(void);

#ifdef __cplusplus
}
#endif

#endif
