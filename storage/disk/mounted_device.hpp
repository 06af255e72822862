// Whether a mount took: a mount that failed leaves the directory on the file system below it
// (the root's, or a recording disk's), where nothing meant for the device may be written.
#pragma once

#include <string>

namespace dvr::storage {

// Whether directory shows the file system of the block device at `device`.
bool directory_holds_device(const char* directory, const std::string& device);

}  // namespace dvr::storage
