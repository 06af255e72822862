// The readers of /proc/scsi, over one input cut into three files (support.hpp):
//   1. /proc/scsi/scsi (the emulated board's kernel file; missing: none to read)
//   2. /proc/scsi/usb-storage/1, the first USB host's file (missing: none)
//   3. a device's short name ("sdb"), looked up as /dev/NAME, and a field label after a
//      newline for scsi_copy_field over the first file's first line
// No device node exists, so every disk counts as one that cannot be asked. Beyond not
// crashing: the field words keep at most 31 characters, the counts stay within the lists'
// room (max + 1, nine USB disks, eight hosts) and every text written into a record is
// terminated inside its field.
#include "tests/fuzz/support.hpp"

#include "storage/disk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using dvr::fuzz::require;
using dvr::fuzz::terminated;

void require_terminated(const scsi_device_info& r)
{
    require(terminated(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_device, SCSI_DEVICE_INFO_LEN_scsi_device) &&
                terminated(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_vendor, SCSI_DEVICE_INFO_LEN_scsi_vendor) &&
                terminated(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_model, SCSI_DEVICE_INFO_LEN_scsi_model) &&
                terminated(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_type, SCSI_DEVICE_INFO_LEN_scsi_type) &&
                terminated(r.bytes + SCSI_DEVICE_INFO_OFF_scsi_system, SCSI_DEVICE_INFO_LEN_scsi_system),
            "a SCSI record's text without its terminator");
}

void list_with(int (*list)(scsi_device_info*, int))
{
    constexpr int max = 2;
    std::vector<scsi_device_info> records(max + 1);
    std::memset(records.data(), 0, records.size() * sizeof records[0]);
    const int n = list(records.data(), max);
    require(n >= 0 && n <= max + 1, "a SCSI list past max + 1");
    for (const scsi_device_info& r : records)
        require_terminated(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto files = dvr::fuzz::cut(data, size, 3);
    dvr::fuzz::lay_out_kernel_file("/proc/scsi/scsi", files[0]);
    dvr::fuzz::lay_out_kernel_file("/proc/scsi/usb-storage/1", files[1]);
    const std::string third = dvr::fuzz::as_c_text(files[2].value_or("sdb\nModel:"));
    const std::size_t newline = third.find('\n');
    const std::string device = "/dev/" + third.substr(0, std::min<std::size_t>(newline, 20));
    const std::string label = newline == std::string::npos ? "Model:" : third.substr(newline + 1);

    const int kind = disk_device_kind(device.c_str());
    require(kind >= 0 && kind <= DISK_KIND_SCSI_CDROM, "a device kind outside the table");
    require(usb_check(device.c_str()) == 0 || usb_check(device.c_str()) == DISK_KIND_USB, "usb_check of another kind");
    for (const char* word : {scsi_get_vendor(device.c_str()), scsi_get_model(device.c_str()), scsi_get_type(device.c_str())})
        require(std::strlen(word) <= 31, "a field word longer than 31 characters");

    const int usb = usb_storage_count();
    require(usb >= 0 && usb <= 9, "more than nine USB disks counted");
    constexpr int max = 2;
    std::vector<char*> list(max + 1);
    const int listed = usb_storage_list(list.data(), max);
    require(listed >= 0 && listed <= max + 1, "a USB list past max + 1");
    for (int i = 0; i < listed; ++i)
        std::free(list[static_cast<std::size_t>(i)]);

    list_with(scsi_list_usb_disks);
#if DVR_BOARD_NEWER
    list_with(scsi_list_devices);
#endif
    scsi_device_info host;
    std::memset(&host, 0, sizeof host);
    const int hosts = scsi_host_info(&host, 1);
    require(hosts >= 0 && hosts <= 8, "more than eight hosts");
    require_terminated(host);
    scsi_letter_by_host_channel(0, 0);
    scsi_letter_by_bus_port(1);

    const std::string first_line = files[0].value_or("").substr(0, files[0].value_or("").find('\n'));
    const std::string source = dvr::fuzz::as_c_text(first_line);
    auto field = std::make_unique<char[]>(64);
    scsi_copy_field(source.c_str(), field.get(), label.c_str());
    require(terminated(field.get(), 64), "a copied field without its terminator");
    return 0;
}
