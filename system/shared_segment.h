/* The shared segment of the recorder's programs (SysV shared memory, key 0x501) and the
 * process-wide pointers into it. Its three areas follow each other without gaps:
 * system_global, machine_info, shared_status. */
#ifndef DVR_SYSTEM_SHARED_SEGMENT_H
#define DVR_SYSTEM_SHARED_SEGMENT_H

#include "system/machine_info.h"
#include "system/shared_status.h"
#include "system/system_global.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SHARED_SEGMENT_MACHINE_INFO_OFFSET SYSTEM_GLOBAL_SIZE
#define SHARED_SEGMENT_STATUS_OFFSET (SYSTEM_GLOBAL_SIZE + MACHINE_INFO_SIZE)
#define SHARED_SEGMENT_SIZE (SYSTEM_GLOBAL_SIZE + MACHINE_INFO_SIZE + SHARED_STATUS_SIZE)

/* Set by system_global_attach; null, or -1 for the identifiers, until then. The upgrade
 * program attaches nothing: it points machine_info_pointer at a record of its own. */
extern machine_info *machine_info_pointer;
extern system_global *system_global_pointer;
extern shared_status *shared_status_pointer;
extern int shared_segment_id;
extern int system_global_sem_id;
extern void *shared_segment_base;

/* Creates or attaches the segment (key 0x501, mode 0644) and the semaphore of
 * system_global (key 0x502), and sets the six globals. The first attach after boot fills
 * the board description from /root/application/dvrinfo; system_global is left as it is.
 * Each call attaches the segment anew. Null (the pointers null) when the segment cannot be
 * attached, e.g. when a smaller segment of another build exists. */
system_global *system_global_attach(void);

/* The lock of system_global between the recorder's programs, for callers that want their
 * changes seen whole; none of the library's own operations takes it. Lock waits (0, or -1
 * when it could not be taken), try-lock does not (0 taken, -1 busy); both are given back
 * when the process dies. Unlock frees it (0, or -1). */
int system_global_lock(void);
int system_global_try_lock(void);
int system_global_unlock(void);

/* Attaches the segment once more: its new address, or (void *)-1. The globals stay. */
void *shared_segment_reattach(void);

/* Reads the configuration's flash copy into image and checks that it fits this board:
 * magic number, factory version and channel count. 1 with "DB Config Version = ..." (the
 * image's video-standard fields then hold the board's jumper); else 0 after six lines that
 * show the three values. The copy read is the newest whose checksum holds (the other when
 * a save was cut; config_flash.h), or a record that a build without checksums wrote; a
 * copy cut short by a power loss or a short read is rejected (its missing bytes are zero
 * in image), and so is one whose bytes do not match its checksum. The shared record is not
 * touched. */
int system_global_check_magic(system_global *image);

/* Writes image to the configuration's flash copies, then copies it over the shared
 * system_global. 1, or 0 when the flash never read back as written (the shared copy is
 * updated all the same; the flash still holds the older configuration, or, where only the
 * first copy failed, the new one in the second copy, which the next check takes) or
 * nothing is attached. A partition with no good block for a second copy keeps one copy:
 * 1 when that copy read back as written. */
int system_global_save(const system_global *image);

/* Builds the factory defaults for a channel count and a variant and saves them: the
 * result of the save, 0 when no memory was left for the record. */
int system_global_factory_reset(int channels, int variant);

/* Sets the mounted-disk bit of each recording disk that is mounted: /hdda 0x2, /hddb 0x4,
 * /hddc 0x20, /hddd 0x40, /hdde 0x200. Bits of the others stay as they are. */
void system_global_update_disk_mask(void);

/* The board's video standard from its jumper: 1 PAL, 0 NTSC (printed as well). */
int video_standard_detect(void);

#ifdef __cplusplus
}
#endif

#endif
