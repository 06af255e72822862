// fdisk driven by answer texts, and the recorder's partitioning tool.
#include "storage/disk/partitioning.h"

#include "platform/device.hpp"
#include "platform/file_io.hpp"
#include "storage/disk/device_args.hpp"
#include "storage/disk/enumerate.hpp"
#include "storage/disk/identify.h"
#include "storage/disk/tools.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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

// fdisk on the device with the answers on its standard input (no answer file is left in
// the working directory): whether it could be started. Its exit status is not looked at.
bool fdisk(const char* device, const std::string& answers)
{
    return static_cast<bool>(storage::run_tool({"fdisk", device}, answers));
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

}  // namespace

extern "C" {

int disk_fdisk_mkdos(const char* device)
{
    if (!device || !storage::is_device_path(device))
        return 0;
    return fdisk(device, deletion_answers(device) + make_one_fat32) ? 1 : 0;
}

int disk_fdisk_three_fat32(const char* device)
{
    if (!device || !storage::is_device_path(device))
        return 0;
    platform::UniqueDevice fd(platform::dev_open(device, O_RDWR | O_CLOEXEC));
    if (!fd)
        return 0;
    int heads = 0, sectors = 0, cylinders = 0;
    disk_get_geometry(fd.get(), &heads, &sectors, &cylinders);
    const std::uint32_t unit = static_cast<std::uint32_t>(heads) * static_cast<std::uint32_t>(sectors) * 512u;
    if (unit == 0)
        return 0;
    // The last cylinders of partitions 1 and 2: one GiB and half a GiB before the end.
    const int a = cylinders - static_cast<int>(1073741824u / unit);
    const int b = cylinders - static_cast<int>(536870912u / unit);
    char answers[256];
    std::snprintf(answers, sizeof answers,
                  "d\n1\nd\n2\nd\nn\np\n1\n\n%d\nn\np\n2\n\n%d\nn\np\n3\n\n\nt\n1\nc\nt\n2\nc\nt\n3\nc \nw\n", a, b);
    return fdisk(device, answers) ? 1 : 0;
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
