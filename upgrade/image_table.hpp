// Where each image of the package goes: one row per flash partition of the build.
#pragma once

#include "upgrade/upgrade.h"

#include <cstdint>
#include <span>

namespace dvr::up {

struct ImageRow {
    int index;              // order of the upgrade loop
    const char* name;
    const char* device;
    int slot;
    std::uint32_t offset;   // in flash.bin
    std::uint32_t size;     // bytes in flash.bin (out-of-band bytes included)
    bool oob_in_package;    // each page is followed by its out-of-band bytes
    const char* open_error;
};

// The boot loader's image. The boot ROM reads it from the first block of its partition and
// skips no bad block: it is written there or not at all, and that block is never marked bad.
inline constexpr int boot_loader_index = 0;

// What each image of the package holds, by image index: the bytes of its region up to and
// including the last byte that is not 0xFF (0 for a blank region). A blank tail needs no
// writing: an erased page holds it already.
struct ImageExtents {
    std::uint32_t used[UP_IMAGE_COUNT] = {};
};

// Bytes of flash.bin that the images need: the end of the last image region. The older
// package's two splash pictures behind it are not counted (see package.cpp).
std::uint32_t package_layout_size();

// Rows in slot (and device) order.
std::span<const ImageRow> image_rows();
const ImageRow* image_row(int index);

// Opens each device of the table as the run opens them, asks it for its MTD information and,
// on NAND, whether each of its blocks is bad, and closes it again: true when every one can be
// erased and written and holds its image (`images`) in its good blocks, and the boot loader's
// first block is good where it is to be rewritten (`rewrite`, up_check_version's answers);
// else false after the line that names the first that cannot (its open error line on
// standard output; on standard error "unable to get MTD device info NAME ", what is wrong
// with its geometry, the bad-block query's failure, "NAME: the image does not fit the good
// blocks of its partition", or the boot loader's bad first block).
bool check_devices(const ImageExtents& images, const int (&rewrite)[UP_IMAGE_COUNT]);

// "NAME: the first block is bad, and the boot ROM reads the boot loader from there: the image
// cannot be written" on standard error.
void report_bad_boot_block(const char* name);

}  // namespace dvr::up
