// The readers of /proc/partitions, over one input cut into two files (support.hpp):
//   1. /proc/partitions (the emulated board's kernel file; missing: none to read)
//   2. a device's short name ("sdb"), looked up as /dev/NAME
// The name-lookup readers take the first 4096 bytes and the size 12 characters in front of
// the name; the line readers take "MAJOR MINOR BLOCKS NAME" lines. Beyond not crashing: the
// counts stay within the records' room (the lists up to max + 1, eight partitions a disk
// record), every name written is terminated inside its field, every list entry is a
// "/dev/" path.
#include "tests/fuzz/support.hpp"

#include "storage/disk.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using dvr::fuzz::require;
using dvr::fuzz::terminated;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto files = dvr::fuzz::cut(data, size, 2);
    dvr::fuzz::lay_out_kernel_file("/proc/partitions", files[0]);
    const std::string name = dvr::fuzz::as_c_text(files[1].value_or("sdb")).substr(0, 20);
    const std::string device = "/dev/" + name;

    require(disk_size_mbytes(device.c_str()) <= disk_size_kbytes(device.c_str()) || disk_size_kbytes(device.c_str()) == UINT32_MAX,
            "a disk's MB exceed its KiB");

    std::vector<partition_info> parts(DISK_PARTITIONS_MAX);
    const int count = disk_partition_list(parts.data(), device.c_str());
    require(count >= -1 && count <= DISK_PARTITIONS_MAX, "a partition list outside its room");
    for (int i = 0; i < count; ++i)
        require(terminated(parts[static_cast<std::size_t>(i)].bytes + PARTITION_INFO_OFF_partition_name,
                           PARTITION_INFO_LEN_partition_name),
                "a partition name without its terminator");

    const int kind = disk_first_fixed_kind();
    require(kind == 0 || kind == DISK_KIND_IDE || kind == DISK_KIND_SATA, "a first fixed disk of another kind");
    constexpr int max = 2;
    std::vector<char*> list(max + 1);
    const int fixed = disk_list_fixed(list.data(), max);
    require(fixed >= 0 && fixed <= max + 1, "a fixed-disk list past max + 1");
    for (int i = 0; i < fixed; ++i) {
        require(std::strncmp(list[static_cast<std::size_t>(i)], "/dev/", 5) == 0, "a listed disk that is no /dev path");
        std::free(list[static_cast<std::size_t>(i)]);
    }

    std::vector<scsi_device_info> devices(2);
    std::memset(devices.data(), 0, devices.size() * sizeof devices[0]);
    std::memcpy(devices[0].bytes + SCSI_DEVICE_INFO_OFF_scsi_device, device.c_str(), device.size() + 1);
    std::memcpy(devices[1].bytes + SCSI_DEVICE_INFO_OFF_scsi_device, "/dev/sda", 9);
    std::vector<scsi_disk_partitions> out(2);
    std::memset(out.data(), 0, out.size() * sizeof out[0]);
    scsi_partition_records(out.data(), devices.data(), 2);
    for (const scsi_disk_partitions& r : out) {
        require(rec_get_u32(r.bytes + SCSI_DISK_PARTITIONS_OFF_scsi_partition_count) <= SCSI_DISK_PARTITIONS_MAX,
                "a disk record with more than eight partitions");
        require(terminated(r.bytes + SCSI_DISK_PARTITIONS_OFF_scsi_disk_name, SCSI_DISK_PARTITIONS_LEN_scsi_disk_name),
                "a disk name without its terminator");
        for (int k = 0; k < SCSI_DISK_PARTITIONS_MAX; ++k)
            require(terminated(r.bytes + SCSI_DISK_PARTITIONS_OFF_scsi_partition_name + 32 * k, 32),
                    "a partition name without its terminator");
    }
    usb_first_sd_index();
    return 0;
}
