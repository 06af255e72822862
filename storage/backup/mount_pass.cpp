// The mount pass over the four backup-disk slots, and the slot-directory unmounts.
#include "storage/backup/manager.h"

#include "board_build.h"
#include "platform/disk_tree.hpp"
#include "platform/mount_point.h"
#include "platform/process.hpp"
#include "status/status_accessors.h"
#include "storage/backup/file_time.h"
#include "storage/backup/slots.h"
#include "storage/disk/enumerate.h"
#include "storage/disk/enumerate.hpp"
#include "storage/disk/kernel_text.hpp"
#include "storage/disk/mounted_device.hpp"
#include "storage/disk/names.hpp"
#include "storage/index/index_maintenance.h"
#include "storage/index/index_rebuild.h"
#include "storage/log/log_db.h"
#include "storage/usb/player.hpp"
#include "storage/usb/usb_memory.h"
#include "system/debug_log.h"
#include "system/machine_info.hpp"
#include "system/password.h"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

using namespace dvr;

constexpr const char* pass_name = "backup_mount_usb_hdd";

// The region the pass works on: the mounted-disk mask, the slots and the disk table.
constexpr std::size_t region_at = SYSTEM_GLOBAL_OFF_disk_mask;
constexpr std::size_t region_size = 760;
static_assert(region_at == 839 && region_at + region_size == 1599);
using Region = std::array<unsigned char, region_size>;

constexpr unsigned long mount_flags = MS_NOSUID | MS_NODEV | MS_NOATIME;   // 0x406
static_assert(mount_flags == 0x406 && (mount_flags | MS_REMOUNT) == 0x426);

// /proc/partitions and /proc/mounts lines as the pass reads them.
constexpr std::size_t partitions_line = 99;
constexpr std::size_t mounts_line = 1024;
// The device field: "/dev/sdX" and the partition's number in the ninth character.
constexpr std::size_t partition_digit_at = 8;
constexpr int max_listed_usb_disks = 10;
[[maybe_unused]] constexpr int usb_disk_kind = 4;   // newer build: a USB disk by its kind
// A slot whose name is replaced again and again (a configuration that names internal disks
// only) is given up after this many replacements.
constexpr int max_replacements = 4;

enum Status : std::uint8_t {
    unused = BACKUP_STATUS_UNUSED,
    normal = BACKUP_STATUS_NORMAL,
    active = BACKUP_STATUS_ACTIVE,
    error = BACKUP_STATUS_ERROR,
};

// A slot of the pass's copy of the region.
class SlotBytes {
public:
    SlotBytes(Region& region, int i)
        : p_(region.data() + SYSTEM_GLOBAL_OFF_backup_hdd_slot - region_at + static_cast<std::size_t>(i) * SYSTEM_GLOBAL_LEN_backup_hdd_slot)
    {
    }
    std::uint8_t enable() const { return p_[SYSTEM_GLOBAL_OFF_backup_slot_enable]; }
    std::uint8_t mounted() const { return p_[SYSTEM_GLOBAL_OFF_backup_slot_mounted]; }
    std::uint8_t status() const { return p_[SYSTEM_GLOBAL_OFF_backup_slot_status]; }
    void mounted(std::uint8_t v) { p_[SYSTEM_GLOBAL_OFF_backup_slot_mounted] = v; }
    void status(std::uint8_t v) { p_[SYSTEM_GLOBAL_OFF_backup_slot_status] = v; }
    std::string device() const
    {
        const char* d = reinterpret_cast<const char*>(p_ + SYSTEM_GLOBAL_OFF_backup_slot_device);
        return std::string(d, ::strnlen(d, SYSTEM_GLOBAL_LEN_backup_slot_device));
    }
    void device(std::string_view text) { write_device(p_, text); }

