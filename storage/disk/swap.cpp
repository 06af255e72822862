// Swap on the recording disk, spin-down, and the shutdown of all disks for power-off.
#include "storage/disk/partitioning.h"

#include "platform/device.hpp"
#include "platform/mount_point.h"
#include "platform/recording_disks.hpp"
#include "storage/disk/device_args.hpp"
#include "storage/disk/kernel_text.hpp"
#include "storage/disk/tools.hpp"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace dvr;

constexpr const char* proc_swaps = "/proc/swaps";
// The sizes passed to read_kernel_head: 512 for the yes/no checks, 1024 for the list whose entries
// get turned off.
constexpr std::size_t swaps_check_read = 512;
constexpr std::size_t swaps_list_read = 1024;
constexpr const char* swapoff = "/sbin/swapoff";
constexpr const char* swapon = "/sbin/swapon";
constexpr const char* mkswap = "/sbin/mkswap";
constexpr const char* hdparm = "/sbin/hdparm";
constexpr const char* backup_directory = "/backup";

// The partition, when it is a device path that can be opened for writing; else the print.
std::optional<std::string> swap_partition(const char* device, int n)
{
    const std::optional<std::string> partition = storage::partition_path(device, n);
    // The device is held only by a temporary, so this open serves only as a test that the
    // partition can be written.
    if (partition && platform::UniqueDevice(platform::dev_open(partition->c_str(), O_RDWR | O_CLOEXEC)))
        return partition;
    // errno is saved before the string and print calls below can change it; EINVAL stands in when
    // no path could be formed.
    const int error = partition ? errno : EINVAL;
    // The device text and the number are joined as given, so "/dev/sda" and 3 print as
    // "/dev/sda3"; a null device prints as just the number.
    const std::string named = std::string(device ? device : "") + std::to_string(n);
    std::printf("%s open fail[%s], errno=%d\n", "disk_mkswap", named.c_str(), error);
    return std::nullopt;
}

void run_on(const char* tool, const std::string& partition)
{
    (void)storage::run_tool({tool, partition});
}

// The configuration's disk-table device of a port; empty without one.
std::string port_device(int port)
{
    // A negative port, a port past the table, or no attached configuration all give an empty
    // device.
    if (!system_global_pointer || port < 0 || static_cast<std::size_t>(port) >= SYSTEM_GLOBAL_NUM_hdd_table)
        return {};
    return std::string(rec::get(rec::at(sg::view(*system_global_pointer), sg::hdd_table[port]), sg::hdd_device));
}

// "/dev/%3s%d" at the start of text: a disk name of at most three characters, then a
// partition number right after it.
bool swap_entry(std::string_view text, std::string& name, int& number)
{
    constexpr std::string_view prefix = "/dev/";
    constexpr std::size_t name_max = 3;
    if (text.substr(0, prefix.size()) != prefix)
        return false;
    std::string_view rest = text.substr(prefix.size());
    // Blanks after "/dev/" are skipped; when there is nothing else, npos is clamped to the size
    // and everything is removed.
    const std::size_t start = std::min(rest.find_first_not_of(" \t\n\v\f\r"), rest.size());
    rest.remove_prefix(start);
    std::size_t length = 0;
    // For "/dev/sda1 partition ..." this stops after "sda" (three characters), and the scanner
    // then reads 1 from "1 ...".
    while (length < name_max && length < rest.size() && !std::isspace(static_cast<unsigned char>(rest[length])))
        ++length;
    if (length == 0)
        return false;
    name = std::string(rest.substr(0, length));
    storage::Scanner scan(rest.substr(length));
    std::int64_t value = 0;
    // A number that does not fit an int rejects the entry.
    if (!scan.number(value) || value < INT32_MIN || value > INT32_MAX)
        return false;
    number = static_cast<int>(value);
    return true;
}

}  // namespace

