// MBR partition tables written directly, the signature check, and the kernel's re-read.
#include "storage/disk/partitioning.h"

#include "platform/device.hpp"
#include "platform/file_io.hpp"
#include "storage/disk/device_args.hpp"
#include "storage/disk/enumerate.hpp"
#include "storage/disk/identify.h"
#include "storage/disk/kernel_text.hpp"
#include "storage/disk/mounting.h"
#include "storage/disk/names.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace dvr;

constexpr std::size_t sector_bytes = 512;
constexpr off_t table_at = 446;
constexpr off_t signature_at = 510;
constexpr std::size_t entry_bytes = 16;
constexpr std::size_t entry_count = 4;
constexpr unsigned char signature[2] = {0x55, 0xAA};

constexpr std::uint8_t active = 0x80;
constexpr std::uint8_t type_linux = 0x83;
constexpr std::uint8_t type_swap = 0x82;
constexpr std::uint8_t type_fat32 = 0x0C;

constexpr std::uint64_t first_sector = 2048;
// What the second partition takes at the end of a USB stick or a recording disk (512 MiB),
// and the sectors it gets.
constexpr std::uint64_t tail_sectors = 0x100000;
constexpr std::uint64_t tail_count = 0xFFFF8;
// The backup partition behind the recording disk's swap (10.5 GiB).
constexpr std::uint64_t backup_sectors = 0x1500000;
// An MBR counts sectors in 32 bits.
constexpr std::uint64_t mbr_sector_limit = std::uint64_t{1} << 32;

constexpr std::uint64_t round8(std::uint64_t sectors)
{
    return sectors & ~std::uint64_t{7};
}

struct Entry {
    std::uint8_t boot;
    std::uint8_t type;
    std::uint64_t first;
    std::uint64_t count;
    std::uint64_t chs_start;   // the sectors whose CHS the entry shows
    std::uint64_t chs_end;
};

struct Geometry {
    std::uint64_t heads;
    std::uint64_t sectors;
    // What a sector past cylinder 1023 is replaced by: heads x sectors x 1024 less this.
    std::uint64_t clamp_less;
};

// Head, sector and cylinder bytes of sector x.
void put_chs(unsigned char* out, std::uint64_t x, const Geometry& g)
{
    const std::uint64_t per_cylinder = g.heads * g.sectors;
    if (x / per_cylinder >= 1024)
        x = per_cylinder * 1024 - g.clamp_less;
    const std::uint64_t cylinder = x / per_cylinder;
    out[0] = static_cast<unsigned char>((x / g.sectors) % g.heads);
    out[1] = static_cast<unsigned char>((x % g.sectors + 1) | ((cylinder >> 2) & 0xC0));
    out[2] = static_cast<unsigned char>(cylinder & 0xFF);
}

