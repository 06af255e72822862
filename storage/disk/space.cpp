// Room on the mounted disks and the choice of the disk that records.
#include "storage/disk/space.h"
#include "storage/disk/space.hpp"

#include "platform/recording_disks.hpp"
#include "status/status_accessors.h"
#include "storage/backup/image.h"
#include "storage/backup/slots.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include <sys/statvfs.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

using namespace dvr;

constexpr int min_free_mbytes = 2200;
// What the first disk keeps beside its recordings and the backup image, in MB.
constexpr std::int64_t first_disk_reserve_mbytes = 12440;
constexpr int first_hdd_asks = 5;

// The statistics of a mounted file system; nothing for a directory that is not one.
std::optional<struct statvfs> mounted(const char* dir)
{
    if (!disk_is_mount_point(dir))
        return std::nullopt;
    struct statvfs st {};
    if (::statvfs(dir, &st) != 0)
        return std::nullopt;
    return st;
}

// Blocks of `block_size` bytes in KiB, exactly: a file system of 512-byte blocks (a small
// FAT stick) has room too, and the product cannot overflow.
std::uint64_t kbytes(std::uint64_t blocks, std::uint64_t block_size)
{
    return blocks / 1024 * block_size + blocks % 1024 * block_size / 1024;
}

template <class Blocks>
std::uint64_t figure(const char* dir, Blocks blocks)
{
    const std::optional<struct statvfs> st = mounted(dir);
    return st ? kbytes(blocks(*st), st->f_frsize) : 0;
}

std::uint64_t free_blocks(const struct statvfs& st)
{
    return st.f_bavail;
}

std::int64_t mbytes(std::uint64_t kib)
{
    return static_cast<std::int64_t>(kib >> 10);
}

// The board description's exclusion word of a port: 1 keeps the port's disk from recording.
bool excluded(std::size_t port)
{
    return machine_info_pointer &&
           rec::get(mi::view(*machine_info_pointer), mi::disk_exclusion[port]) == 1;
}

}  // namespace

extern "C" {

uint64_t disk_total_kbytes(const char* dir)
{
    return figure(dir, [](const struct statvfs& st) -> std::uint64_t { return st.f_blocks; });
}

uint64_t disk_free_kbytes(const char* dir)
{
    return figure(dir, free_blocks);
}

uint64_t disk_used_kbytes(const char* dir)
{
    return figure(dir, [](const struct statvfs& st) -> std::uint64_t { return st.f_blocks - st.f_bfree; });
}

uint64_t disk_reserved_kbytes(const char* dir)
{
    return figure(dir, [](const struct statvfs& st) -> std::uint64_t { return st.f_bfree - st.f_bavail; });
}

int disk_first_hdd_port(void)
{
    const int none = static_cast<int>(platform::recording_disks.size());
    if (!system_global_pointer)
        return none;
    const auto config = sg::view(*system_global_pointer);
    for (std::size_t port = 0; port < platform::recording_disks.size(); ++port)
        if (!rec::get(rec::at(config, sg::hdd_table[port]), sg::hdd_device).empty())
            return static_cast<int>(port);
    return none;
}

const char* disk_first_hdd_dir(void)
{
    for (std::size_t port = 0; port < platform::recording_disks.size(); ++port) {
        if (excluded(port))
            continue;
        if (disk_is_mount_point(platform::recording_disks[port].directory))
            return platform::recording_disks[port].directory;
    }
    return "";
}

int disk_wait_first_hdd(void)
{
    for (int ask = 0; ask < first_hdd_asks; ++ask)
        if (disk_first_hdd_dir()[0] != '\0')
            return 1;
    return 0;
}

#if DVR_BOARD_NEWER
int disk_recording_target_ready(void)
{
    const int found = disk_wait_first_hdd();
    // Two-channel boards whose disks are arranged for it record onto the USB backup disks
    // when no recording disk is there.
    const bool usb_recording = machine_info_pointer && system_global_pointer &&
                               rec::get(mi::view(*machine_info_pointer), mi::video_channels) == 2 &&
                               rec::get(sg::view(*system_global_pointer), sg::disk_arrangement) == 2;
    if (!usb_recording || found)
        return found;
    if (backup_usb_is_usable(backup_usb_mount_dir(0)))
        return 1;
    return backup_usb_is_usable(backup_usb_mount_dir(1));
}
#endif

int disk_min_free_mbytes(void)
{
    return min_free_mbytes;
}

int disk_backup_partition_room(const char* dir)
{
    const std::int64_t used = mbytes(disk_used_kbytes(dir));
    const std::int64_t total = mbytes(disk_total_kbytes(dir));
    const std::int64_t reserved = mbytes(disk_reserved_kbytes(dir));
    const std::int64_t backup = backup_image_size_mbytes();
    const std::int64_t max = total - first_disk_reserve_mbytes - reserved;
    std::printf("First Hdd Backup-Partition Creat..... used(used-backup) = %" PRId64 "(M), max = %" PRId64
                "(M), backup = %" PRId64 "(M)\n",
                used - backup, max, backup);
    return used - backup < max ? 1 : 0;
}

int disk_is_recordable(const char* dir)
{
    if (!disk_is_mount_point(dir))
        return 0;
    if (std::strcmp(dir, disk_first_hdd_dir()) == 0 && status_get_backup_partition() != 0)
        return disk_backup_partition_room(dir);
    return mbytes(disk_free_kbytes(dir)) >= min_free_mbytes ? 1 : 0;
}

}  // extern "C"

std::uint64_t dvr::disk::free_kbytes_at(int fd)
{
    struct statvfs st {};
    return ::fstatvfs(fd, &st) == 0 ? kbytes(free_blocks(st), st.f_frsize) : 0;
}
