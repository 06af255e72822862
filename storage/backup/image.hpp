// The backup image inside the library.
#pragma once

#include <cstdint>

namespace dvr::backup {

// The image's size: 10,240 MB in KiB.
inline constexpr std::uint64_t image_kbytes = 10485760;

// backup_image_fill's writer: kbytes KiB of zeros to path, created or emptied without
// following a link, every write checked. False when the file cannot be opened, a write fails
// or the close does.
bool fill_image(const char* path, std::uint64_t kbytes);

}  // namespace dvr::backup