void put_u32(unsigned char* out, std::uint64_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::array<unsigned char, entry_bytes * entry_count> table_image(const std::vector<Entry>& entries, const Geometry& g)
{
    std::array<unsigned char, entry_bytes * entry_count> image {};
    for (std::size_t i = 0; i < entries.size() && i < entry_count; ++i) {
        unsigned char* out = image.data() + i * entry_bytes;
        const Entry& e = entries[i];
        out[0] = e.boot;
        put_chs(out + 1, e.chs_start, g);
        out[4] = e.type;
        put_chs(out + 5, e.chs_end, g);
        put_u32(out + 8, e.first);
        put_u32(out + 12, e.count);
    }
    return image;
}

// Data from sector 2048 to `boundary` less the tail, the tail's partition up to the
// boundary: the USB stick's pair and the recording disk's data and swap.
std::optional<std::vector<Entry>> data_and_tail(std::uint64_t boundary, std::uint8_t data_type, std::uint8_t tail_boot,
                                                std::uint8_t tail_type)
{
    if (boundary <= tail_sectors + first_sector)
        return std::nullopt;
    const std::uint64_t data_count = round8(boundary - tail_sectors - first_sector);
    if (data_count == 0)
        return std::nullopt;
    const std::uint64_t tail_first = round8(boundary - (tail_sectors - 1));
    return std::vector<Entry>{
        {active, data_type, first_sector, data_count, first_sector, boundary - tail_sectors},
        {tail_boot, tail_type, tail_first, tail_count, boundary - (tail_sectors - 1), boundary},
    };
}

std::optional<std::vector<Entry>> dos_layout(std::uint64_t total, bool linux_type)
{
    if (total <= first_sector)
        return std::nullopt;
    return std::vector<Entry>{
        {active, linux_type ? type_linux : type_fat32, first_sector, total - first_sector, first_sector, total}};
}

std::optional<std::vector<Entry>> usb_layout(std::uint64_t total)
{
    return data_and_tail(total, type_fat32, active, type_fat32);
}

std::optional<std::vector<Entry>> master_layout(std::uint64_t total, bool backup)
{
    const std::uint64_t reserved = backup ? backup_sectors : 0;
    if (total <= reserved)
        return std::nullopt;
    const std::uint64_t boundary = total - reserved;
    std::optional<std::vector<Entry>> entries = data_and_tail(boundary, type_linux, 0, type_swap);
    if (entries && backup)
        entries->push_back({active, type_linux, round8(boundary + 1), round8(backup_sectors - 1), boundary + 1, total});
    return entries;
}

// Unmounts every directory on which the device or one of its partitions is mounted, the
// latest mount first.
void unmount_device(const std::string& device)
{
    constexpr std::size_t line_width = 1024;
    storage::KernelLines lines(storage::proc_mounts, line_width);
    if (!lines.opened())
        return;
    std::vector<std::string> directories;
    std::string line, source, target;
    while (lines.next(line)) {
        storage::Scanner scan(line);
        if (!scan.word(source, line_width - 1) || !scan.word(target, line_width - 1))
            continue;
        if (source.compare(0, device.size(), device) != 0)
            continue;
        const std::string rest = source.substr(device.size());
        if (rest.find_first_not_of("0123456789") == std::string::npos)
            directories.push_back(target);
    }
    for (auto it = directories.rbegin(); it != directories.rend(); ++it)
        disk_umount(it->c_str());
}

enum class Writer { dos, usb, master };

int write_table(const char* device, Writer writer, const std::optional<std::vector<Entry>>& entries,
                std::uint64_t clamp_less)
{
    if (!entries) {
        std::fprintf(stderr, "%s: the disk's size does not fit the partition layout\n", device);
        return 0;
    }
    if (writer != Writer::dos)
        unmount_device(device);

    platform::UniqueDevice fd(platform::dev_open(device, O_RDWR | O_CLOEXEC));
    if (!fd) {
        if (writer == Writer::dos)
            std::printf("%s:open64 error\n", "h_disk_make_DOS_partition");
        return 0;
    }
    int heads = 0, sectors = 0;
    disk_get_geometry(fd.get(), &heads, &sectors, nullptr);
    const Geometry g {static_cast<std::uint64_t>(heads), static_cast<std::uint64_t>(sectors), clamp_less};
    if (g.heads == 0 || g.sectors == 0)
        return 0;
    const auto image = table_image(*entries, g);

    if (platform::dev_lseek(fd.get(), table_at, SEEK_SET) != table_at) {
        std::perror("lseek fail");
        return 0;
    }
    if (!platform::write_all(fd.get(), image.data(), image.size(), platform::dev_write).whole) {
        std::perror("write fail");
        return 0;
    }
    if (platform::dev_lseek(fd.get(), signature_at, SEEK_SET) != signature_at) {
        std::perror("lseek fail");
        return 0;
    }
    if (!platform::write_all(fd.get(), signature, sizeof signature, platform::dev_write).whole) {
        std::perror("write fail");
        return 0;
    }
    ::sync();
    if (platform::dev_ioctl(fd.get(), BLKRRPART, nullptr) != 0) {
        std::perror("BLKRRPART fail");
        return 0;
    }
    return 1;
}

// The disk's size in sectors, when an MBR can describe it.
std::optional<std::uint64_t> mbr_sectors(std::uint64_t total)
{
    if (total >= mbr_sector_limit)
        return std::nullopt;
    return total;
}

// Twice the KiB that /proc/partitions lists, in full: a disk past 2 TiB is seen as one.
std::uint64_t listed_sectors(const char* device)
{
    return std::uint64_t{2} * storage::partition_kbytes(device).value_or(0);
}

}  // namespace

extern "C" {

int disk_clear_mbr(const char* device)
{
    if (!device || !storage::is_device_path(device))
        return 0;
    platform::UniqueDevice fd(platform::dev_open(device, O_RDWR | O_CLOEXEC));
    if (!fd) {
        std::printf("open fail %s\n", device);
        return 0;
    }
    const unsigned char zeros[sector_bytes] = {};
    return platform::write_all(fd.get(), zeros, sizeof zeros, platform::dev_write).whole ? 1 : 0;
}

int disk_check_mbr_signature(const char* device)
{
    platform::UniqueDevice fd(platform::dev_open(device, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return 0;
    unsigned char bytes[2] = {};
    if (platform::dev_lseek(fd.get(), signature_at, SEEK_SET) != signature_at ||
        !platform::read_all(fd.get(), bytes, sizeof bytes, platform::dev_read).whole)
        return 0;
    std::printf("mbr check = %x %x\n", bytes[0], bytes[1]);
    return bytes[0] == signature[0] ? 1 : 0;
}

int h_disk_make_DOS_partition(const char* device, int linux_type)
{
    if (!device || !storage::is_device_path(device))
        return 0;
    const std::optional<std::uint64_t> total = mbr_sectors(listed_sectors(device));
    return write_table(device, Writer::dos, total ? dos_layout(*total, linux_type != 0) : std::nullopt, 1);
}

int h_disk_make_usb_partition(const char* device)
{
    if (!device || !storage::is_device_path(device))
        return 0;
    const std::optional<std::uint64_t> total = mbr_sectors(listed_sectors(device));
    return write_table(device, Writer::usb, total ? usb_layout(*total) : std::nullopt, 4);
}

int h_disk_make_master_partition(const char* device, int, int ide, int backup)
{
    if (backup)
        std::puts("** Master HDD  Backup Partion Creat **");
    if (!device || !storage::is_device_path(device))
        return 0;
    const std::optional<std::uint64_t> total =
        mbr_sectors(ide == 1 ? disk_ide_capacity(device) : listed_sectors(device));
    return write_table(device, Writer::master, total ? master_layout(*total, backup != 0) : std::nullopt, 4);
}

void blkrrpart_update(const char* device)
{
    platform::UniqueDevice fd(platform::dev_open(device, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        std::fprintf(stderr, "Fun = %s, device(%s) open error\n", "blkrrpart_update", device);
        return;
    }
    if (platform::dev_ioctl(fd.get(), BLKRRPART, nullptr) != 0)
        std::perror("BLKRRPART fail");
}

}  // extern "C"
