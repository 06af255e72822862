/* USB memory sticks: mounting the first one, the OEM files it may carry (a configuration
 * image, a new hardware address, a repair request), the recorder's own FAT32 layout, the PC
 * player copied onto it from the player bundle, and the hidden marker files the library puts
 * on disks.
 *
 * Everything a stick holds is outside input: names are checked before they are used, files
 * are opened without following a link and only when they are regular files, and tools get
 * their arguments without a shell. Nothing here takes a lock. */
#ifndef DVR_STORAGE_USB_USB_MEMORY_H
#define DVR_STORAGE_USB_USB_MEMORY_H

#include "board_build.h"
#include "system/abi.h"
#include "system/record.h"
#include "system/system_global.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The OEM files -------------------------------------------------------------------------- */

/* The OEM check's name buffer: 64 bytes. It receives a configuration file's name (a name
 * whose path "MOUNT/oem_config/NAME" would pass 63 characters is passed over) or, for result
 * 3, the six bytes of the new hardware address. */
#define USB_OEM_NAME_SIZE 64

/* Result bits of the OEM check. */
#define USB_OEM_CONFIG 1        /* a configuration image was read whole into the record */
#define USB_OEM_REPAIR 2        /* "xfs_repair" is present (boards of OEM tag "UXA" only) */
#define USB_OEM_NEW_ADDRESS 3   /* alone: an accepted new hardware address (newer build) */

/* 1 when the first USB storage device is mounted on directory (made with mode 0755 when it
 * cannot be opened): its partition 1, else the whole device. 0 when there is none, when it
 * cannot be mounted, or when it has 33 x 1024 MB or more ("size over"). */
int usb_memory_mount(const char *directory);

/* Looks at "MOUNT/oem_config" (at most 63 characters; a longer one reads as a scan error) in
 * alphabetical order. Newer build: "NN_NN_NN_NN_NN_NN.mac" (six hexadecimal pairs joined by
 * "_") with an accepted maker prefix and another address than eth0's gives 3 at once, the six
 * bytes in name; else the last ".cfg" name and, on "UXA" boards, "xfs_repair" set bits 0 and
 * 1. Older build: the first ".cfg" name ends the scan (bit 0), nothing else is looked at.
 * With bit 0 and a record, the image (SYSTEM_GLOBAL_SIZE bytes) is read into record; a file
 * that cannot be opened as a regular file, or holds fewer bytes, clears bit 0 and leaves the
 * record as it was. 0 when the directory cannot be read. */
int usb_memory_oem_file_check(const char *mount_dir, char *name, system_global *record);

/* usb_memory_mount, then the OEM check: 0 when nothing could be mounted, else the check's
 * result. The stick stays mounted when the result has bit 1 set (newer build only), else it
 * is unmounted. */
int usb_memory_mount_check(const char *directory, char *name, system_global *record);

/* ---- The recorder's layout and the PC player ------------------------------------------------ */

/* Two FAT32 partitions (the second 512 MiB at the end), each formatted with
 * "mkdosfs -F 32 -s N -S 512": N sectors a cluster, the largest of 64, 32 ... 1 that still
 * gives the volume FAT32's minimum of 65,525 clusters (counted for the partition's size as the
 * mkfs tools lay FAT32 out at their most wasteful; 1 for a partition too small for any). A
 * partition that cannot be opened is not formatted ("auto format : PARTITION: ERROR"). Then
 * the file-system marker on partition 1, made only when "/mnt/ext" holds partition 1. A
 * device that is not "/dev/" followed by lower-case letters and digits is left alone. */
void usb_memory_auto_format(const char *device);

/* Mounts partition 1 of device on recording-disk directory index (0 to 4: "/hdda" ...), and
 * for index 0 partition 2 on "/backup"; when the directory then holds partition 1 and the
 * player bundle exists, replaces the old player copy with the bundle's player, appends a
 * player_trailer without password (newer build) and stamps its file times. The stick stays
 * mounted for the caller. */
void usb_memory_copy_pc_player(int index, const char *device);

/* The player bundle on the recorder. */
#define PLAYER_BUNDLE_PATH "/root/sub_app/lunvex.exe.tar.xz"

/* Room of extract_player's player path: at most 255 characters. */
#define PLAYER_PATH_SIZE 256

/* Unpacks archive (an ".xz" name) into directory ("/backup" when none) with "tar xJf". 1 when
 * tar succeeded and the player (DIRECTORY/ARCHIVE'S NAME up to ".tar.xz") is a regular file
 * there, its path copied to player_path (PLAYER_PATH_SIZE bytes) when one is given; 0 when
 * the archive is missing or no ".xz" name, when tar failed, the player is missing, or its
 * path is too long. */
int extract_player(const char *archive, const char *directory, char *player_path);

/* Copies the directory part of path into out without a terminator (the caller clears it):
 * "/" for a name in the root, the current directory (at most PATH_MAX bytes) for a name
 * without "/". 1, or 0 when either argument is missing. */
int path_dir_name(const char *path, char *out);

/* The 256 bytes appended to every copy of the PC player. The hash text is crypt(3)'s form;
 * for a password longer than 8 characters the hash of its first 8 characters followed by the
 * hash of the rest. All other bytes are 0. */
#define PLAYER_TRAILER_SIZE 256
#define PLAYER_TRAILER_VERSION 1
#define PLAYER_TRAILER_FIELDS(F, R)          \
    F(R, version, 0, 1, 4, u32)              \
    F(R, password_flag, 4, 1, 1, u8)         \
    F(R, password_hash, 5, 1, 247, text)     \
    F(R, trailer_size, 252, 1, 4, u32)

DVR_RECORD_CONSTANTS(PLAYER_TRAILER, PLAYER_TRAILER_FIELDS)

typedef struct player_trailer {
    unsigned char bytes[PLAYER_TRAILER_SIZE];
} player_trailer;

/* ---- Marker files ----------------------------------------------------------------------------- */

/* "DIR/.qmz_file_system", an empty file: made (or emptied) 1, removed 1, present 1; else 0.
 * A path past 1023 characters, or a link or anything but a regular file in its place, gives
 * 0 and is left alone. */
int disk_create_fs_marker(const char *directory);
int disk_remove_fs_marker(const char *directory);
int disk_has_fs_marker(const char *directory);

/* "DIR/aging/.qmz_aging_hdd", an empty file in the directory "aging" (made when missing; a
 * link in its place is not followed): made 1, present 1; else 0, also for a path past 99
 * characters. */
int disk_create_aging_marker(const char *directory);
int disk_has_aging_marker(const char *directory);

#ifdef __cplusplus
}
#endif

#endif
