// fdisk driven by answer texts, and the recorder's partitioning tool.
#include "storage/disk/partitioning.h"

#include "platform/device.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "storage/disk/device_args.hpp"
#include "storage/disk/enumerate.hpp"
#include "storage/disk/tools.hpp"
#include "system/record.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace dvr;

// The SCSI list is asked for this many devices and may give one more.
constexpr int scsi_list_max = 10;
constexpr const char* make_one_fat32 = "n\np\n1\n\n\nt\nc\nw\n";
constexpr const char* mk_parted = "/usr/bin/mk_parted";
constexpr const char* mk_parted_log = "/tmp/mk_parted_log";
constexpr std::size_t mk_parted_log_read = 1024;

constexpr std::uint8_t type_fat32 = 0x0C;
constexpr std::size_t sector_bytes = 512;
constexpr std::size_t table_at = 446;
constexpr std::size_t entry_bytes = 16;
// An MBR counts sectors in 32 bits.
constexpr std::uint64_t mbr_sector_limit = std::uint64_t{1} << 32;

// One MBR entry as fdisk is to leave it. Type 0: empty. First sector 0: where it starts and
// how far it reaches are fdisk's choice.
struct Slot {
    std::uint8_t type = 0;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};
using Table = std::array<Slot, 4>;

// The geometry fdisk is told and the layouts are reckoned in: 255 heads of 63 sectors, what
// both fdisks take for a disk without one of its own. Left to fdisk, the geometry would follow
// the table the disk held before: busybox's takes heads and sectors from the old partitions'
// ends (a stick partitioned elsewhere: 4 x 32, 22 x 16), a SCSI disk's kernel geometry reads
// them too, and fdisk then starts partition 1 and places the tracks by them.
constexpr std::uint64_t fdisk_heads = 255;
constexpr std::uint64_t fdisk_track = 63;
constexpr std::uint64_t fdisk_cylinder = fdisk_heads * fdisk_track;

// How fdisk is told to take the answers as sectors in that geometry. util-linux's fdisk (it
// names itself on --version) counts in sectors by default but starts no partition below its
// alignment (sector 2048) unless it is DOS-compatible, which it is told. Busybox's, and the
// recorder's, which is busybox-like, take sectors with -u and start a partition from the
// end of the first track. Without -u an older busybox counts in cylinders.
std::vector<std::string> fdisk_in_sectors(const char* device)
{
    const char* version[] = {"fdisk", "--version", nullptr};
    const platform::Result<platform::Exit> which = platform::run(
        {.argv = version, .output = platform::Stream::capture, .errors = platform::Stream::capture, .output_limit = 4096});
    const std::string heads = std::to_string(fdisk_heads), track = std::to_string(fdisk_track);
    if (which && which->output.find("util-linux") != std::string::npos)
        return {"fdisk", "--compatibility=dos", "--units=sectors", "-H", heads, "-S", track, device};
    return {"fdisk", "-u", "-H", heads, "-S", track, device};
}

// The disk's size as fdisk finds it, in its sectors: a block device's, or a file's length (fdisk
// takes a file too). Nothing, with a line on standard error, when the device cannot be opened
// with `flags` or its size cannot be asked.
struct DiskSize {
    std::uint64_t sectors = 0;
    std::uint64_t sector_bytes = 512;
};
std::optional<DiskSize> disk_size(const char* device, int flags)
{
    platform::UniqueDevice fd(platform::dev_open(device, flags | O_CLOEXEC));
    if (!fd) {
        std::fprintf(stderr, "%s: %s\n", device, std::strerror(errno));
        return std::nullopt;
    }
    DiskSize size;
    int logical = 0;
    if (platform::dev_ioctl(fd.get(), BLKSSZGET, &logical) == 0 && logical >= 512)
        size.sector_bytes = static_cast<std::uint64_t>(logical);
    std::uint64_t bytes = 0;
    if (platform::dev_ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
        const int error = errno;
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr, "%s: the disk's size cannot be asked: %s\n", device, std::strerror(error));
            return std::nullopt;
        }
        bytes = static_cast<std::uint64_t>(st.st_size);
    }
    size.sectors = bytes / size.sector_bytes;
    return size;
}

