// The recorder's disk device names and where the kernel describes them.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace dvr::storage {

// IDE disk index i (1 to 5) is entry i - 1.
inline constexpr std::array<const char*, 5> ide_names {"/dev/hda", "/dev/hdb", "/dev/hdc", "/dev/hdd", "/dev/hde"};
// The /proc/ide directories of the first four IDE disks; the fifth has none.
inline constexpr std::array<const char*, 4> ide_proc_dirs {
    "/proc/ide/ide0/hda", "/proc/ide/ide0/hdb", "/proc/ide/ide1/hdc", "/proc/ide/ide1/hdd"};
// SCSI disk index i (1 to 8) is entry i - 1.
inline constexpr std::array<const char*, 8> scsi_names {"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd",
                                                        "/dev/sde", "/dev/sdf", "/dev/sdg", "/dev/sdh"};

inline constexpr const char* proc_partitions = "/proc/partitions";
inline constexpr const char* proc_mounts = "/proc/mounts";
inline constexpr const char* proc_scsi = "/proc/scsi/scsi";
inline constexpr const char* proc_usb_storage = "/proc/scsi/usb-storage";

// The size the readers take of a kernel file (the letter walks take twice as much).
inline constexpr std::size_t kernel_head_size = 4096;

}  // namespace dvr::storage
