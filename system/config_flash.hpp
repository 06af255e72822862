// The configuration's flash copies as the library's save and boot check need them.
#pragma once

#include "system/system_global.h"

namespace dvr::flash {

struct ConfigWrite {
    int last_write;   // the result of the last write, as config_flash_write gives it
    bool verified;    // every copy read back from the flash as written
};

// Writes the record's copies (the second one first, where the partition has one) under the
// flash semaphore; a copy that does not verify leaves the ones not yet written as they were.
ConfigWrite write_config(const void* image, int length);

// Fills `image` with the record of the copy that the boot takes (the newer whole copy whose
// checksum holds; a record without a checksum as older builds read it) and tells whether
// there is one; without one, `image` shows the first copy as far as it could be read.
bool read_config(system_global& image);

}  // namespace dvr::flash
