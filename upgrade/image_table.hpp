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

// Bytes of flash.bin that the images need: the end of the last image region. The older
// package's two splash pictures behind it are not counted (see package.cpp).
std::uint32_t package_layout_size();

// Rows in slot (and device) order.
std::span<const ImageRow> image_rows();
const ImageRow* image_row(int index);

// Opens each device of the table as the run opens them, asks it for its MTD information and
// closes it again: true when every one can be erased and written, else false after the line
// that names the first that cannot (its open error line on standard output; "unable to get
// MTD device info NAME " or what is wrong with its geometry on standard error).
bool check_devices();

}  // namespace dvr::up