    static void write_device(unsigned char* slot, std::string_view text)
    {
        unsigned char* field = slot + SYSTEM_GLOBAL_OFF_backup_slot_device;
        std::memset(field, 0, SYSTEM_GLOBAL_LEN_backup_slot_device);
        std::memcpy(field, text.data(), std::min<std::size_t>(text.size(), SYSTEM_GLOBAL_LEN_backup_slot_device - 1));
    }

private:
    unsigned char* p_;
};

unsigned char* live_slot(int i)
{
    return system_global_pointer->bytes + SYSTEM_GLOBAL_OFF_backup_hdd_slot +
           static_cast<std::size_t>(i) * SYSTEM_GLOBAL_LEN_backup_hdd_slot;
}

template <class... A>
void system_log(const char* format, A... args)
{
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    system_log_insert(8, nullptr, 0, text);
}

// "/dev/sd", a letter and an optional "1": the only device texts the pass mounts. The text
// comes from the configuration, which a USB configuration image may replace.
bool is_backup_device(std::string_view d)
{
    constexpr std::string_view prefix = "/dev/sd";
    if (d.substr(0, prefix.size()) != prefix || (d.size() != 8 && d.size() != 9))
        return false;
    return d[7] >= 'a' && d[7] <= 'z' && (d.size() == 8 || d[8] == '1');
}

// Mounts partition 1 of the slot's device on dir: vfat, else ext3, else the read-write
// remount test. True when the directory then holds the partition's file system.
bool mount_slot(const std::string& device, const char* dir)
{
    if (!is_backup_device(device))
        return false;
    std::string source = device.substr(0, partition_digit_at) + "1";
    ::umount(dir);
    if (::mount(source.c_str(), dir, "vfat", mount_flags, nullptr) != 0 &&
        ::mount(source.c_str(), dir, "ext3", mount_flags, nullptr) != 0) {
        // A remount that succeeds means the disk was already mounted there by someone else's
        // rules: not the pass's mount.
        if (::mount(source.c_str(), dir, "ext3", mount_flags | MS_REMOUNT, nullptr) == 0)
            return false;
    }
    return storage::directory_holds_device(dir, source);
}

// The PC player on a newly mounted disk, with its trailer and local-time stamp.
void put_player(const char* dir)
{
    struct stat st {};
    if (::stat(PLAYER_BUNDLE_PATH, &st) != 0)
        return;
    const platform::DiskTree tree(dir);
    if (!tree)
        return;
    struct stat old {};
    if (::fstatat(tree.fd(), BACKUP_PLAYER_NAME, &old, AT_SYMLINK_NOFOLLOW) == 0 && tree.unlink(BACKUP_PLAYER_NAME) == 0)
        std::puts("remove usb-hdd lunvex.exe");
#if DVR_BOARD_NEWER
    struct stat sysinfo {};
    const bool had_sysinfo = ::fstatat(tree.fd(), "sysinfo.dat", &sysinfo, AT_SYMLINK_NOFOLLOW) == 0;
#endif
    char player[PLAYER_PATH_SIZE] = {};
    if (!extract_player(PLAYER_BUNDLE_PATH, dir, player))
        return;
#if DVR_BOARD_NEWER
    player_trailer trailer = usb::make_trailer();
    if (had_sysinfo) {
        char hash[64] = {};
        sysinfo_read_password(dir, hash);
        trailer.bytes[PLAYER_TRAILER_OFF_password_flag] = 1;
        std::memcpy(trailer.bytes + PLAYER_TRAILER_OFF_password_hash, hash, ::strnlen(hash, sizeof hash - 1));
    }
    usb::append_trailer(player, trailer);
    stamp_file_time(player);
#endif
}

enum class Next { done, mount, again };

