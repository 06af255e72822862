// The first USB stick: mounting it and the OEM files it may carry.
#include "storage/usb/usb_memory.h"

#include "dvr_settings.h"
#include "platform/disk_tree.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/process.hpp"
#include "storage/index/dir_names.hpp"
#include "storage/disk/enumerate.h"
#include "storage/disk/mounting.h"
#include "system/debug_log.h"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"

#if DVR_BOARD_NEWER
#include "system/network.h"
#endif

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace dvr;

// Sticks of this many GiB and more are refused (33 x 1024 MB).
constexpr std::uint32_t largest_stick_gib = 32;
// usb_storage_list may give max + 1 entries; the recorder's callers leave room for 8.
constexpr int stick_list_room = 8;
// The longest path of the OEM directory and of a file in it.
constexpr std::size_t oem_path_max = USB_OEM_NAME_SIZE - 1;

bool ends_with(std::string_view name, std::string_view end)
{
    return name.size() >= end.size() && name.substr(name.size() - end.size()) == end;
}

#if DVR_BOARD_NEWER
// "NN_NN_NN_NN_NN_NN": six hexadecimal pairs joined by "_".
constexpr std::size_t address_text_length = 17;

using Address = std::array<unsigned char, 6>;

constexpr std::array<std::array<unsigned char, 3>, 2> accepted_prefixes {{DVR_OEM_MAC_PREFIX_1, DVR_OEM_MAC_PREFIX_2}};

// The six bytes of a hardware-address file's stem; nothing unless it is exactly six
// hexadecimal pairs joined by "_".
std::optional<Address> parse_address(std::string_view stem)
{
    if (stem.size() != address_text_length)
        return std::nullopt;
    Address bytes {};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char* pair = stem.data() + i * 3;
        const auto [end, error] = std::from_chars(pair, pair + 2, bytes[i], 16);
        if (error != std::errc() || end != pair + 2 || (i + 1 < bytes.size() && pair[2] != '_'))
            return std::nullopt;
    }
    return bytes;
}

bool accepted_prefix(const Address& address)
{
    return std::any_of(accepted_prefixes.begin(), accepted_prefixes.end(),
                       [&](const auto& prefix) { return std::equal(prefix.begin(), prefix.end(), address.begin()); });
}

// Whether the address differs from eth0's own. An eth0 without an address has none to keep.
bool differs_from_eth0(const Address& address)
{
    std::array<unsigned char, 8> own {};
    if (get_mac_ip("eth0", own.data()) != 1)
        return true;
    return !std::equal(address.begin(), address.end(), own.begin());
}

bool uxa_board()
{
    return machine_info_pointer && rec::get(mi::view(*machine_info_pointer), mi::hw_oem) == "UXA";
}
#endif

// The OEM directory's entry names in the system's collation order, and the directory itself
// for opening them; nothing when it cannot be read. A link in the
// directory's place is not followed off the stick.
struct Listing {
    UniqueFd dir;
    std::vector<std::string> names;
};

std::optional<Listing> list_oem_directory(const char* mount_dir)
{
    platform::DiskTree tree(mount_dir);
    if (!tree)
        return std::nullopt;
    Listing listing {tree.open_directory("oem_config"), {}};
    if (!listing.dir)
        return std::nullopt;
    platform::Result<index::Names> names = index::listed_names(listing.dir.get());
    if (!names)
        return std::nullopt;
    listing.names = std::move(*names);
    std::sort(listing.names.begin(), listing.names.end(),
              [](const std::string& a, const std::string& b) { return std::strcoll(a.c_str(), b.c_str()) < 0; });
    return listing;
}

void scan_error()
{
    std::perror("** scandir error **");
#if DVR_BOARD_NEWER
    platform::run_shell("df -h");
    platform::run_shell("ls -al /mnt/ext");
#endif
}

// Reads the configuration image `name` of the OEM directory into record when the file holds
// a whole one; the record is left as it was otherwise.
bool read_image(int dir, const std::string& path, const std::string& name, system_global* record)
{
    debug_log_write("Oem Config Name = %s\n", path.c_str());
    const UniqueFd file = platform::open_regular_at(dir, name.c_str(), O_RDONLY);
    if (!file) {
        debug_log_write("File(%s) open Error\n", path.c_str());
        return false;
    }
    std::vector<unsigned char> image(sizeof record->bytes);
    if (!platform::read_all(file.get(), image.data(), image.size()).whole) {
        debug_log_write("File(%s) read Error\n", path.c_str());
        return false;
    }
    std::memcpy(record->bytes, image.data(), image.size());
    return true;
}

}  // namespace