void layout_does_not_fit(const char* device)
{
    std::fprintf(stderr, "%s: the disk's size does not fit the partition layout\n", device);
}

std::string entry_text(std::size_t n, const Slot& s)
{
    char text[80];
    if (s.type == 0 && s.first == 0 && s.count == 0)
        std::snprintf(text, sizeof text, "%zu: empty", n);
    else if (s.first == 0 && s.count == 0)
        std::snprintf(text, sizeof text, "%zu: type %02x", n, s.type);
    else
        std::snprintf(text, sizeof text, "%zu: %llu+%llu type %02x", n, static_cast<unsigned long long>(s.first),
                      static_cast<unsigned long long>(s.count), s.type);
    return text;
}

std::string table_text(const Table& table)
{
    std::string text;
    for (std::size_t i = 0; i < table.size(); ++i)
        text += (i ? ", " : "") + entry_text(i + 1, table[i]);
    return text;
}

bool holds(const Slot& found, const Slot& wanted)
{
    if (found.type != wanted.type)
        return false;
    if (wanted.type == 0)
        return true;
    if (wanted.first == 0)
        return found.count != 0;
    return found.first == wanted.first && found.count == wanted.count;
}

// The table fdisk left on the device, read back: 1 when it is the one asked for; else 0, with a
// line that says what the device holds. fdisk's exit status says nothing of this: answers that
// fall out of step can end it without a write, or with a table other than meant.
int check_table(const char* device, const Table& wanted)
{
    unsigned char mbr[sector_bytes] = {};
    platform::UniqueDevice fd(platform::dev_open(device, O_RDONLY | O_CLOEXEC));
    const platform::Transfer read =
        fd ? platform::read_all(fd.get(), mbr, sizeof mbr, platform::dev_read) : platform::Transfer {.error = errno};
    if (!read.whole) {
        std::fprintf(stderr, "fdisk %s: the table cannot be read back: %s\n", device,
                     read.error ? std::strerror(read.error) : "the device is shorter than a sector");
        return 0;
    }
    if (mbr[510] != 0x55 || mbr[511] != 0xAA) {
        std::fprintf(stderr, "fdisk %s: no partition table after fdisk; asked for %s\n", device, table_text(wanted).c_str());
        return 0;
    }
    Table found;
    bool same = true;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const unsigned char* entry = mbr + table_at + i * entry_bytes;
        found[i] = {entry[4], rec_get_u32(entry + 8), rec_get_u32(entry + 12)};
        same = same && holds(found[i], wanted[i]);
    }
    if (same)
        return 1;
    std::fprintf(stderr, "fdisk %s: the table holds %s; asked for %s\n", device, table_text(found).c_str(),
                 table_text(wanted).c_str());
    return 0;
}

// fdisk on the device in sectors with the answers on its standard input (no answer file is
// left in the working directory), then the table it left: 1 when it is `wanted`, 0 when fdisk
// could not be started or left another table.
int fdisk(const char* device, const std::string& answers, const Table& wanted)
{
    if (!storage::run_tool(fdisk_in_sectors(device), answers))
        return 0;
    return check_table(device, wanted);
}

// The partitions the SCSI list gives the device (a device the list lacks: none), printed.
void print_partition_count(const char* device)
{
    std::vector<scsi_device_info> devices(scsi_list_max + 1);
    const int count = scsi_list_usb_disks(devices.data(), scsi_list_max);
    std::vector<scsi_disk_partitions> partitions(devices.size());
    if (count > 0)
        scsi_partition_records(partitions.data(), devices.data(), count);

    std::uint32_t k = 0;
    for (int i = 0; i < count; ++i) {
        if (rec::get(storage::view(devices[i]), scsi_dev::scsi_device) != device)
            continue;
        k = std::min<std::uint32_t>(rec::get(storage::view(partitions[i]), scsi_parts::scsi_partition_count),
                                    SCSI_DISK_PARTITIONS_MAX);
        break;
    }
    std::printf("%s, num_partitions = %d\n", device, static_cast<int>(k));
}