// Board checks before a mount. Newer two-channel boards: the slot is an SD card whose port
// must hold a disk. Other boards: a configured name that became an internal disk's is
// replaced by the first USB disk's (written into the live record as well).
Next board_checks(SlotBytes& s, int i, bool& mount_error)
{
    const machine_info* info = machine_info_pointer;
#if DVR_BOARD_NEWER
    if (info && rec::get(mi::view(*info), mi::video_channels) == 2) {
        if (scsi_letter_by_bus_port(i + static_cast<int>(status_get_internal_usb())) == 0) {
            s.device("");
            debug_log_write("Auto backup Sd[%d] card error\n", i);
            mount_error = true;
        }
        return Next::mount;
    }
#endif
    const int ports = info ? rec::get(mi::view(*info), mi::hdd_ports) : 0;
    const std::string device = s.device();
    for (int j = 0; j < ports && static_cast<std::size_t>(j) < SYSTEM_GLOBAL_NUM_hdd_table; ++j) {
        const std::string internal(rec::get(rec::at(sg::view(*system_global_pointer), sg::hdd_table[static_cast<std::size_t>(j)]), sg::hdd_device));
        if (internal + "1" != device)
            continue;
        std::printf("check hdd[%d]=%s, usb[%d]=%s\n", j, internal.c_str(), i, device.c_str());
        auto listed = std::make_unique<scsi_device_info[]>(max_listed_usb_disks + 1);
        const int count = std::min(scsi_list_usb_disks(listed.get(), max_listed_usb_disks), max_listed_usb_disks);
        for (int k = 0; k < count; ++k) {
            const auto record = storage::view(std::as_const(listed[static_cast<std::size_t>(k)]));
            const std::string candidate(rec::get(record, scsi_dev::scsi_device));
#if DVR_BOARD_NEWER
            const bool fits = disk_device_kind(candidate.c_str()) == usb_disk_kind;
#else
            const bool fits = rec::get(record, scsi_dev::scsi_type) == "Direct-Access";
#endif
            if (!fits)
                continue;
            const std::string replacement = candidate + "1";
            SlotBytes::write_device(live_slot(i), replacement);
            s.device(replacement);
            std::printf("same device hdd & usb, usb resetting %s -> %s\n", device.c_str(), replacement.c_str());
            std::printf("change config, [%d] %s\n", i, replacement.c_str());
            return Next::again;
        }
        mount_error = true;
        return Next::mount;
    }
    return Next::mount;
}

// Steps a to c of one slot: Next::mount when it is to be mounted.
Next settle(SlotBytes& s, int i, const char* dir, bool& changed)
{
    const std::string device = s.device();
    if (s.enable() != 1) {
        if (s.mounted() == 1) {
            debug_log_write("DISKM: BACKUP_HDD[%d]: Enable flag changed, Unmount !!\n", i);
            if (backup_umount_retry(dir))
                s.mounted(0);
            system_log("USB-%d(%s): Enable flag changed, Unmount !!", i + 1, device.c_str());
            changed = true;
        }
        s.status(unused);
        return Next::done;
    }
    if (!backup_dev_present(device.c_str())) {
        if (s.status() == error) {
            if (s.mounted() != 0 && backup_umount_retry(dir)) {
                s.mounted(0);
                debug_log_write("DISKM: BACKUP_HDD[%d]: Unmount Success!!\n", i);
            }
            return Next::done;
        }
        debug_log_write("DISKM: BACKUP_HDD[%d]: Disk disconnected !!\n", i);
        s.status(error);
        changed = true;
        if (s.mounted() == 1) {
            debug_log_write("DISKM: BACKUP_HDD[%d]: Unmount !!\n", i);
            if (backup_umount_retry(dir))
                s.mounted(0);
            system_log("USB-%d(%s): Disk disconnected, Unmount !!", i + 1, device.c_str());
        }
        return Next::done;
    }
    if (s.mounted() == 1) {
        const char* found = backup_mounted_device(dir);
        if (!found) {
            debug_log_write("DISKM: BACKUP_HDD[%d]: Disk mount status error !!\n", i);
            s.status(error);
            s.mounted(0);
            return Next::mount;
        }
        const std::string m = found;
        if (m == device)
            return Next::done;
        debug_log_write("DISKM: BACKUP_HDD[%d]: Device name changed \"%s\" => \"%s\" !!\n", i + 1, m.c_str(), device.c_str());
        if (backup_umount_retry(dir))
            s.mounted(0);
        system_log("USB-%d: Device changed \"%s\" => \"%s\" !!", i + 1, m.c_str(), device.c_str());
    }
    return Next::mount;
}