extern "C" {

int usb_memory_mount(const char* directory)
{
    std::array<char*, stick_list_room> list {};
    const int count = usb_storage_list(list.data(), 1);
    if (count <= 0)
        return 0;
    const std::string device = list[0];
    for (int i = 0; i < count; ++i)
        std::free(list[static_cast<std::size_t>(i)]);

    const std::uint32_t size = disk_size_mbytes(device.c_str());
    debug_log_write("check size = M=%ld, G=%d\n", static_cast<long>(size), static_cast<int>(size >> 10));
    if ((size >> 10) > largest_stick_gib) {
        debug_log_write("size over\n");
        return 0;
    }
    const std::string partition = device + "1";

    if (UniqueFd dir(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC)); !dir) {
        ::mkdir(directory, 0755);
        debug_log_write("mount dir create %s\n", directory);
    }
    if (usb_mount_dir(partition.c_str(), directory) > 0)
        return 1;
    // A stick without a partition table holds its file system on the whole device.
    return usb_mount_dir(device.c_str(), directory) > 0 ? 1 : 0;
}

int usb_memory_oem_file_check(const char* mount_dir, char* name, system_global* record)
{
#if DVR_BOARD_NEWER
    std::puts("<<<<<<<<<<<< oem file check >>>>>>>>>>>>>>");
#endif
    const std::string oem_dir = std::string(mount_dir ? mount_dir : "") + "/oem_config";
    std::optional<Listing> listing;
    if (mount_dir && oem_dir.size() <= oem_path_max)
        listing = list_oem_directory(mount_dir);
    if (!listing) {
        scan_error();
        return 0;
    }

    // Without the caller's buffer the answer still comes, its name goes nowhere.
    char scratch[USB_OEM_NAME_SIZE] = {};
    if (!name)
        name = scratch;
    int flags = 0;
    std::string config;
    for (const std::string& entry : listing->names) {
        if (entry.size() <= 3)
            continue;
#if DVR_BOARD_NEWER
        if (ends_with(entry, ".mac")) {
            const std::string_view stem = std::string_view(entry).substr(0, entry.size() - 4);
            if (stem.size() != address_text_length)
                continue;
            const std::optional<Address> address = parse_address(stem);
            if (!address)
                continue;
            const Address& a = *address;
            std::printf("temp_mac<%.*s>, (%02X_%02X_%02X_%02X_%02X_%02X)\n", static_cast<int>(stem.size()), stem.data(), a[0],
                        a[1], a[2], a[3], a[4], a[5]);
            if (accepted_prefix(a) && differs_from_eth0(a)) {
                std::memcpy(name, a.data(), a.size());
                return USB_OEM_NEW_ADDRESS;
            }
            continue;
        }
#endif
        if (ends_with(entry, ".cfg")) {
            // The name buffer and the path both hold 63 characters: a longer name would be cut
            // into another file's name.
            if (oem_dir.size() + 1 + entry.size() > oem_path_max)
                continue;
            flags |= USB_OEM_CONFIG;
            config = entry;
            std::memcpy(name, entry.c_str(), entry.size() + 1);
            if (!DVR_BOARD_NEWER)
                break;
            continue;
        }
#if DVR_BOARD_NEWER
        if (entry == "xfs_repair" && uxa_board())
            flags |= USB_OEM_REPAIR;
#endif
    }
    // Counted as the recorder's scan counts, "." and ".." with the rest.
    debug_log_write("file_cnt=%d, return_v=%d, config=<%.*s>\n", static_cast<int>(listing->names.size()) + 2, flags,
                    static_cast<int>(::strnlen(name, USB_OEM_NAME_SIZE)), name);

    if ((flags & USB_OEM_CONFIG) && record && !read_image(listing->dir.get(), oem_dir + "/" + config, config, record))
        flags &= ~USB_OEM_CONFIG;
    return flags;
}

int usb_memory_mount_check(const char* directory, char* name, system_global* record)
{
    if (!usb_memory_mount(directory))
        return 0;
    const int result = usb_memory_oem_file_check(directory, name, record);
    // The repair (or a new address) is carried out from the stick by the caller.
    if (!DVR_BOARD_NEWER || !(result & USB_OEM_REPAIR))
        disk_umount(directory);
    return result;
}

}  // extern "C"
