// Names of the disks, the partition writers' geometry, the IDE facts of /proc/ide, the MBR's
// entries and type names, and the file-system probes.
#include "storage/disk/identify.h"

#include "platform/device.hpp"
#include "platform/file_io.hpp"
#include "storage/disk/kernel_text.hpp"
#include "storage/disk/names.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace dvr;

// The MBR layout: four 16-byte entries start at byte 446 of the first 512-byte sector, so they end
// at byte 510, where the 0x55 0xAA signature begins. The 2048-byte boot area also covers the ext
// superblock at bytes 1024 to 2047, which the file-system probe reads.
constexpr std::size_t sector_bytes = 512;
constexpr std::size_t mbr_entries_at = 446;
constexpr std::size_t mbr_entry_size = 16;
constexpr std::size_t mbr_entry_count = 4;
constexpr std::size_t boot_area = 2048;

// The four entries of each IDE disk's MBR as last read, by IDE index - 1.
unsigned char disk_partition_cache[storage::ide_names.size()][mbr_entry_size * mbr_entry_count];
// The MBR entry the last type lookup read.
unsigned char last_type_entry[mbr_entry_size];
// The model text disk_ide_model hands out.
char ide_model[64];

// The device's first `size` bytes, zeros past its end or past a failed read; nothing when it
// cannot be opened.
std::optional<std::vector<unsigned char>> device_start(const char* device, std::size_t size)
{
    // A device that will not open yields nothing, which callers turn into their own failure
    // values. A device that opens but reads short still yields a full buffer.
    platform::UniqueDevice fd(platform::dev_open(device, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    // Zero-filled up front, so bytes that read_all does not fill stay zero. Its result is ignored
    // on purpose.
    std::vector<unsigned char> bytes(size, 0);
    platform::read_all(fd.get(), bytes.data(), bytes.size(), platform::dev_read);
    return bytes;
}

std::uint16_t le16(const unsigned char* p)
{
    // Little-endian: bytes 0x53 0xEF give 0xEF53.
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

std::uint32_t le32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Stops at the {0, nullptr} sentinel by its null name, not its id. Id 0 therefore matches the
// "Empty" row, which comes first.
const disk_partition_type* type_row(std::uint32_t id)
{
    for (const disk_partition_type* row = disk_partition_type_table; row->name; ++row)
        if (row->id == id)
            return row;
    return nullptr;
}

// The /proc/ide file `name` of IDE disk /dev/hda to /dev/hdd; nothing for another device.
std::optional<std::string> ide_proc_file(const char* device, const char* name)
{
    // disk_ide_index gives 1 for the first IDE name, so index - 1 picks the matching /proc/ide
    // directory.
    const int index = disk_ide_index(device);
    if (index < 1 || index > static_cast<int>(storage::ide_proc_dirs.size()))
        return std::nullopt;
    return std::string(storage::ide_proc_dirs[static_cast<std::size_t>(index - 1)]) + "/" + name;
}

// Where the MBR's entries say a disk's cylinders end: heads and sectors when every used entry
// agrees on them.
struct TableGeometry {
    int heads = 0;
    int sectors = 0;
    bool usable = false;
};

// Each used entry's ending head is stored zero-based: 254 means 255 heads. Its low six bits of
// byte 6 are the ending sector, and the top two belong to the cylinder: 0xFF & 63 gives 63. An
// entry with type byte 0 is unused and skipped.
TableGeometry table_geometry(const unsigned char* mbr)
{
    TableGeometry g;
    // Without the boot signature the entries are not trusted, and usable stays false.
    if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        return g;
    bool seen = false;
    bool consistent = true;
    for (std::size_t i = 0; i < mbr_entry_count; ++i) {
        const unsigned char* entry = mbr + mbr_entries_at + i * mbr_entry_size;
        if (entry[4] == 0)
            continue;
        const int h = entry[5] + 1;
        const int s = entry[6] & 63;
        if (!seen) {
            g.heads = h;
            g.sectors = s;
            seen = true;
        } else if (h != g.heads || s != g.sectors) {
            consistent = false;
        }
    }
    // One disagreeing entry, or no used entry at all, makes the caller fall back to the kernel's
    // geometry.
    g.usable = seen && consistent;
    return g;
}

}  // namespace

extern "C" {

const disk_partition_type disk_partition_type_table[DISK_PARTITION_TYPE_COUNT + 1] = {
    {0x00, "Empty"}, {0x01, "FAT12"}, {0x02, "XENIX root"},
    {0x03, "XENIX usr"}, {0x04, "FAT16 <32M"}, {0x05, "Extended"},
    {0x06, "FAT16"}, {0x07, "HPFS/NTFS"}, {0x08, "AIX"},
    {0x09, "AIX bootable"}, {0x0a, "OS/2 Boot Manager"}, {0x0b, "Win95 FAT32"},
    {0x0c, "Win95 FAT32 (LBA)"}, {0x0e, "Win95 FAT16 (LBA)"}, {0x0f, "Win95 Ext'd (LBA)"},
    {0x10, "OPUS"}, {0x11, "Hidden FAT12"}, {0x12, "Compaq diagnostics"},
    {0x14, "Hidden FAT16 <32M"}, {0x16, "Hidden FAT16"}, {0x17, "Hidden HPFS/NTFS"},
    {0x18, "AST SmartSleep"}, {0x1b, "Hidden Win95 FAT32"}, {0x1c, "Hidden Win95 FAT32 (LBA)"},
    {0x1e, "Hidden Win95 FAT16 (LBA)"}, {0x24, "NEC DOS"}, {0x39, "Plan 9"},
    {0x3c, "PartitionMagic recovery"}, {0x40, "Venix 80286"}, {0x41, "PPC PReP Boot"},
    {0x42, "SFS"}, {0x4d, "QNX4.x"}, {0x4e, "QNX4.x 2nd part"},
    {0x4f, "QNX4.x 3rd part"}, {0x50, "OnTrack DM"}, {0x51, "OnTrack DM6 Aux1"},
    {0x52, "CP/M"}, {0x53, "OnTrack DM6 Aux3"}, {0x54, "OnTrackDM6"},
    {0x55, "EZ-Drive"}, {0x56, "Golden Bow"}, {0x5c, "Priam Edisk"},
    {0x61, "SpeedStor"}, {0x63, "GNU HURD or SysV"}, {0x64, "Novell Netware 286"},
    {0x65, "Novell Netware 386"}, {0x70, "DiskSecure Multi-Boot"}, {0x75, "PC/IX"},
    {0x80, "Old Minix"}, {0x81, "Minix / old Linux"}, {0x82, "Linux swap"},
    {0x83, "Linux"}, {0x84, "OS/2 hidden C: drive"}, {0x85, "Linux extended"},
    {0x86, "NTFS volume set"}, {0x87, "NTFS volume set"}, {0x8e, "Linux LVM"},
    {0x93, "Amoeba"}, {0x94, "Amoeba BBT"}, {0x9f, "BSD/OS"},
    {0xa0, "IBM Thinkpad hibernation"}, {0xa5, "FreeBSD"}, {0xa6, "OpenBSD"},
    {0xa7, "NeXTSTEP"}, {0xa8, "Darwin UFS"}, {0xa9, "NetBSD"},
    {0xab, "Darwin boot"}, {0xb7, "BSDI fs"}, {0xb8, "BSDI swap"},
    {0xbb, "Boot Wizard hidden"}, {0xbe, "Solaris boot"}, {0xc1, "DRDOS/sec (FAT-12"},
    {0xc4, "DRDOS/sec (FAT-16 < 32M"}, {0xc6, "DRDOS/sec (FAT-16"}, {0xc7, "Syrinx"},
    {0xda, "Non-FS data"}, {0xdb, "CP/M / CTOS / ..."}, {0xde, "Dell Utility"},
    {0xdf, "BootIt"}, {0xe1, "DOS access"}, {0xe3, "DOS R/O"},
    {0xe4, "SpeedStor"}, {0xeb, "BeOS fs"}, {0xee, "EFI GPT"},
    {0xef, "EFI (FAT-12/16/32"}, {0xf0, "Linux/PA-RISC boot"}, {0xf1, "SpeedStor"},
    {0xf4, "SpeedStor"}, {0xf2, "DOS secondary"}, {0xfd, "Linux raid autodetect"},
    {0xfe, "LANstep"}, {0xff, "BBT"},
    {0, nullptr},
};

int disk_ide_index(const char* device)
{
    for (std::size_t i = 0; i < storage::ide_names.size(); ++i)
        if (std::strcmp(device, storage::ide_names[i]) == 0)
            return static_cast<int>(i + 1);
    return 0;
}

int disk_scsi_index(const char* device)
{
    for (std::size_t i = 0; i < storage::scsi_names.size(); ++i)
        if (std::strcmp(device, storage::scsi_names[i]) == 0)
            return static_cast<int>(i + 1);
    return 0;
}

int16_t disk_swap_u16(uint32_t value)
{
    // Only the low 16 bits of value count. 0x1234 becomes 0x3412, which is 13330.
    return static_cast<int16_t>(static_cast<std::uint16_t>((value & 0xFF) << 8 | (value >> 8 & 0xFF)));
}

int disk_get_geometry(int fd, int* heads, int* sectors, int* cylinders)
{
    unsigned char mbr[sector_bytes] = {};
    // This consumes the first 512 bytes of fd, so the caller must pass a descriptor positioned at
    // the disk's start. A short read leaves zeros, which fail the signature check.
    platform::read_all(fd, mbr, sizeof mbr, platform::dev_read);

    int sector_size = 512;
    // Whether the ioctl fails or reports 512, the multiplier below becomes 1.
    if (platform::dev_ioctl(fd, BLKSSZGET, &sector_size) != 0)
        sector_size = 512;
    if (sector_size != 512)
        std::printf("Note: sector size is %d (not %d)\n", sector_size, 512);

    hd_geometry kernel {};
    // Cleared on failure, so zero heads and sectors fall through to the 255 and 63 defaults.
    if (platform::dev_ioctl(fd, HDIO_GETGEO, &kernel) != 0)
        kernel = hd_geometry {};

    const TableGeometry table = table_geometry(mbr);
    // The table's heads are never zero once usable, but its sectors can be, since the low six bits
    // may be 0. The nonzero checks catch that.
    const int h = table.usable && table.heads != 0 ? table.heads : kernel.heads != 0 ? kernel.heads : 255;
    const int s = table.usable && table.sectors != 0 ? table.sectors : kernel.sectors != 0 ? kernel.sectors : 63;

    // The size in bytes, so that a disk past 2 TiB has its cylinders on a 32-bit board too,
    // where BLKGETSIZE's unsigned long cannot hold its sectors.
    std::uint64_t bytes = 0;
    if (platform::dev_ioctl(fd, BLKGETSIZE64, &bytes) != 0)
        bytes = 0;
    // Counted in 512-byte units whatever the device's sector size. The multiplier below matches
    // it.
    const std::uint64_t size = bytes / 512;
    // An odd sector size below 512 would divide by zero: no cylinders then.
    const std::uint64_t per_cylinder = static_cast<std::uint64_t>(h) * static_cast<std::uint64_t>(s) *
                                       static_cast<std::uint64_t>(sector_size > 0 ? sector_size / 512 : 0);
    // Example: 80,026,361,856 bytes give 156,301,488 units. With 255 heads, 63 sectors and
    // 512-byte sectors a cylinder holds 16,065, so c is 9729 and the remainder is dropped. With
    // 4096-byte sectors a cylinder holds 128,520.
    const int c = per_cylinder != 0 ? static_cast<int>(size / per_cylinder) : 0;

    if (heads)
        *heads = h;
    if (sectors)
        *sectors = s;
    if (cylinders)
        *cylinders = c;
    return c;
}

const char* disk_ide_model(const char* device)
{
    // Cleared first, so a shorter model never keeps the tail of an earlier, longer one, and
    // failures leave it empty.
    std::memset(ide_model, 0, sizeof ide_model);
    const std::optional<std::string> path = ide_proc_file(device, "model");
    if (!path)
        return nullptr;
    // One byte less than the buffer: the text keeps its terminator.
    const std::optional<std::string> text = storage::read_kernel_head(path->c_str(), sizeof ide_model - 1);
    if (!text)
        return nullptr;
    if (text->empty()) {
        std::strcpy(ide_model, "???");
        return ide_model;
    }
    // At most 63 bytes, so byte 63 stays the zero terminator. The loop below also sees the zero
    // padding, which is left alone.
    std::memcpy(ide_model, text->data(), text->size());
    for (char& c : ide_model)
        if (c == '\r' || c == '\n')
            c = ' ';
    return ide_model;
}

uint64_t disk_ide_capacity(const char* device)
{
    const std::optional<std::string> path = ide_proc_file(device, "capacity");
    if (!path)
        return 0;
    // Only the leading unsigned number counts. Text that does not start with one gives 0.
    const std::optional<std::string> text = storage::read_kernel_head(path->c_str(), 64);
    std::uint64_t sectors = 0;
    if (!text || !storage::Scanner(*text).unsigned_number(sectors))
        return 0;
    return sectors;
}

int disk_read_partition_table(const char* device)
{
    const int index = disk_ide_index(device);
    // Only whole IDE disk names have a cache row. A partition or SCSI name returns 0 without
    // touching the cache.
    if (index == 0)
        return 0;
    const auto mbr = device_start(device, sector_bytes);
    if (!mbr)
        return 0;
    // Copies 64 bytes, all four entries. A device that opens but reads short fills the row with
    // zeros.
    std::memcpy(disk_partition_cache[index - 1], mbr->data() + mbr_entries_at, sizeof disk_partition_cache[0]);
    return 1;
}

int disk_partition_sys_id(const char* device, int n)
{
    const int index = disk_ide_index(device);
    // Checked before the read, so n can never index past the row's 64 bytes.
    if (index == 0 || n < 1 || n > static_cast<int>(mbr_entry_count))
        return 0;
    // The result is ignored, so a failed read returns whatever the cache held before, zeros if it
    // was never filled.
    disk_read_partition_table(device);
    // Byte 4 of entry n. For n = 2 that is 16 + 4 = byte 20 of the row.
    return disk_partition_cache[index - 1][static_cast<std::size_t>(n - 1) * mbr_entry_size + 4];
}

int disk_partition_type_id(const char* device, int n)
{
    if (n < 1 || n > static_cast<int>(mbr_entry_count))
        return -1;
    // Reads the MBR afresh on each call and keeps no cache; only the entry it read is kept, in
    // last_type_entry.
    const auto mbr = device_start(device, sector_bytes);
    if (!mbr)
        return -1;
    std::memcpy(last_type_entry, mbr->data() + mbr_entries_at + static_cast<std::size_t>(n - 1) * mbr_entry_size,
                sizeof last_type_entry);
    const disk_partition_type* row = type_row(last_type_entry[4]);
    // The returned id always equals the entry's type byte. An empty entry (type 0) therefore
    // returns 0, not -1, because the table lists 0.
    return row ? static_cast<int>(row->id) : -1;
}

const char* disk_partition_type_name(const char* device)
{
    const auto mbr = device_start(device, sector_bytes);
    if (!mbr)
        return "UNKNOWN";
    // Always the first entry, byte 446 on.
    std::memcpy(last_type_entry, mbr->data() + mbr_entries_at, sizeof last_type_entry);
    const disk_partition_type* row = type_row(last_type_entry[4]);
    return row ? row->name : "UNKNOWN";
}

int disk_check_fat_boot_sector(const char* device)
{
    const auto boot = device_start(device, boot_area);
    if (!boot)
        return 0;
    const unsigned char* b = boot->data();
    // A 'F' at byte 54 decides the case alone. If the rest is not "FAT1", byte 82 is never tried.
    if (b[54] == 'F')
        return std::memcmp(b + 54, "FAT1", 4) == 0 ? 1 : 0;
    if (b[82] == 'F')
        return std::memcmp(b + 82, "FAT32", 5) == 0 ? 1 : 0;
    return 0;
}

int disk_probe_fs_type(const char* device)
{
    const auto boot = device_start(device, boot_area);
    if (!boot) {
        std::perror("open fail");
        return 0;
    }
    const unsigned char* b = boot->data();
    // The ext2 superblock's magic, either way round; the journal is a compatible feature.
    const std::uint16_t magic = le16(b + 1080);
    if (magic == 0xEF53 || magic == 0x53EF)
        return le32(b + 1116) & 0x4 ? 2 : 1;
    // xfs: byte 1080 lies in the unlinked-inode table of its first allocation group, all ones,
    // when the file system was made with 512-byte sectors; with 4 KiB sectors that table lies
    // further on and only the superblock's own magic at byte 0 tells.
    if (magic == 0xFFFF || std::memcmp(b, "XFSB", 4) == 0)
        return 3;
    // Covers an ext magic that is absent and a boot area that read as zeros.
    return 0;
}

int disk_dump_mbr(const char* device)
{
    std::printf("open device name = %s\n", device);
    const auto mbr = device_start(device, sector_bytes);
    if (!mbr) {
        std::perror("device open fail");
        return 0;
    }
    // Zero bytes are skipped, so an all-zero sector prints only the device name line.
    for (std::size_t i = 0; i < mbr->size(); ++i)
        if ((*mbr)[i] != 0)
            std::printf("[%d] %x\n", static_cast<int>(i), (*mbr)[i]);
    return 1;
}

}  // extern "C"
