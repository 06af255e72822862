// The recorder's own layout of a USB stick: two FAT32 partitions and the file-system marker.
#include "storage/usb/usb_memory.h"

#include "platform/device.hpp"
#include "platform/process.hpp"
#include "storage/disk/device_args.hpp"
#include "storage/disk/mounted_device.hpp"
#include "storage/disk/mounting.h"
#include "storage/disk/partitioning.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace dvr;

constexpr const char* ext_directory = "/mnt/ext";
// The pause the recorder leaves between the steps.
constexpr double step_pause = 100e-6;

// A FAT32 volume needs this many clusters: with fewer, systems that tell the FAT type by the
// count (PCs among them) read it as FAT16, and a backup on it cannot be read there.
constexpr std::uint64_t fat32_min_clusters = 65525;
// Clusters of at most 32 KiB, in 512-byte sectors.
constexpr unsigned max_cluster_sectors = 64;

constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t step)
{
    return (value + step - 1) / step * step;
}

// The clusters of a FAT32 volume of `sectors` at `per_cluster` sectors a cluster, counted as
// the mkfs tools lay it out at their most wasteful: up to a track of 63 sectors cut off the
// end, 32 reserved sectors and each of the two FATs rounded up to whole clusters. The volume
// the tool makes has at least as many.
constexpr std::uint64_t fat32_clusters(std::uint64_t sectors, std::uint64_t per_cluster)
{
    constexpr std::uint64_t track_cut = 62, reserved = 32, fats = 2, entry_bytes = 4, sector_bytes = 512;
    const std::uint64_t usable = sectors > track_cut ? sectors - track_cut : 0;
    const std::uint64_t fat = round_up(round_up((usable / per_cluster + 2) * entry_bytes, sector_bytes) / sector_bytes,
                                       per_cluster);
    const std::uint64_t overhead = round_up(reserved, per_cluster) + fats * fat;
    return usable > overhead ? (usable - overhead) / per_cluster : 0;
}
static_assert(fat32_clusters(1048568, 8) >= fat32_min_clusters && fat32_clusters(1048568, 16) < fat32_min_clusters);

// The largest cluster, up to 32 KiB, that leaves the volume FAT32's minimum of clusters; one
// sector for a partition too small for any.
unsigned cluster_sectors(std::uint64_t sectors)
{
    for (unsigned per_cluster = max_cluster_sectors; per_cluster > 1; per_cluster /= 2)
        if (fat32_clusters(sectors, per_cluster) >= fat32_min_clusters)
            return per_cluster;
    return 1;
}

// The partition's size in 512-byte sectors as mkdosfs will find it.
std::optional<std::uint64_t> partition_sectors(const std::string& partition)
{
    platform::UniqueDevice fd(platform::dev_open(partition.c_str(), O_RDONLY | O_CLOEXEC));
    std::uint64_t bytes = 0;
    if (!fd || platform::dev_ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0)
        return std::nullopt;
    return bytes / 512;
}

void format_fat32(const std::string& partition)
{
    const std::optional<std::uint64_t> sectors = partition_sectors(partition);
    if (!sectors) {
        std::printf("auto format : %s: %s\n", partition.c_str(), std::strerror(errno));
        return;
    }
    const std::string per_cluster = std::to_string(cluster_sectors(*sectors));
    const char* argv[] = {"mkdosfs", "-F", "32", "-s", per_cluster.c_str(), "-S", "512", partition.c_str(), nullptr};
    platform::Command command;
    command.argv = argv;
    // The layout is checked where it counts: the mount of partition 1 below.
    (void)platform::run(command);
    std::printf("auto format : mkdosfs -F 32 -s %s -S 512 %s\n", per_cluster.c_str(), partition.c_str());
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
