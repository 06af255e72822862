// A disk described in a disk_info record, and as the text the recorder shows of it.
#include "storage/disk/enumerate.h"
#include "storage/disk/enumerate.hpp"

#include "platform/file_io.hpp"
#include "storage/disk/identify.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using namespace dvr;

constexpr std::size_t text_room = 4096;
constexpr std::uint64_t gib = 1ULL << 30;

// The description's text, built as in a buffer of 4096 bytes: what does not fit is cut.
class Text {
public:
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[text_room];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(line, sizeof line, format, arguments);
        va_end(arguments);
        text_ += line;
        if (text_.size() > text_room - 1)
            text_.resize(text_room - 1);
    }

    // A new allocation the caller frees; false when no memory is left.
    bool hand_out(char** out) const
    {
        char* copy = ::strdup(text_.c_str());
        if (!copy)
            return false;
        *out = copy;
        return true;
    }

private:
    std::string text_;
};

// Where the record's partitions start, as the partition_info array the list fills.
partition_info* partitions_of(disk_info* info)
{
    return reinterpret_cast<partition_info*>(info->bytes + DISK_INFO_OFF_partitions);
}

// The type, system and device lines both texts start with.
void head_lines(Text& text, rec::ConstView<di::record> r)
{
    text.add(" Type : %s", std::string(rec::get(r, di::disk_type)).c_str());
    text.add("\n System : %s", std::string(rec::get(r, di::disk_system)).c_str());
    text.add("\n Device : %s", std::string(rec::get(r, di::disk_device)).c_str());
}

int listed_partitions(rec::ConstView<di::record> r)
{
    const std::int32_t count = rec::get(r, di::partition_count);
    return count < 0 ? 0 : count > DISK_PARTITIONS_MAX ? DISK_PARTITIONS_MAX : count;
}

// The partition lines: MB below 1024 MB, else whole GB.
void partition_lines(Text& text, rec::ConstView<di::record> r)
{
    text.add("\nPartitions:");
    for (int i = 0; i < listed_partitions(r); ++i) {
        const auto entry = rec::at(r, di::partitions[static_cast<std::size_t>(i)]);
        const std::string name(rec::get(entry, di::partition_name));
        const std::uint32_t mb = rec::get(entry, di::partition_mbytes);
        if (mb < 1024)
            text.add("\n %s = %" PRIu32 "(MB)", name.c_str(), mb);
        else
            text.add("\n %s = %" PRIu32 "(GB)", name.c_str(), mb >> 10);
    }
}

// The fields both kinds of record fill alike.
void fill_common(disk_info* info, const char* device)
{
    auto r = storage::view(*info);
    rec::set_terminated(r, di::disk_type, disk_type_name(device));
    rec::set_terminated(r, di::disk_system, disk_partition_type_name(device));
    rec::set_terminated(r, di::disk_device, device);
}

}  // namespace

extern "C" {

int disk_info_fill(disk_info* info, const char* device)
{
    switch (disk_device_kind(device)) {
    case DISK_KIND_IDE:
        disk_info_ide(info, device);
        break;
    case DISK_KIND_SATA:
    case DISK_KIND_USB:
        disk_info_scsi(info, device);
        break;
    default:
        break;
    }
    return 1;
}

int disk_info_ide(disk_info* info, const char* device)
{
    fill_common(info, device);
    auto r = storage::view(*info);
    const char* model = disk_ide_model(device);
    rec::set_terminated(r, di::disk_model, model ? model : "");
    rec::set(r, di::disk_size, storage::saturated32(disk_ide_capacity(device)));
    rec::set(r, di::partition_count, disk_partition_list(partitions_of(info), device));
    return 1;
}

int disk_info_scsi(disk_info* info, const char* device)
{
    fill_common(info, device);
    auto r = storage::view(*info);
    rec::set_terminated(r, di::disk_vendor, scsi_get_vendor(device));
    rec::set_terminated(r, di::disk_model, scsi_get_model(device));
    rec::set(r, di::disk_size, disk_size_mbytes(device));
    rec::set(r, di::partition_count, disk_partition_list(partitions_of(info), device));
    return 1;
}

int disk_info_text(const disk_info* info, char** text)
{
    const std::string device(rec::get(storage::view(*info), di::disk_device));
    switch (disk_device_kind(device.c_str())) {
    case DISK_KIND_IDE:
        return disk_info_text_ide(info, text);
    case DISK_KIND_SATA:
    case DISK_KIND_USB:
        return disk_info_text_scsi(info, text);
    default:
        return -1;
    }
}

int disk_info_text_ide(const disk_info* info, char** out)
{
    const auto r = storage::view(*info);
    Text text;
    head_lines(text, r);
    text.add("\n Model = %s", std::string(rec::get(r, di::disk_model)).c_str());
    const std::uint64_t bytes = std::uint64_t {rec::get(r, di::disk_size)} * 512;
    if (bytes < gib)
        text.add("\n Size = %" PRIu64 "(MB)", bytes >> 20);
    else
        text.add("\n Size = %" PRIu64 "(GB)", bytes >> 30);
    partition_lines(text, r);
    return text.hand_out(out) ? 1 : -1;
}

int disk_info_text_scsi(const disk_info* info, char** out)
{
    const auto r = storage::view(*info);
    Text text;
    head_lines(text, r);
    text.add("\n Vendor = %s", std::string(rec::get(r, di::disk_vendor)).c_str());
    text.add("\n Model = %s", std::string(rec::get(r, di::disk_model)).c_str());
    const std::uint32_t mb = rec::get(r, di::disk_size);
    if (mb < 1024)
        text.add("\n Size = %" PRIu32 "(MB)", mb);
    else
        text.add("\n Size = %" PRIu32 "(GB)", mb >> 10);
    partition_lines(text, r);
    return text.hand_out(out) ? 1 : -1;
}

void file_copy_fd(int in, int out)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !platform::write_all(out, buffer, static_cast<std::size_t>(n)).whole)
            return;
    }
}

}  // extern "C"