// Three FAT32 partitions by the disk's cylinders: the first from the end of the first track to
// the end of cylinder a, one GiB before the disk's last whole cylinder; the second to cylinder
// b, half a GiB before it; the third to it. Nothing when the disk is too small for three or
// too large for an MBR.
std::optional<Table> three_fat32_layout(const DiskSize& size)
{
    const std::uint64_t unit = fdisk_cylinder * size.sector_bytes;
    const std::uint64_t last = size.sectors / fdisk_cylinder;
    const std::uint64_t gib = 1073741824u / unit, half_gib = 536870912u / unit;
    if (last <= gib || gib <= half_gib || last * fdisk_cylinder > mbr_sector_limit)
        return std::nullopt;
    const std::uint64_t a = last - gib, b = last - half_gib;
    if (a * fdisk_cylinder <= fdisk_track)
        return std::nullopt;
    return Table {{{type_fat32, fdisk_track, a * fdisk_cylinder - fdisk_track},
                   {type_fat32, a * fdisk_cylinder, (b - a) * fdisk_cylinder},
                   {type_fat32, b * fdisk_cylinder, (last - b) * fdisk_cylinder},
                   {}}};
}

// fdisk's answers start from a new empty table ("o"): whatever the disk held, and however
// many partitions, the questions that follow are those of a blank disk.
constexpr const char* new_table = "o\n";

// fdisk's answers for a table: make each partition from its first to its last sector, give
// each type c, write.
std::string three_fat32_answers(const Table& table)
{
    std::string answers = new_table;
    for (std::size_t i = 0; i < 3; ++i)
        answers += "n\np\n" + std::to_string(i + 1) + "\n" + std::to_string(table[i].first) + "\n" +
                   std::to_string(table[i].first + table[i].count - 1) + "\n";
    return answers + "t\n1\nc\nt\n2\nc\nt\n3\nc\nw\n";
}

}  // namespace

extern "C" {

int disk_fdisk_mkdos(const char* device)
{
    if (!device || !storage::is_device_path(device))
        return 0;
    print_partition_count(device);
    const std::optional<DiskSize> size = disk_size(device, O_RDONLY);
    if (!size)
        return 0;
    // fdisk finds no room for a partition on a disk of less than one cylinder: its answers
    // would then fall on the questions after, and the new empty table be written.
    if (size->sectors < fdisk_cylinder) {
        layout_does_not_fit(device);
        return 0;
    }
    return fdisk(device, std::string(new_table) + make_one_fat32, Table {{{type_fat32}, {}, {}, {}}});
}

int disk_fdisk_three_fat32(const char* device)
{
    if (!device || !storage::is_device_path(device))
        return 0;
    const std::optional<DiskSize> size = disk_size(device, O_RDWR);
    if (!size)
        return 0;
    const std::optional<Table> layout = three_fat32_layout(*size);
    if (!layout) {
        layout_does_not_fit(device);
        return 0;
    }
    return fdisk(device, three_fat32_answers(*layout), *layout);
}

int disk_mk_parted(const char* device, int master)
{
    std::printf("device=%s, master=%d\n", device ? device : "", master);
    if (!device || !storage::is_device_path(device))
        return 0;
    // The tool's answer is taken from its own output, which is also kept as the log: a file
    // put in the log's place is never read.
    if (storage::tool_log_is_link(mk_parted_log))
        return 0;
    const platform::Result<platform::Exit> done =
        storage::run_tool_logged({mk_parted, device, std::to_string(master)}, mk_parted_log);
    if (!done)
        return 0;
    std::string text = done->output.substr(0, mk_parted_log_read);
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    const std::size_t at = text.find("result=");
    if (at == std::string::npos || at + 7 >= text.size())
        return 0;
    const int result = text[at + 7] - '0';
    std::printf("mk_parted check res=%d\n", result);
    return result;
}

}  // extern "C"
