// What a device is, and its sizes and partitions from /proc/partitions.
#include "storage/disk/enumerate.h"
#include "storage/disk/enumerate.hpp"

#include "storage/disk/identify.h"
#include "storage/disk/kernel_text.hpp"
#include "storage/disk/names.hpp"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace dvr;
using storage::find;

// How far in front of a device's name in /proc/scsi/scsi its host's "scsiN" may begin: the
// recorder's host line "Host: scsi0 Device: sda" has it 18 characters before.
constexpr std::size_t host_lookback = 23;
constexpr std::size_t field_word_max = 31;

std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// The first word after `label` behind the device's entry in /proc/scsi/scsi, into the
// operation's own buffer; "UNKNOWN" when there is none.
const char* field_word(const char* device, std::string_view label, char (&buffer)[field_word_max + 1])
{
    std::string name = storage::short_name(device);
    if (name.size() == 4)
        name.resize(3);   // a partition: its disk
    const std::optional<std::string> text = storage::read_kernel_head(storage::proc_scsi, storage::kernel_head_size);
    if (!text)
        return "UNKNOWN";
    const std::optional<std::size_t> entry = find(*text, name);
    if (!entry)
        return "UNKNOWN";
    const std::optional<std::size_t> at = find(*text, label, *entry);
    if (!at)
        return "UNKNOWN";
    storage::Scanner scan(std::string_view(*text).substr(*at + label.size()));
    std::string word;
    if (!scan.word(word, field_word_max))
        return "UNKNOWN";
    std::memcpy(buffer, word.c_str(), word.size() + 1);
    return buffer;
}

char vendor_word[field_word_max + 1];
char model_word[field_word_max + 1];
char type_word[field_word_max + 1];

}  // namespace

namespace dvr::storage {

std::optional<std::uint64_t> partition_kbytes(std::string_view device)
{
    const std::optional<std::string> text = read_kernel_head(proc_partitions, kernel_head_size);
    if (!text)
        return std::nullopt;
    const std::optional<std::size_t> at = find(*text, short_name(device));
    if (!at)
        return std::nullopt;
    return blocks_before(*text, *at);
}

}  // namespace dvr::storage

extern "C" {

int usb_check(const char* device)
{
    const std::optional<std::string> text = storage::read_kernel_head(storage::proc_scsi, storage::kernel_head_size);
    if (!text)
        return 0;
    const std::optional<std::size_t> name = find(*text, storage::short_name(device));
    if (!name)
        return 0;
    const std::optional<std::size_t> scsi = find(*text, "scsi", *name >= host_lookback ? *name - host_lookback : 0);
    if (!scsi)
        return 0;
    storage::Scanner scan(std::string_view(*text).substr(*scsi));
    std::int64_t host = 0;
    if (!scan.literal("scsi") || !scan.number(host))
        return 0;
    const std::string host_file = std::string(storage::proc_usb_storage) + "/" + std::to_string(host);
    const std::optional<std::string> host_text = storage::read_kernel_head(host_file.c_str(), storage::kernel_head_size);
    return host_text && find(*host_text, "usb-storage") ? DISK_KIND_USB : 0;
}

int disk_device_kind(const char* device)
{
    for (std::size_t i = 0; i < storage::ide_names.size(); ++i) {
        if (!std::strstr(device, storage::ide_names[i]))
            continue;
        if (i >= storage::ide_proc_dirs.size())
            return DISK_KIND_UNKNOWN;
        const std::string media_file = std::string(storage::ide_proc_dirs[i]) + "/media";
        const std::optional<std::string> media = storage::read_kernel_head(media_file.c_str(), 32);
        if (!media)
            return DISK_KIND_UNKNOWN;
        if (media->starts_with("cdrom"))
            return DISK_KIND_IDE_CDROM;
        if (media->starts_with("disk"))
            return DISK_KIND_IDE;
        return DISK_KIND_UNKNOWN;
    }
    if (std::strcmp(scsi_get_type(device), "CD-ROM") == 0)
        return DISK_KIND_SCSI_CDROM;
    if (std::strcmp(scsi_get_vendor(device), "ATA") == 0)
        return DISK_KIND_SATA;
    return usb_check(device);
}

const char* disk_type_name(const char* device)
{
    switch (disk_device_kind(device)) {
    case DISK_KIND_IDE:
        return "IDE";
    case DISK_KIND_IDE_CDROM:
        return "IDE - CDROM";
    case DISK_KIND_SATA:
        return "SATA";
    case DISK_KIND_USB:
        return "USB";
    case DISK_KIND_SCSI_CDROM:
        return "SCSI - CDROM";
    default:
        return "UNKNOWN";
    }
}

uint32_t disk_size_kbytes(const char* device)
{
    return storage::saturated32(storage::partition_kbytes(device).value_or(0));
}

uint32_t disk_size_mbytes(const char* device)
{
    return storage::saturated32(storage::partition_kbytes(device).value_or(0) >> 10);
}

int disk_partition_list(partition_info* out, const char* device)
{
    const std::optional<std::string> text = storage::read_kernel_head(storage::proc_partitions, storage::kernel_head_size);
    if (!text)
        return -1;
    const std::string name = storage::short_name(device);
    const std::optional<std::size_t> disk = find(*text, name);
    if (!disk)
        return -1;
    int count = 0;
    // Partition numbers in a row from 1: the first one missing ends the list.
    for (int k = 1; count < DISK_PARTITIONS_MAX; ++k) {
        const std::string partition = name + std::to_string(k);
        const std::optional<std::size_t> at = find(*text, partition, *disk);
        if (!at)
            break;
        auto entry = storage::view(out[count]);
        rec::set_terminated(entry, di::partition_name, partition);
        rec::set(entry, di::partition_mbytes, storage::saturated32(storage::blocks_before(*text, *at).value_or(0) >> 10));
        ++count;
    }
    return count;
}

const char* scsi_get_vendor(const char* device)
{
    return field_word(device, "Vendor:", vendor_word);
}

const char* scsi_get_model(const char* device)
{
    return field_word(device, "Model:", model_word);
}

const char* scsi_get_type(const char* device)
{
    return field_word(device, "Type:", type_word);
}

void scsi_copy_field(const char* source, char* dest, const char* label)
{
    constexpr std::size_t room = 64;
    std::string_view text(source);
    const std::size_t at = text.find(label);
    if (at != std::string_view::npos)
        text = trim_blanks(text.substr(0, at));
    text = text.substr(0, room - 1);
    std::memcpy(dest, text.data(), text.size());
    dest[text.size()] = '\0';
}

}  // extern "C"
