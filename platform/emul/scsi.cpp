// Emulated SCSI disk: a whole-disk node (/dev/sdb) as the sd driver shows it to the storage
// code: its contents in a state file, its place on the SCSI bus through the two SCSI
// requests the library asks (platform/README.md).
//
// Description keys:
//   device = scsi
//   host, channel, id, lun   the disk's address on the bus (0 to 255 each; default 0)
//   unique_id                the host's unique id (default 0)
//   bus                      the name of the host's bus position, e.g. "ata1" or "2-1:1.0";
//                            missing: the host has no such device (ENXIO)
//   data                     the contents (default: the description's path + ".data"); a
//                            missing file is a drive without a medium (ENOMEDIUM)
#include "platform/emul/emulated_device.hpp"
#include "platform/scsi_abi.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace dvr::emul {
namespace {

class ScsiDisk final : public EmulatedDevice {
public:
    ScsiDisk(scsi::scsi_idlun idlun, std::optional<std::string> bus) : idlun_(idlun), bus_(std::move(bus)) {}

    int ioctl(int, unsigned long request, void* arg) override
    {
        if (request != scsi::SCSI_IOCTL_GET_IDLUN && request != scsi::SCSI_IOCTL_GET_PCI) {
            errno = ENOTTY;
            return -1;
        }
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        if (request == scsi::SCSI_IOCTL_GET_IDLUN) {
            std::memcpy(arg, &idlun_, sizeof idlun_);
            return 0;
        }
        if (!bus_) {
            errno = ENXIO;
            return -1;
        }
        // As sd answers: the name's bytes, at most 20, and no terminator.
        std::memcpy(arg, bus_->data(), std::min(bus_->size(), scsi::bus_name_bytes));
        return 0;
    }

private:
    scsi::scsi_idlun idlun_;
    std::optional<std::string> bus_;
};

}  // namespace

OpenedDevice open_scsi(const Description& d, int flags)
{
    std::string bad = d.unknown_key({"host", "channel", "id", "lun", "unique_id", "bus", "data"});
    if (!bad.empty()) {
        reject(d, "unknown key '" + bad + "'");
        return {};
    }
    std::uint32_t address[4] = {0, 0, 0, 0};   // host, channel, id, lun
    const char* keys[4] = {"host", "channel", "id", "lun"};
    std::uint32_t unique_id = 0;
    std::string error;
    for (int i = 0; i < 4; ++i) {
        if (!read_u32(d, keys[i], address[i], error, true) || address[i] > 255) {
            reject(d, error.empty() ? "bad value for '" + std::string(keys[i]) + "': 0 to 255" : error);
            return {};
        }
    }
    if (!read_u32(d, "unique_id", unique_id, error, true)) {
        reject(d, error);
        return {};
    }
    std::optional<std::string> bus;
    if (const std::string* text = d.find("bus"))
        bus = *text;

    const std::string* data_name = d.find("data");
    const std::string data = data_name ? d.resolve(*data_name) : d.path + ".data";
    UniqueFd fd(::open(data.c_str(), (flags & (O_ACCMODE | O_NONBLOCK)) | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT)
            errno = ENOMEDIUM;
        return {};
    }
    scsi::scsi_idlun idlun {address[2] | address[3] << 8 | address[1] << 16 | address[0] << 24, unique_id};
    return {std::move(fd), std::make_unique<ScsiDisk>(idlun, std::move(bus))};
}

}  // namespace dvr::emul