extern "C" {

int is_already_swaped(void)
{
    const std::optional<std::string> swaps = storage::read_kernel_head(proc_swaps, swaps_check_read);
    if (!swaps)
        return 0;
    // The header line of /proc/swaps holds no "/dev/", so only a listed device gives 1.
    const int result = swaps->size() >= 3 && swaps->find("/dev/") != std::string::npos ? 1 : 0;
    std::printf("%s:res=%d\n", "is_already_swaped", result);
    return result;
}

int is_already_swaped_check(int port)
{
    const std::optional<std::string> swaps = storage::read_kernel_head(proc_swaps, swaps_check_read);
    if (!swaps)
        return 0;
    int result = 0;
    // A head shorter than 3 bytes leaves the result 0.
    if (swaps->size() >= 3) {
        const std::string device = port_device(port);
        if (device.empty())
            return 0;
        // A plain substring test, so a configured "/dev/sda" also matches a "/dev/sda2" entry.
        result = swaps->find(device) != std::string::npos ? 1 : 0;
    }
    std::printf("%s:res=%d\n", "is_already_swaped_check", result);
    return result;
}

int disk_mkswap(const char* device, int n, int mode)
{
    const std::optional<std::string> partition = swap_partition(device, n);
    if (!partition)
        return 0;
    // Mode 0 turns the swap off, and mode 1 formats and then turns it on. Any other mode runs
    // nothing but still returns 1 once the partition opened.
    if (mode == 0) {
        std::printf("%s:%s %s\n", "disk_mkswap", swapoff, partition->c_str());
        // Flushed so the printed line comes before anything the tool writes to the same output.
        std::fflush(stdout);
        run_on(swapoff, *partition);
    } else if (mode == 1) {
        run_on(mkswap, *partition);
        run_on(swapon, *partition);
    }
    return 1;
}

int disk_swapon(const char* device, int n)
{
    const std::optional<std::string> partition = swap_partition(device, n);
    if (!partition)
        return 0;
    const char* argv[] = {swapon, partition->c_str(), nullptr};
    platform::Result<platform::Child> child = platform::start({.argv = argv});
    if (!child)
        return -1;
    const pid_t pid = child->pid();
    // Three outcomes: 0 when the partition cannot be opened, -1 when swapon cannot be started or
    // does not finish well, else its process id.
    return child->finish() ? pid : -1;
}

void disk_swapoff_all(void)
{
    const std::optional<std::string> swaps = storage::read_kernel_head(proc_swaps, swaps_list_read);
    if (!swaps || swaps->empty()) {
        std::puts("NONE SWAPON");
        return;
    }
    for (std::optional<std::size_t> at = storage::find(*swaps, "/dev"); at;
         at = storage::find(*swaps, "/dev", *at + 1)) {
        std::string name;
        int number = 0;
        // Matches that do not parse as a device and partition number are skipped.
        if (!swap_entry(std::string_view(*swaps).substr(*at), name, number))
            continue;
        const std::string device = "/dev/" + name;
        std::printf("disk swap off device = %s, part num = %d, %s\n", name.c_str(), number, device.c_str());
        // The device path is rebuilt from the short name, and mode 0 runs swapoff on it; sync
        // follows each entry.
        disk_mkswap(device.c_str(), number, 0);
        ::sync();
    }
}

void disk_spin_down(const char* device)
{
    // A null, empty or non-device argument does nothing.
    if (!device || device[0] == '\0' || !storage::is_device_path(device))
        return;
    (void)storage::run_tool({hdparm, "-Y", device});
    std::printf("device speel cmd = %s -Y %s\n", hdparm, device);
}

void disk_shutdown_all(void)
{
    // The backup mount goes first, then swap, then the recording disks, and only then are the
    // disks spun down, once nothing is mounted on them.
    if (disk_is_mount_point(backup_directory))
        ::umount(backup_directory);
    disk_swapoff_all();
    const std::size_t listed =
        machine_info_pointer ? rec::get(mi::view(*machine_info_pointer), mi::hdd_ports) : 0;
    // Only as many ports as both the board description and the list of recording disks allow; with
    // no board description, none.
    const std::size_t ports = std::min(listed, platform::recording_disks.size());
    for (std::size_t port = 0; port < ports; ++port) {
        const char* directory = platform::recording_disks[port].directory;
        if (!disk_is_mount_point(directory))
            continue;
        std::printf("umount device = %s\n", directory);
        ::umount(directory);
    }
    for (std::size_t port = 0; port < ports; ++port) {
        const std::string device = port_device(static_cast<int>(port));
        if (device.empty())
            continue;
        ::usleep(10);
        disk_spin_down(device.c_str());
    }
}

}  // extern "C"
