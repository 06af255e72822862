// Lists of the disks and SCSI devices the kernel knows.
#include "storage/disk/enumerate.h"
#include "storage/disk/enumerate.hpp"

#include "platform/kernel_files.hpp"
#include "storage/disk/identify.h"
#include "storage/disk/kernel_text.hpp"
#include "storage/disk/names.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace dvr;
using storage::find;

// Each entry of usb_storage_list: "/dev/" and a name of at most three characters fit.
constexpr std::size_t usb_entry_size = 15;
// usb_storage_count never reports more than this many disks.
constexpr std::size_t usb_storage_most = 9;
// fgets buffer size for /proc/scsi/scsi, so a line longer than 1023 bytes arrives in pieces.
constexpr std::size_t scsi_line_width = 1024;
// Each word scsi_host_info stores keeps at most 63 characters.
constexpr std::size_t host_field_max = 63;

// One instance is reused for every line, each successful parse overwriting all four fields.
struct PartitionLine {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::uint64_t blocks = 0;
    std::string name;
};

// /proc/partitions after its four header words, "MAJOR MINOR BLOCKS NAME" until something
// else comes; `line` returns false to stop. False when the file cannot be read.
bool each_partition_line(const std::function<bool(const PartitionLine&)>& line)
{
    const std::optional<std::string> text = storage::read_kernel_file(storage::proc_partitions);
    if (!text)
        return false;
    storage::Scanner scan(*text);
    std::string header;
    // The four header words are skipped without checking what they say.
    for (int i = 0; i < 4; ++i)
        scan.word(header, storage::short_name_max);
    PartitionLine p;
    // The walk ends at the first line that does not parse as two signed numbers, an unsigned
    // number and a word; the result is still true, even when no line parsed at all.
    while (scan.number(p.major) && scan.number(p.minor) && scan.unsigned_number(p.blocks) &&
           scan.word(p.name, storage::short_name_max)) {
        if (!line(p))
            break;
    }
    return true;
}

// A newly allocated text of `size` bytes, cleared, holding `text`; nullptr when no memory
// is left.
char* allocated(const std::string& text, std::size_t size)
{
    // calloc clears the buffer and at most size - 1 bytes are copied, so the copy is always
    // NUL-terminated; "/dev/sda" with size 9 fills 8 bytes and leaves the ninth zero.
    char* copy = static_cast<char*>(std::calloc(size, 1));
    if (copy)
        std::memcpy(copy, text.c_str(), std::min(text.size(), size - 1));
    return copy;
}

// The external USB disks of /proc/scsi/scsi in order, each "/dev/NAME" handed to `found`,
// which returns false to stop.
void each_usb_disk(const std::function<bool(const std::string&)>& found)
{
    const std::optional<std::string> text = storage::read_kernel_head(storage::proc_scsi, storage::kernel_head_size);
    if (!text)
        return;
    // Each round parses the word after one "Device:", then moves on through the next "Host:" to
    // the "Device:" after it.
    std::optional<std::size_t> at = find(*text, "Device:");
    while (at) {
        storage::Scanner scan(std::string_view(*text).substr(*at));
        std::string name;
        scan.literal("Device:");
        scan.word(name, storage::short_name_max);
        const std::string device = "/dev/" + name;
        // Only names of one to three characters are taken, so "sda1" is passed over; a disk must
        // also not be internal and be classed as USB by usb_check. A false from found ends the
        // whole walk.
        if (!name.empty() && name.size() <= 3 && !scsi_is_internal_disk(name.c_str()) &&
            usb_check(device.c_str()) == DISK_KIND_USB && !found(device))
            return;
        // On to the next entry: one character into the next "Host:" and its device.
        const std::optional<std::size_t> host = find(*text, "Host:", *at);
        // "Host:" is searched from the current "Device:", so the next entry's host is found and
        // its device follows it.
        if (!host)
            return;
        at = find(*text, "Device:", *host + 1);
    }
}

// The line after the next one holding `word`; false at the end of the file.
bool next_line_with(storage::KernelLines& lines, std::string_view word, std::string& line)
{
    // Leaves in line the first following line that contains word, and returns true on finding it.
    while (lines.next(line))
        if (find(line, word))
            return true;
    return false;
}

