// The PC player's trailer inside the library; the backup code adds the password fields.
#pragma once

#include "storage/usb/usb_memory.h"
#include "system/record.hpp"

DVR_RECORD(dvr::usb, trailer_record, PLAYER_TRAILER_FIELDS, PLAYER_TRAILER_SIZE)

namespace dvr::usb {

// Version 1 and size 256, without password.
player_trailer make_trailer();

// Appends the trailer to the existing regular file at path: never made, never through a
// link. True when all 256 bytes were written; a short write is cut off again.
bool append_trailer(const char* path, const player_trailer& trailer);

}  // namespace dvr::usb
