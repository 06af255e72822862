// Room on a disk, inside the library.
#pragma once

#include <cstdint>

namespace dvr::disk {

// disk_free_kbytes of a disk seen mounted whose mount point is open at `fd`: one fstatvfs
// (no mount-point check, no path), for a caller that asks after each file it deletes. 0 when
// it cannot be asked.
std::uint64_t free_kbytes_at(int fd);

}  // namespace dvr::disk
