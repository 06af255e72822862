// Mounting the recorder's disks, with their bits in the mounted-disk mask.
#include "storage/disk/mounting.h"

#include "board_build.h"
#include "platform/mount_point.h"
#include "platform/recording_disks.hpp"
#include "storage/disk/enumerate.h"
#include "storage/disk/identify.h"
#include "storage/disk/mounted_device.hpp"
#include "storage/disk/partitioning.h"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace {

using namespace dvr;

constexpr unsigned long flags_rw = MS_NOSUID | MS_NODEV | MS_NOATIME;   // 0x406
constexpr unsigned long flags_ro = flags_rw | MS_RDONLY;                  // 0x407
constexpr unsigned long flags_root = MS_REMOUNT | MS_NOATIME;             // 0x420
static_assert(flags_rw == 0x406 && flags_ro == 0x407 && flags_root == 0x420 &&
              (flags_rw | MS_REMOUNT) == 0x426 && (flags_ro | MS_REMOUNT) == 0x427);

// Disks above this many GiB carry a GPT, which the recorder formats as xfs only.
constexpr std::uint32_t largest_mbr_disk_gib = 2048;
constexpr int linux_type_id = 0x83;
constexpr const char* usb_directory = "/mnt/ext";
// The device path a FAT mount keeps: at most 31 characters.
constexpr std::size_t fat_path_max = 31;
// "/dev/sdX": the character after it names the first partition.
constexpr std::size_t whole_disk_name_length = 8;

struct FileSystem {
    const char* type;
    const char* data;
};

// What disk_probe_fs_type found, as a mount's type and data; nothing for anything else.
std::optional<FileSystem> probed(const std::string& partition)
{
    switch (disk_probe_fs_type(partition.c_str())) {
    case 1:
        return FileSystem{"ext2", nullptr};
    case 2:
        return FileSystem{"ext3", nullptr};
    case 3:
        return FileSystem{"xfs", "inode64"};
    default:
        return std::nullopt;
    }
}

// The older build passes no mount data at all.
const void* mount_data(const FileSystem& fs)
{
    return DVR_BOARD_NEWER ? fs.data : nullptr;
}

std::optional<std::uint32_t> mounted_bit(const char* directory)
{
    if (!directory)
        return std::nullopt;
    for (const platform::RecordingDisk& disk : platform::recording_disks)
        if (std::strcmp(directory, disk.directory) == 0)
            return disk.mounted_bit;
    return std::nullopt;
}

template <class Change>
std::uint32_t change_mask(const char* directory, Change change)
{
    if (!system_global_pointer)
        return 0;
    const auto config = sg::view(*system_global_pointer);
    std::uint32_t mask = rec::get(config, sg::disk_mask);
    if (const std::optional<std::uint32_t> bit = mounted_bit(directory)) {
        mask = change(mask, *bit);
        rec::set(config, sg::disk_mask, mask);
    }
    return mask;
}

bool holds(const char* directory, const std::string& device)
{
    return storage::directory_holds_device(directory, device);
}

// Mounts the partition with `flags`. When it is mounted on directory already (the kernel
// refuses the same file system on its own mount point) it is remounted with them instead;
// whatever else is mounted there is left alone. True when directory then holds the
// partition's file system, also when the remount failed.
bool mount_on(const std::string& partition, const char* directory, const FileSystem& fs, unsigned long flags)
{
    if (::mount(partition.c_str(), directory, fs.type, flags, mount_data(fs)) != 0 && holds(directory, partition))
        ::mount(partition.c_str(), directory, fs.type, flags | MS_REMOUNT, mount_data(fs));
    return holds(directory, partition);
}

std::string partition_of(const char* device, int n)
{
    return std::string(device) + std::to_string(n);
}

enum class Size { rw, ro, marked };

int mount_by_size(const char* device, int n, const char* directory, Size kind)
{
    const std::string partition = partition_of(device, n);
    std::optional<FileSystem> fs;
    if ((disk_size_mbytes(device) >> 10) > largest_mbr_disk_gib) {
        std::puts("GTP TABLE");
        fs = FileSystem{"xfs", "inode64"};
    } else {
        if (disk_partition_type_id(device, kind == Size::marked ? n : 1) != linux_type_id)
            return 0;
        fs = probed(partition);
        if (!fs)
            return 0;
    }
    if (kind == Size::marked)
        disk_clear_mounted_bit(directory);
    if (!mount_on(partition, directory, *fs, kind == Size::ro ? flags_ro : flags_rw))
        return 0;
    if (kind == Size::marked)
        disk_set_mounted_bit(directory);
    return 1;
}

void unmount_if_mounted(const char* directory)
{
    if (disk_is_mount_point(directory))
        ::umount(directory);
}