void pass_slot(SlotBytes s, int i, bool& changed)
{
    const char* dir = backup_usb_mount_dir(i);
    for (int replaced = 0;; ++replaced) {
        if (settle(s, i, dir, changed) == Next::done)
            return;
        bool mount_error = false;
        const Next checked = board_checks(s, i, mount_error);
        if (checked == Next::again && replaced < max_replacements)
            continue;
        if (checked == Next::again)
            mount_error = true;
        const std::string device = s.device();
        if (!mount_error && mount_slot(device, dir)) {
            if (s.status() != normal && s.status() != active)
                s.status(normal);
            s.mounted(1);
            put_player(dir);
            search_db_version_patch(dir);
            debug_log_write("BACKUP_HDD[%d]: mount %s on %s OK !!\n", i, device.c_str(), dir);
            system_log("USB-%d: mount %s on %s !!", i + 1, device.c_str(), dir);
            changed = true;
            return;
        }
        debug_log_write("BACKUP_HDD[%d]: mount %s on %s ERROR !!!\n", i, device.c_str(), dir);
        if (s.status() != error)
            system_log("USB-%d(%s): Mount error on %s !!", i + 1, device.c_str(), dir);
        s.status(error);
        s.mounted(0);
        changed = true;
        return;
    }
}

}  // namespace

extern "C" {

int backup_dev_present(const char* device)
{
    if (!device)
        return 0;
    storage::KernelLines lines(storage::proc_partitions, partitions_line);
    if (!lines.opened())
        return 0;
    std::string_view name(device);
    if (name.substr(0, 5) == "/dev/")
        name.remove_prefix(5);
    std::string line;
    while (lines.next(line))
        if (line.find(name) != std::string::npos)
            return 1;
    return 0;
}

const char* backup_mounted_device(const char* dir)
{
    // A buffer of the calling thread: threads that ask at once keep their own answers.
    thread_local char found[mounts_line];
    storage::KernelLines lines(storage::proc_mounts, mounts_line);
    if (!lines.opened()) {
        std::puts("Error open /proc/mounts");
        return nullptr;
    }
    std::string line, source, target;
    while (lines.next(line)) {
        storage::Scanner scan(line);
        if (!scan.word(source, mounts_line - 1) || !scan.word(target, mounts_line - 1))
            continue;
        if (dir && target == dir) {
            std::memcpy(found, source.c_str(), source.size() + 1);
            return found;
        }
    }
    return nullptr;
}

int backup_umount_retry(const char* dir)
{
    if (!dir)
        return 0;
    (void)backup_mounted_device(dir);
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::umount(dir) == 0)
            return 1;
        platform::wait_seconds(1);
    }
    return 0;
}

void backup_mount_usb_hdd(void)
{
    debug_log_write("DISKM: %s:start\n", pass_name);
    if (!system_global_pointer) {
        debug_log_write("DISKM: %s:end\n", pass_name);
        return;
    }
    unsigned char* live = system_global_pointer->bytes + region_at;
    Region snapshot;
    std::memcpy(snapshot.data(), live, region_size);
    Region copy = snapshot;
    bool changed = false;
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i)
        pass_slot(SlotBytes(copy, i), i, changed);
#if DVR_BOARD_NEWER
    if (changed)
        auto_backup_master_db_rebuild();
#endif
    // Only what the pass itself changed goes back: another process may have set a bit of the
    // region (a mounted disk) meanwhile.
    for (std::size_t k = 0; k < region_size; ++k)
        if (copy[k] != snapshot[k])
            live[k] = copy[k];
    debug_log_write("DISKM: %s:end\n", pass_name);
}

}  // extern "C"
