// The configuration's flash copies as the library's save and boot check need them.
#pragma once

#include "system/system_global.h"

namespace dvr::flash {

struct ConfigWrite {
    int last_write;   // the result of the last write, as config_flash_write gives it
    bool verified;    // every copy read back from the flash as written
};

// Writes the record's copies (the second one first, in the first good erase block that takes
// it, where the partition has one) under the flash semaphore; the first copy is rewritten
// only once the second verified, or alone where no block is left for a second.
ConfigWrite write_config(const void* image, int length);

// Fills `image` with the record of the copy that the boot takes (the newest copy whose
// checksum holds; without one, a record without a trailer as older builds read it, unless a
// cut save left its end erased) and tells whether there is one; without one, `image` shows
// the first copy as far as it could be read.
bool read_config(system_global& image);

}  // namespace dvr::flash
