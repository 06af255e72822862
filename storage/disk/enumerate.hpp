// The device-enumeration records inside the library: typed fields from their field lists.
#pragma once

#include "storage/disk/enumerate.h"
#include "system/record.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

// A disk description's partitions are partition_info records.
DVR_RECORD(dvr::di, partitions_entry, PARTITION_INFO_FIELDS, PARTITION_INFO_SIZE)
DVR_RECORD(dvr::di, record, DISK_INFO_FIELDS, DISK_INFO_SIZE)
DVR_RECORD(dvr::scsi_dev, record, SCSI_DEVICE_INFO_FIELDS, SCSI_DEVICE_INFO_SIZE)
DVR_RECORD(dvr::scsi_parts, record, SCSI_DISK_PARTITIONS_FIELDS, SCSI_DISK_PARTITIONS_SIZE)

namespace dvr::storage {

inline rec::View<di::record> view(disk_info& d) { return rec::View<di::record>(d.bytes); }
inline rec::ConstView<di::record> view(const disk_info& d) { return rec::ConstView<di::record>(d.bytes); }
inline rec::View<di::partitions_entry> view(partition_info& p) { return rec::View<di::partitions_entry>(p.bytes); }
inline rec::View<scsi_dev::record> view(scsi_device_info& s) { return rec::View<scsi_dev::record>(s.bytes); }
inline rec::ConstView<scsi_dev::record> view(const scsi_device_info& s)
{
    return rec::ConstView<scsi_dev::record>(s.bytes);
}
inline rec::View<scsi_parts::record> view(scsi_disk_partitions& s) { return rec::View<scsi_parts::record>(s.bytes); }

// The KiB that /proc/partitions gives a device, in full 64 bits (disk_size_kbytes answers
// 32); nothing when it does not list it. For the writers, which take disks past 4 TiB.
std::optional<std::uint64_t> partition_kbytes(std::string_view device);

// A value that a 32-bit field keeps: larger ones are kept as its largest.
inline std::uint32_t saturated32(std::uint64_t value)
{
    return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

}  // namespace dvr::storage