// The SCSI devices of /proc/scsi/scsi into records, up to max + 1 of them.
int list_scsi_devices(scsi_device_info* records, int max, bool leave_out_internal)
{
    // The file's existence is checked before any attempt to open it.
    if (!platform::kernel_file_exists(storage::proc_scsi))
        return 0;
    storage::KernelLines lines(storage::proc_scsi, scsi_line_width);
    if (!lines.opened())
        return 0;
    int count = 0;
    int others = 0;   // devices other than disks, named /dev/scd0, /dev/scd1 ...
    std::string line;
    // count runs from 0 through max, so records must have room for max + 1 entries.
    while (count <= max) {
        if (!next_line_with(lines, "Host:", line))
            break;
        // A device dropped by continue leaves count unchanged, so the next device is written into
        // this same record.
        auto record = storage::view(records[count]);
        // The dereference holds because next_line_with only returns lines containing "Host:".
        storage::Scanner host(std::string_view(line).substr(*find(line, "Host:")));
        std::int64_t number = 0;
        host.literal("Host:");
        host.skip_space();
        // "Host: scsi0" stores host 0; when the text does not parse, the host field is not set.
        if (host.literal("scsi") && host.number(number))
            rec::set(record, scsi_dev::scsi_host, static_cast<std::uint32_t>(number));

        const std::optional<std::size_t> device_at = find(line, "Device:");
        if (!device_at)
            continue;
        storage::Scanner device(std::string_view(line).substr(*device_at + std::strlen("Device:")));
        std::string name;
        device.word(name, storage::short_name_max);
        const std::string path = "/dev/" + name;
        // The path is stored before any filtering, so a skipped device has already written into
        // the record; non-disks have it replaced further down.
        rec::set_terminated(record, scsi_dev::scsi_device, path);
        if (leave_out_internal && scsi_is_internal_disk(name.c_str()))
            continue;

        // The vendor line is taken as the very next line, not searched for.
        if (!lines.next(line))
            break;
        const std::optional<std::size_t> vendor_at = find(line, "Vendor:");
        if (!vendor_at)
            continue;
        char field[64];
        // The text after "Vendor:" goes through scsi_copy_field into the 64-byte field, with
        // "Model:" handed over as the following label.
        scsi_copy_field(line.c_str() + *vendor_at + std::strlen("Vendor:"), field, "Model:");
        rec::set_terminated(record, scsi_dev::scsi_vendor, field);
        // A device whose vendor is "ATA" is dropped before its model and type are read.
        if (std::strcmp(field, "ATA") == 0)
            continue;
        const std::optional<std::size_t> model_at = find(line, "Model:");
        if (!model_at)
            continue;
        scsi_copy_field(line.c_str() + *model_at + std::strlen("Model:"), field, "Rev:");
        rec::set_terminated(record, scsi_dev::scsi_model, field);

        // The type line is taken as the line right after the vendor line.
        if (!lines.next(line))
            break;
        const std::optional<std::size_t> type_at = find(line, "Type:");
        if (!type_at)
            continue;
        storage::Scanner type(std::string_view(line).substr(*type_at + std::strlen("Type:")));
        std::string word;
        // One character of the type field is left for the terminator.
        type.word(word, SCSI_DEVICE_INFO_LEN_scsi_type - 1);
        rec::set_terminated(record, scsi_dev::scsi_type, word);

        if (word == "Direct-Access") {
            // A direct-access device with an empty name is dropped without a partition type.
            if (name.empty())
                continue;
            rec::set_terminated(record, scsi_dev::scsi_system, disk_partition_type_name(path.c_str()));
        } else {
            // Non-disk devices are renamed in the order they are kept: the first becomes
            // "/dev/scd0", the next "/dev/scd1".
            rec::set_terminated(record, scsi_dev::scsi_device, "/dev/scd" + std::to_string(others++));
        }
        ++count;
    }
    return count;
}

}  // namespace

