/* The upgrade program's own functions and state (not part of the library interface). */
#ifndef DVR_UPGRADE_UPGRADE_H
#define DVR_UPGRADE_UPGRADE_H

#include "board_build.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if DVR_BOARD_NEWER
#define UP_IMAGE_COUNT 5
#else
#define UP_IMAGE_COUNT 7
#endif
#define UP_SLOT_COUNT 7

/* One MTD partition: its open device and where its image lies in flash.bin. */
typedef struct up_mtd_slot {
    int32_t fd;
    uint32_t offset;
    uint32_t size;
} up_mtd_slot;

/* The program's state. Only this process uses it, so it is a plain struct in the
 * order of its fields, not a stored record. */
typedef struct up_global_t {
    int32_t fb_fd;          /* HiFB device; -1 without a screen */
    void *canvas;           /* 16-bit drawing canvas */
    uint32_t canvas_phys;   /* its physical address, for the refresh call */
    uint32_t width;
    uint32_t height;
    uint32_t stride;        /* bytes per canvas row */
    int32_t line1_x, line1_y;
    int32_t line2_x, line2_y;
    uint32_t text_colour;   /* ARGB1555 in the low 16 bits */
    int32_t package_fd;     /* flash.bin */
    up_mtd_slot slots[UP_SLOT_COUNT];
} up_global_t;

extern up_global_t up_global;

/* Image names by image index, as printed and drawn. */
extern const char *const up_image_names[UP_IMAGE_COUNT];

/* Board description of the program's own record (machine_info_pointer); the result is
 * not used. */
int up_system_global_fill_machine_info(void);

/* Closes the flash devices, removes the package in USB mode, syncs, arms the watchdog and
 * waits for the reset; a board whose watchdog cannot be armed is restarted at once. */
void up_finish(int usb_mode) __attribute__((noreturn));
/* Arms the board's watchdog: 1 when it is armed, 0 when the GPIO driver refused (or could
 * not be opened). */
int up_watchdog_reboot(void);

/* Opens every flash device of the image table read-write with synchronous writes and
 * fills the slots; returns 1, or 0 after the line of the first device that cannot be opened
 * (the slots of the devices not opened hold -1). */
#if DVR_BOARD_NEWER
int up_open_mtd_nand(up_global_t *g);
#else
int up_open_mtd_nor(up_global_t *g);
#endif

/* The slot of an image index; an unknown index leaves the outputs as they are. */
void up_get_image_slot(int index, int *fd, uint32_t *offset, uint32_t *size);

/* 1 when the image is to be rewritten, 0 when it is left as it is. */
int up_check_version(int index);

/* A version value: at most 15 characters and a terminator. */
#define UP_VERSION_FIELD 16

/* Copies the value that follows `key` in the version table `table` into `value`, a zeroed
 * field of UP_VERSION_FIELD bytes, cut to fit it, and returns the value's whole length; a
 * table without the key or without a value leaves `value` as it is and gives -1. */
int up_get_table_value(const char *table, const char *key, char *value);

/* Results of up_erase_image. Bad blocks are skipped and reported; they do not make an
 * erase incomplete, nor does a NAND block whose erase failed and that is now marked bad. */
#define UP_ERASED 0
#define UP_ERASE_NO_INFO (-1)     /* MTD information unreadable: nothing erased */
#define UP_ERASE_INCOMPLETE (-2)  /* blocks whose erase failed, or that could not be asked
                                     whether they are bad, still hold old data; others were
                                     erased */
#define UP_ERASE_UNUSABLE (-3)    /* geometry the erase cannot work with, or a boot loader
                                     whose first block is bad: nothing erased */
#define UP_ERASE_NOTHING (-4)     /* no block could be asked whether it is bad (or erased):
                                     the partition is as it was */
int up_erase_image(int index);

/* 1 when the image is on the flash as the package has it (read back and compared); 0 when
 * the write failed (erase and write again); UP_WRITE_DIFFERS when it was written and reads
 * back otherwise (erase and write again); -1 when it cannot succeed on this partition
 * (geometry the writer cannot work with, package bytes other than 0xFF that do not fit the
 * partition's good blocks, a boot loader whose first block is bad). A NAND block whose
 * program fails, or whose pages read back otherwise, is marked bad and the image goes on in
 * the next good block; never the boot loader's first block, which the boot ROM reads
 * without skipping bad blocks. */
#define UP_WRITE_DIFFERS (-2)
int up_write_image(int index);

/* 1 when the screen is ready, -1 without one. */
int up_fb_init(up_global_t *g);
void up_fb_refresh(up_global_t *g, int x, int y, int width, int height);
void up_draw_text(int x, int y, const char *text);
void up_show_logo(int usb_mode);

#ifdef __cplusplus
}
#endif

#endif
