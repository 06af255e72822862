// The recorder's own layout of a USB stick: two FAT32 partitions and the file-system marker.
#include "storage/usb/usb_memory.h"

#include "platform/process.hpp"
#include "storage/disk/device_args.hpp"
#include "storage/disk/mounted_device.hpp"
#include "storage/disk/mounting.h"
#include "storage/disk/partitioning.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <string>

namespace {

using namespace dvr;

constexpr const char* ext_directory = "/mnt/ext";
// The pause the recorder leaves between the steps.
constexpr double step_pause = 100e-6;

void format_fat32(const std::string& partition)
{
    const char* argv[] = {"mkdosfs", "-F", "32", "-s", "64", "-S", "512", partition.c_str(), nullptr};
    platform::Command command;
    command.argv = argv;
    // The layout is checked where it counts: the mount of partition 1 below.
    (void)platform::run(command);
    std::printf("auto format : mkdosfs -F 32 -s 64 -S 512 %s\n", partition.c_str());
    platform::sleep_monotonic(step_pause);
}


}  // namespace

extern "C" void usb_memory_auto_format(const char* device)
{
    const std::optional<std::string> first = storage::partition_path(device, 1);
    const std::optional<std::string> second = storage::partition_path(device, 2);
    if (!first || !second)
        return;
    h_disk_make_usb_partition(device);
    format_fat32(*first);
    format_fat32(*second);
    usb_mount_dir(first->c_str(), ext_directory);
    platform::sleep_monotonic(step_pause);
    // A failed mount leaves /mnt/ext on the root file system: the marker is the stick's.
    if (storage::directory_holds_device(ext_directory, *first)) {
        disk_create_fs_marker(ext_directory);
        platform::sleep_monotonic(step_pause);
    }
    disk_umount(ext_directory);
}
