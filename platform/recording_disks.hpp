// The recorder's recording disks: port p (0 to 4) is mounted on directory p, and its bit in
// the configuration's mounted-disk mask says so. The mask (system/) and the disk code
// (storage/) both go by this table.
#pragma once

#include <array>
#include <cstdint>

namespace dvr::platform {

struct RecordingDisk {
    const char* directory;
    std::uint32_t mounted_bit;
};

inline constexpr std::array<RecordingDisk, 5> recording_disks {{
    {"/hdda", 0x2}, {"/hddb", 0x4}, {"/hddc", 0x20}, {"/hddd", 0x40}, {"/hdde", 0x200},
}};

}  // namespace dvr::platform
