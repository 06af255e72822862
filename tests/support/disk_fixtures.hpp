// Disks for the storage tests: the kernel's text files in the layouts a recorder's kernel
// writes them, emulated SCSI disks, MBRs and file systems on image files. The loop devices
// that carry images are the world's (tests/world/world.hpp, "Disks").
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::test {

// ---- Kernel text ------------------------------------------------------------------------------

// A /proc/partitions line: sizes are 1 KiB blocks.
struct PartitionLine {
    int major;
    int minor;
    std::uint64_t blocks;
    std::string name;
};
// The header, an empty line, then "%4d  %7d %10llu %s" a line.
std::string proc_partitions(const std::vector<PartitionLine>& lines);

// A device of /proc/scsi/scsi.
struct ScsiEntry {
    int host;
    std::string device;                  // short name: "sda"
    std::string vendor = "ATA";          // 8 characters are shown, blank-padded
    std::string model = "WDC WD5000AAKX-0";   // 16
    std::string type = "Direct-Access";
    int channel = 0;
    int id = 0;
    int lun = 0;
    std::string rev = "1H15";            // 4
};
// "Attached devices:", then per device the recorder's host line ("Host: scsi0 Device: sda
// Channel: 00 Id: 00 Lun: 00"), the vendor line and the type line.
std::string proc_scsi(const std::vector<ScsiEntry>& entries);
// /proc/scsi/usb-storage/<host> of a usb-storage host.
std::string usb_storage_host(int host);

// Writes the kernel file below the world's kernel_files directory, where the library looks
// first, also for a path the kernel has (/proc/mounts).
void kernel_file(const std::string& path, const std::string& content);

// /proc/ide/<ideN>/<hdX>/{media,model,capacity} of IDE disk "hda" to "hdd".
void ide_disk(const std::string& name, const std::string& media, const std::string& model,
              std::uint64_t capacity);

// ---- Emulated SCSI disks -------------------------------------------------------------------

struct ScsiDisk {
    int host = 0;
    int channel = 0;
    int id = 0;
    int lun = 0;
    std::uint32_t unique_id = 0;
    std::string bus;                     // empty: no bus key (the request fails with ENXIO)
    std::string data;                    // the contents' file; empty: PATH.data
};
// A `scsi` description at `path` (platform/README.md); an empty data file is made when it has
// none yet.
void scsi_disk(const std::string& path, const ScsiDisk& disk);

// ---- Images --------------------------------------------------------------------------------

// A sparse file of `bytes`.
void sparse_image(const std::string& path, std::uint64_t bytes);

// An MBR entry: type id, end head and end sector (bits 0-5), start and length in sectors.
struct MbrEntry {
    std::uint8_t type = 0;
    std::uint8_t end_head = 0;
    std::uint8_t end_sector = 0;
    std::uint32_t start = 0;
    std::uint32_t sectors = 0;
};
// Writes the four entries and, when `signed_`, the 0x55 0xAA signature into the first sector.
void write_mbr(const std::string& image, const std::vector<MbrEntry>& entries, bool signed_ = true);

// Writes bytes at an offset of a file (made when missing).
void write_at(const std::string& path, std::uint64_t offset, const std::string& bytes);
// Up to `size` bytes at an offset of a file or device (fewer at its end): the first sector of
// a large disk without reading all of it.
std::string read_at(const std::string& path, std::uint64_t offset, std::size_t size);

// Runs a program of the host (mkfs.ext3, mkdosfs ...) with its arguments and no shell, `input`
// on its standard input (none: /dev/null): its output and errors as they came; throws
// std::runtime_error with them when it fails.
std::string run_tool(const std::vector<std::string>& argv, std::optional<std::string_view> input = std::nullopt);

}  // namespace dvr::test