extern "C" {

// Only three-letter names such as "sda" or "hda" are looked at; the kind of the first one that is
// IDE or SATA is returned, and 0 when none is found or the file cannot be read.
int disk_first_fixed_kind(void)
{
    int kind = 0;
    each_partition_line([&](const PartitionLine& p) {
        if (p.name.size() != 3)
            return true;
        const int k = disk_device_kind(("/dev/" + p.name).c_str());
        if (k == DISK_KIND_IDE || k == DISK_KIND_SATA) {
            kind = k;
            return false;
        }
        return true;
    });
    return kind;
}

// The stop test count - 1 < max allows max + 1 entries: with max 2 the walk stops after the third,
// so list must have room for that many. Each entry is allocated here and not freed here, and a
// failed allocation ends the list with the entries made so far.
int disk_list_fixed(char** list, int max)
{
    int count = 0;
    each_partition_line([&](const PartitionLine& p) {
        if (p.name.size() != 3)
            return true;
        const std::string device = "/dev/" + p.name;
        const int k = disk_device_kind(device.c_str());
        if (k != DISK_KIND_IDE && k != DISK_KIND_SATA && k != DISK_KIND_USB)
            return true;
        char* entry = allocated(device, device.size() + 1);
        if (!entry)
            return false;
        list[count++] = entry;
        return count - 1 < max;
    });
    return count;
}

int usb_storage_count(void)
{
    std::size_t count = 0;
    each_usb_disk([&](const std::string&) {
        // The ninth disk sets count to 9 and stops the walk, so a tenth is never looked at.
        if (count + 1 == usb_storage_most) {
            count = usb_storage_most;
            return false;
        }
        ++count;
        return true;
    });
    return static_cast<int>(count);
}

int usb_storage_list(char** list, int max)
{
    int count = 0;
    each_usb_disk([&](const std::string& device) {
        // Each entry has 15 bytes: "/dev/" plus a name of at most three characters needs 9
        // including the terminator.
        char* entry = allocated(device, usb_entry_size);
        if (!entry)
            return false;
        list[count++] = entry;
        return count - 1 < max;
    });
    return count;
}

int scsi_list_usb_disks(scsi_device_info* records, int max)
{
    return list_scsi_devices(records, max, true);
}

#if DVR_BOARD_NEWER
int scsi_list_devices(scsi_device_info* records, int max)
{
    return list_scsi_devices(records, max, false);
}
#endif

int scsi_partition_records(scsi_disk_partitions* out, const scsi_device_info* devices, int count)
{
    if (!platform::kernel_file_exists(storage::proc_partitions))
        return 1;
    int current = 0;
    std::size_t k = 0;
    auto path_of = [&](int i) { return rec::get(storage::view(devices[i]), scsi_dev::scsi_device); };
    const bool read = each_partition_line([&](const PartitionLine& p) {
        // Only major number 8 is considered, and nothing is done when devices is empty.
        if (p.major != 8 || count < 1)
            return true;
        const std::string device = "/dev/" + p.name;
        // A four-letter name is a partition of the disk matched most recently; before any disk has
        // matched, current is 0, so partitions are compared with devices[0].
        if (p.name.size() == 4) {
            // The partition path minus its last character must equal the disk path: "/dev/sdb1"
            // belongs to "/dev/sdb". At most SCSI_DISK_PARTITIONS_MAX partitions are recorded per
            // disk.
            if (k >= SCSI_DISK_PARTITIONS_MAX || path_of(current) != device.substr(0, device.size() - 1))
                return true;
            auto record = storage::view(out[current]);
            rec::set_terminated(record, scsi_parts::scsi_partition_name[k], p.name);
            // /proc/partitions counts 1 KiB blocks, so shifting by 10 gives MiB: 1953514584 blocks
            // give 1907729.
            rec::set(record, scsi_parts::scsi_partition_mbytes[k], storage::saturated32(p.blocks >> 10));
            rec::set(record, scsi_parts::scsi_partition_count, rec::get(record, scsi_parts::scsi_partition_count) + 1);
            ++k;
        } else if (p.name.size() == 3) {
            // A whole disk fills the record of the first device with the same path and makes that
            // device the target of the partitions that follow.
            for (int i = 0; i < count; ++i) {
                if (path_of(i) != device)
                    continue;
                auto record = storage::view(out[i]);
                rec::set_terminated(record, scsi_parts::scsi_disk_name, p.name);
                rec::set(record, scsi_parts::scsi_disk_mbytes, storage::saturated32(p.blocks >> 10));
                rec::set(record, scsi_parts::scsi_partition_count, 0);
                current = i;
                k = 0;
                break;
            }
        }
        return true;
    });
    // 1 also when the partitions file does not exist; -1 only when it exists but cannot be read.
    return read ? 1 : -1;
}

int usb_first_sd_index(void)
{
    if (!platform::kernel_file_exists(storage::proc_partitions))
        return -1;
    const std::optional<std::string> text = storage::read_kernel_head(storage::proc_partitions, storage::kernel_head_size - 1);
    if (!text)
        return -1;
    // The character right after the first " sd" is taken without skipping white space: "sdb" gives
    // 1. The USB storage file must also exist.
    const std::optional<std::size_t> at = find(*text, " sd");
    if (!at || !platform::kernel_file_exists(storage::proc_usb_storage))
        return -1;
    storage::Scanner scan(std::string_view(*text).substr(*at + 3));
    char letter = 0;
    if (!scan.character(letter))
        return -1;
    return letter - 'a';
}

int scsi_host_info(scsi_device_info* record, int n)
{
    if (!platform::kernel_file_exists(storage::proc_scsi))
        return 0;
    const std::optional<std::string> text = storage::read_kernel_head(storage::proc_scsi, storage::kernel_head_size);
    if (!text)
        return 0;
    constexpr int most = 8;
    std::size_t from = 0;
    // Entries are counted by "Host:" up to 8; fewer gives their count, otherwise 8 is returned.
    // Only entry n is written.
    for (int entry = 0; entry < most; ++entry) {
        const std::optional<std::size_t> host = find(*text, "Host:", from);
        if (!host)
            return entry;
        from = *host + 1;
        if (entry != n)
            continue;
        auto r = storage::view(*record);
        // The host field is set to n, not to the number written in the text.
        rec::set(r, scsi_dev::scsi_host, static_cast<std::uint32_t>(n));
        // Each word is searched after the one before it.
        std::size_t at = *host;
        for (const auto& [label, field] : {std::pair {"Vendor:", scsi_dev::scsi_vendor},
                                           std::pair {"Model:", scsi_dev::scsi_model},
                                           std::pair {"Type:", scsi_dev::scsi_type}}) {
            // Each label is searched from this entry's "Host:" onward, after the previous label
            // found, and only the first word after it is kept.
            const std::optional<std::size_t> label_at = find(*text, label, at);
            if (!label_at)
                break;
            at = *label_at;
            storage::Scanner scan(std::string_view(*text).substr(at + std::strlen(label)));
            std::string word;
            if (scan.word(word, host_field_max))
                rec::set_terminated(r, field, word);
        }
    }
    return most;
}

}  // extern "C"
