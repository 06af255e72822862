// The SCSI requests that the storage code asks of a disk, written from the kernel's ABI. The
// records are 32-bit words, so the layout is the same on the 32-bit ARM recorders and on x86_64.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dvr::scsi {

// The SCSI layer's own requests (not _IOC-encoded).
inline constexpr unsigned long SCSI_IOCTL_GET_IDLUN = 0x5382;
inline constexpr unsigned long SCSI_IOCTL_GET_PCI = 0x5387;

// What SCSI_IOCTL_GET_IDLUN answers: the SCSI id in bits 0-7 of the first word, the LUN in
// 8-15, the channel in 16-23 and the host number in 24-31; then the host's unique id.
struct scsi_idlun {
    std::uint32_t dev_id;
    std::uint32_t host_unique_id;
};
static_assert(sizeof(scsi_idlun) == 8);

inline constexpr std::uint32_t channel_of(std::uint32_t dev_id)
{
    return (dev_id >> 16) & 0xFF;
}

// SCSI_IOCTL_GET_PCI copies at most this many bytes of the bus position's name, without a
// terminator when the name is that long.
inline constexpr std::size_t bus_name_bytes = 20;

}  // namespace dvr::scsi
