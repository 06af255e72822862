// The recorder's internal disks and the ports they sit on, told by the SCSI layer's two
// requests: a disk's address (SCSI_IOCTL_GET_IDLUN) and its host's bus position
// (SCSI_IOCTL_GET_PCI).
#include "storage/disk/enumerate.h"

#include "platform/device.hpp"
#include "platform/scsi_abi.hpp"
#include "status/status_accessors.h"
#include "storage/disk/kernel_text.hpp"
#include "storage/disk/names.hpp"
#include "system/board_traits.hpp"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace dvr;

// The internal ports whose disk-table entries may name an internal USB disk; the fifth never.
constexpr std::size_t internal_usb_ports = 4;
// The disk table's kind of such a disk.
constexpr std::uint8_t usb_disk_kind = 3;
// The letter walks read twice the usual size of /proc/scsi/scsi.
constexpr std::size_t letter_walk_size = 2 * storage::kernel_head_size;

// A cleared buffer with the bus position's name: at most 20 bytes and no terminator from
// the kernel, so the rest stays zero. Empty when the request fails.
struct BusName {
    char text[64] = {};
};

BusName bus_name(int fd)
{
    BusName bus;
    if (platform::dev_ioctl(fd, scsi::SCSI_IOCTL_GET_PCI, bus.text) != 0)
        bus = BusName {};
    return bus;
}

std::optional<scsi::scsi_idlun> idlun(int fd)
{
    scsi::scsi_idlun id {};
    if (platform::dev_ioctl(fd, scsi::SCSI_IOCTL_GET_IDLUN, &id) != 0)
        return std::nullopt;
    return id;
}

platform::UniqueDevice open_disk(const std::string& path)
{
    return platform::UniqueDevice(platform::dev_open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// Whether the board's internal USB hub holds the disk, by its host's bus position.
bool internal_bus(const BusName& bus)
{
    if constexpr (board::traits.generation == board::Generation::newer)
        return bus.text[2] == '1' && (bus.text[4] == '1' || bus.text[4] == '2');
    else
        return bus.text[2] == '2';
}

// The short names after each "Device:" of /proc/scsi/scsi, in order; `device` returns
// false to stop the walk.
void each_scsi_name(const std::function<bool(const std::string&)>& device)
{
    const std::optional<std::string> text = storage::read_kernel_head(storage::proc_scsi, letter_walk_size);
    if (!text)
        return;
    std::size_t from = 0;
    while (const std::optional<std::size_t> at = storage::find(*text, "Device:", from)) {
        from = *at + 1;
        storage::Scanner scan(std::string_view(*text).substr(*at + std::strlen("Device:")));
        std::string name;
        if (scan.word(name, storage::short_name_max) && !device(name))
            return;
    }
}

// The letter number of an sd disk's short name: 1 for "sda".
int letter_of(const std::string& name)
{
    return name[2] - 0x60;
}

}  // namespace

extern "C" {

int scsi_is_internal_disk(const char* name)
{
    if (status_get_internal_usb() == 0)
        return 0;
    if (system_global_pointer) {
        const auto config = sg::view(*system_global_pointer);
        for (std::size_t port = 0; port < internal_usb_ports; ++port) {
            const auto entry = rec::at(config, sg::hdd_table[port]);
            if (rec::get(entry, sg::hdd_kind) == usb_disk_kind &&
                rec::get(entry, sg::hdd_device).find(name) != std::string_view::npos)
                return 1;
        }
    }
    // A disk that cannot be asked is taken for internal: it is never offered as USB storage.
    const platform::UniqueDevice fd = open_disk(std::string("/dev/") + name);
    if (!fd)
        return 1;
    return internal_bus(bus_name(fd.get())) ? 1 : 0;
}

int scsi_get_idlun(const char* device)
{
    const platform::UniqueDevice fd = open_disk(device);
    if (!fd)
        return -1;
    const std::optional<scsi::scsi_idlun> id = idlun(fd.get());
    if (!id) {
        std::perror("ioctl SCSI_IOCTL_GET_IDLUN Error");
        return -1;
    }
    const int unique_id = static_cast<int>(id->host_unique_id);
    const int channel = static_cast<int>(scsi::channel_of(id->dev_id));
    std::printf("[dev=%s, host_id=%d, dev_id=%d\n", device, unique_id, channel);
    const bool uxa = machine_info_pointer && rec::get(mi::view(*machine_info_pointer), mi::hw_oem) == "UXA";
    return uxa ? unique_id - 1 : channel;
}

int scsi_letter_by_host_channel(int host_id, int channel)
{
    int letter = 0;
    each_scsi_name([&](const std::string& name) {
        if (name.size() < 3)
            return true;
        const platform::UniqueDevice fd = open_disk("/dev/" + name);
        if (!fd)
            return true;
        const std::optional<scsi::scsi_idlun> id = idlun(fd.get());
        if (!id || static_cast<int>(id->host_unique_id) != host_id ||
            static_cast<int>(scsi::channel_of(id->dev_id)) != channel)
            return true;
        letter = letter_of(name);
        return false;
    });
    return letter;
}

int scsi_letter_by_bus_port(int port)
{
    int letter = 0;
    each_scsi_name([&](const std::string& name) {
        const std::string path = "/dev/" + name;
        const platform::UniqueDevice fd = open_disk(path);
        if (!fd)
            return false;
        const BusName bus = bus_name(fd.get());
        if constexpr (board::traits.generation == board::Generation::newer) {
            if (bus.text[2] != '1' || bus.text[4] - '0' != port || name.size() < 3)
                return true;
            letter = letter_of(name);
            std::printf("[%s, %s]  %d, %d, index = %d, return=%d\n", path.c_str(), bus.text, bus.text[0] - '0', 1,
                        port, letter);
        } else {
            if (bus.text[2] - '0' != port || name.size() < 3)
                return true;
            letter = letter_of(name);
        }
        return false;
    });
    return letter;
}

char* scsi_host_channel_text(const char* device)
{
    const platform::UniqueDevice fd = open_disk(device);
    const std::optional<scsi::scsi_idlun> id = fd ? idlun(fd.get()) : std::nullopt;
    if (id) {
        char text[32];
        std::snprintf(text, sizeof text, "%d.%d", static_cast<int>(id->host_unique_id),
                      static_cast<int>(scsi::channel_of(id->dev_id)));
        if (text[0] == '0' || text[0] == '1' || text[0] == '2')
            return ::strdup(text);
    }
    return ::strdup("X");
}

}  // extern "C"