bool mount_fat_or_ext3(const char* device, const char* directory)
{
    return ::mount(device, directory, "vfat", flags_rw, nullptr) == 0 ||
           ::mount(device, directory, "ext3", flags_rw, nullptr) == 0;
}

// The statistics of what was just mounted on directory; unmounted again when they cannot be
// read.
std::optional<struct statvfs> mounted_statistics(const char* directory)
{
    struct statvfs st {};
    if (::statvfs(directory, &st) != 0) {
        ::umount(directory);
        return std::nullopt;
    }
    return st;
}

// "/dev/" and three letters: a whole disk, whose first partition is the name and "1".
bool whole_disk_name(const std::string& path)
{
    if (path.size() != whole_disk_name_length || path.rfind("/dev/", 0) != 0)
        return false;
    for (std::size_t i = 5; i < path.size(); ++i)
        if (path[i] < 'a' || path[i] > 'z')
            return false;
    return true;
}

}  // namespace

bool storage::directory_holds_device(const char* directory, const std::string& device)
{
    struct stat node {}, dir {};
    return ::stat(device.c_str(), &node) == 0 && S_ISBLK(node.st_mode) && ::stat(directory, &dir) == 0 &&
           dir.st_dev == node.st_rdev;
}

extern "C" {

uint32_t disk_set_mounted_bit(const char* directory)
{
    return change_mask(directory, [](std::uint32_t mask, std::uint32_t bit) { return mask | bit; });
}

uint32_t disk_clear_mounted_bit(const char* directory)
{
    return change_mask(directory, [](std::uint32_t mask, std::uint32_t bit) { return mask & ~bit; });
}

int disk_mount_partition(const char* device, int n, const char* directory)
{
    std::printf(" get sys id %x \n", static_cast<unsigned>(disk_partition_sys_id(device, n)));
    const std::string partition = partition_of(device, n);
    const std::optional<FileSystem> fs = probed(partition);
    if (!fs)
        return 0;
    disk_clear_mounted_bit(directory);
    if (!mount_on(partition, directory, *fs, flags_rw))
        return 0;
    disk_set_mounted_bit(directory);
    return 1;
}

int disk_mount_ide_partition_ro(const char* device, int n, const char* directory)
{
    if (disk_partition_sys_id(device, n) != linux_type_id)
        return 0;
    const std::string partition = partition_of(device, n);
    const std::optional<FileSystem> fs = probed(partition);
    if (!fs)
        return 0;
    return mount_on(partition, directory, *fs, flags_ro) ? 1 : 0;
}

int disk_mount_partition_rw(const char* device, int n, const char* directory)
{
    return mount_by_size(device, n, directory, Size::rw);
}

int disk_mount_partition_ro(const char* device, int n, const char* directory)
{
    return mount_by_size(device, n, directory, Size::ro);
}

int disk_mount_partition_marked(const char* device, int n, const char* directory)
{
    return mount_by_size(device, n, directory, Size::marked);
}

int disk_umount(const char* directory)
{
    if (!disk_is_mount_point(directory))
        return 1;
    if (::umount(directory) != 0) {
        std::perror("umount fail");
        return 0;
    }
    disk_clear_mounted_bit(directory);
    std::printf("umount %s\n", directory);
    return 1;
}

int disk_remount_root(void)
{
    if (::mount("/", "/", "ext2", flags_root, nullptr) != 0) {
        std::perror("root remount error\n");
        return 0;
    }
    return 1;
}

int64_t usb_mount_ext(const char* device)
{
    unmount_if_mounted(usb_directory);
    std::printf("mount: %s %s %s\n", device, usb_directory, "vfat");
    if (!mount_fat_or_ext3(device, usb_directory))
        return -1;
    const std::optional<struct statvfs> st = mounted_statistics(usb_directory);
    if (!st)
        return -1;
    // Exactly, in 64 bits: a large stick's free KiB pass 2^31, and a small FAT stick's
    // clusters can be smaller than 1 KiB.
    const std::uint64_t blocks = st->f_bfree;
    const std::uint64_t size = st->f_frsize;
    return static_cast<std::int64_t>(blocks / 1024 * size + blocks % 1024 * size / 1024);
}

int usb_mount_dir(const char* device, const char* directory)
{
    unmount_if_mounted(directory);
    if (!mount_fat_or_ext3(device, directory) || !mounted_statistics(directory))
        return -1;
    return 1;
}

int disk_mount_usb_vfat(const char* device, const char* directory)
{
    std::string path = std::string(device).substr(0, fat_path_max);
    if (disk_check_mbr_signature(device) && whole_disk_name(path))
        path += '1';
    if (!disk_check_fat_boot_sector(path.c_str())) {
        std::puts("backup_mount_usb_hdd: no valid partition");
        return 0;
    }
    ::umount(directory);
    ::mount(path.c_str(), directory, "vfat", flags_rw, nullptr);
    return holds(directory, path) ? 1 : 0;
}

}  // extern "C"
