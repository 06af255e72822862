// fdisk driven by answer texts, and the recorder's partitioning tool.
#include "storage/disk/partitioning.h"

#include "platform/device.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "storage/disk/device_args.hpp"
#include "storage/disk/enumerate.hpp"
#include "storage/disk/identify.h"
#include "storage/disk/tools.hpp"
#include "system/record.h"

#include <fcntl.h>
#include <unistd.h>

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

// How fdisk is told to take the answers as sectors. util-linux's fdisk (it names
// itself on --version) counts in sectors by default but starts no partition below its
// alignment (sector 2048) unless it is DOS-compatible, which it is told. Busybox's, and the
// recorder's, which is busybox-like, take sectors with -u and start a partition from the
// end of the first track. Without -u an older busybox counts in cylinders.
std::vector<std::string> fdisk_in_sectors(const char* device)
{
    const char* version[] = {"fdisk", "--version", nullptr};
    const platform::Result<platform::Exit> which = platform::run(
        {.argv = version, .output = platform::Stream::capture, .errors = platform::Stream::capture, .output_limit = 4096});
    if (which && which->output.find("util-linux") != std::string::npos)
        return {"fdisk", "--compatibility=dos", "--units=sectors", device};
    return {"fdisk", "-u", device};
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

// The answers that delete a disk's partitions: the number of each but the last, then the
// last without one, as fdisk asks no number when one partition is left.
std::string deletion_answers(const char* device)
{
    std::vector<scsi_device_info> devices(scsi_list_max + 1);
    const int count = scsi_list_usb_disks(devices.data(), scsi_list_max);
    std::vector<scsi_disk_partitions> partitions(devices.size());
    if (count > 0)
        scsi_partition_records(partitions.data(), devices.data(), count);

    std::vector<std::string> numbers;
    for (int i = 0; i < count; ++i) {
        if (rec::get(storage::view(devices[i]), scsi_dev::scsi_device) != device)
            continue;
        const auto record = storage::view(partitions[i]);
        const std::uint32_t k = rec::get(record, scsi_parts::scsi_partition_count);
        for (std::uint32_t p = 0; p < k && p < SCSI_DISK_PARTITIONS_MAX; ++p) {
            const std::string name(rec::get(record, scsi_parts::scsi_partition_name[p]));
            numbers.push_back(name.empty() ? std::string() : name.substr(name.size() - 1));
        }
        break;
    }
    std::printf("%s, num_partitions = %d\n", device, static_cast<int>(numbers.size()));
    std::string answers;
    for (std::size_t p = 0; p + 1 < numbers.size(); ++p)
        answers += "d\n" + numbers[p] + "\n";
    if (!numbers.empty())
        answers += "d\n";
    return answers;
}

// Three FAT32 partitions by the disk's cylinders: the first from the end of the first track
// (cylinder 1 of a DOS-compatible fdisk) to the end of cylinder a, one GiB before the disk's
// last whole cylinder; the second to cylinder b, half a GiB before it; the third to it.
// Nothing when the disk is too small for three or too large for an MBR.
std::optional<Table> three_fat32_layout(int heads, int sectors, int cylinders)
{
    if (heads <= 0 || sectors <= 0 || cylinders <= 0)
        return std::nullopt;
    const std::uint64_t track = static_cast<std::uint64_t>(sectors);
    const std::uint64_t cylinder = static_cast<std::uint64_t>(heads) * track;
    const std::uint64_t unit = cylinder * 512;
    const std::uint64_t last = static_cast<std::uint64_t>(cylinders);
    const std::uint64_t gib = 1073741824u / unit, half_gib = 536870912u / unit;
    if (last <= gib || gib <= half_gib || last * cylinder > mbr_sector_limit)
        return std::nullopt;
    const std::uint64_t a = last - gib, b = last - half_gib;
    if (a * cylinder <= track)
        return std::nullopt;
    return Table {{{type_fat32, track, a * cylinder - track},
                   {type_fat32, a * cylinder, (b - a) * cylinder},
                   {type_fat32, b * cylinder, (last - b) * cylinder},
                   {}}};
}

// fdisk's answers for a table: delete partitions 1, 2 and the one left, make each partition
// from its first to its last sector, give each type c, write.
std::string three_fat32_answers(const Table& table)
{
    std::string answers = "d\n1\nd\n2\nd\n";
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
    return fdisk(device, deletion_answers(device) + make_one_fat32, Table {{{type_fat32}, {}, {}, {}}});
}

int disk_fdisk_three_fat32(const char* device)
{
    if (!device || !storage::is_device_path(device))
        return 0;
    int heads = 0, sectors = 0, cylinders = 0;
    {
        platform::UniqueDevice fd(platform::dev_open(device, O_RDWR | O_CLOEXEC));
        if (!fd)
            return 0;
        disk_get_geometry(fd.get(), &heads, &sectors, &cylinders);
    }
    const std::optional<Table> layout = three_fat32_layout(heads, sectors, cylinders);
    if (!layout) {
        std::fprintf(stderr, "%s: the disk's size does not fit the partition layout\n", device);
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
