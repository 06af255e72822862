// vm_storage: the storage library on the virtual machine's own block devices (tests/vm/run),
// linked statically with one build's library. The board variant (vm_storage) reaches the
// kernel's disks, mounts, swap and clock as a recorder does; the emulated variant
// (emulated/vm_storage) runs only the steps that read /proc/scsi, which the guest's kernel
// does not have: it writes the stand-ins from sysfs first.
//
//   vm_storage disk DEVICE RESULTS     the recording disk: both master layouts, the
//                                      kernel's re-read, geometry, ext3 and xfs formats,
//                                      marked mounts, probes, swap, a rewrite while mounted
//   vm_storage stick DEVICE RESULTS    the recorder's stick layout, the marker, the PC
//                                      player and a disc image made on the stick
//   vm_storage backup-slot PARTITION   the stick's partition as backup slot 0 through the
//                                      mount pass: the player and the slots' index
//   vm_storage fdisk DEVICE            both fdisks' layouts over tables whose partition ends
//                                      give the kernel another geometry
//   vm_storage fallback DEVICE TYPE    a stick without partitions holding TYPE (vfat or
//                                      ext3), mounted by the USB mount
//   vm_storage rtc                     clock round trips and the boot-time set-up
//   vm_storage bench FILE DIR...       copy_file into each DIR against dd, alternating
//   emulated/vm_storage usb-mount DIR  the first USB stick mounted through /proc/scsi
//   emulated/vm_storage usb-check DIR  the OEM check of the first stick
//
// Every check prints "ok: WHAT" or "FAIL: WHAT"; the status is 1 after any failure.
#include "storage/backup.h"
#include "storage/disk.h"
#include "storage/usb.h"
#include "system/rtc.h"

#include "tests/storage/recorder_records.hpp"
#if VM_STORAGE_EMULATED
#include "tests/support/disk_fixtures.hpp"
#endif

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool failed = false;

bool check(bool ok, const std::string& what)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
    std::fflush(stdout);
    failed = failed || !ok;
    return ok;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool write_text(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

[[maybe_unused]] std::string first_line(const std::string& path)
{
    std::string text = read_text(path);
    return text.substr(0, text.find('\n'));
}

// The kernel's partitions of a disk in /proc/partitions: name to KiB.
std::map<std::string, std::uint64_t> kernel_partitions(const std::string& disk)
{
    std::map<std::string, std::uint64_t> found;
    std::istringstream in(read_text("/proc/partitions"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        unsigned major = 0, minor = 0;
        std::uint64_t blocks = 0;
        std::string name;
        if (fields >> major >> minor >> blocks >> name && name.size() > disk.size() &&
            name.compare(0, disk.size(), disk) == 0)
            found[name] = blocks;
    }
    return found;
}

struct MbrEntry {
    unsigned boot, type;
    std::uint32_t first, count;
};

std::vector<MbrEntry> mbr_entries(const std::string& device, std::string* sector = nullptr)
{
    int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    char raw[512] = {};
    if (fd >= 0) {
        if (::pread(fd, raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw))
            std::memset(raw, 0, sizeof raw);
        ::close(fd);
    }
    if (sector)
        sector->assign(raw, sizeof raw);
    std::vector<MbrEntry> entries;
    for (int i = 0; i < 4; ++i) {
        const auto* e = reinterpret_cast<const unsigned char*>(raw + 446 + 16 * i);
        auto u32 = [](const unsigned char* p) {
            return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
        };
        if (e[4])
            entries.push_back({e[0], e[4], u32(e + 8), u32(e + 12)});
    }
    return entries;
}

// The kernel lists exactly the MBR's partitions, with the MBR's sizes.
void kernel_took_the_table(const std::string& device, const std::string& what)
{
    const std::string disk = device.substr(device.rfind('/') + 1);
    const std::vector<MbrEntry> entries = mbr_entries(device);
    std::map<std::string, std::uint64_t> expected;
    for (std::size_t i = 0; i < entries.size(); ++i)
        expected[disk + std::to_string(i + 1)] = entries[i].count / 2;
    const std::map<std::string, std::uint64_t> listed = kernel_partitions(disk);
    std::string text;
    for (const auto& [name, kib] : listed)
        text += " " + name + "=" + std::to_string(kib);
    check(!expected.empty() && listed == expected,
          what + ": /proc/partitions lists the writer's " + std::to_string(expected.size()) + " partitions:" + text);
}

bool save_sector(const std::string& device, const std::string& path)
{
    std::string sector;
    mbr_entries(device, &sector);
    return write_text(path, sector);
}

// The file system mounted on a directory, by /proc/mounts: "TYPE OPTIONS", or empty.
std::string mounted(const std::string& directory)
{
    std::istringstream in(read_text("/proc/mounts"));
    std::string found;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string source, target, type, options;
        if (fields >> source >> target >> type >> options && target == directory)
            found = source + " " + type + " " + options;
    }
    return found;
}

bool has_option(const std::string& mount, const std::string& option)
{
    return ("," + mount.substr(mount.rfind(' ') + 1) + ",").find("," + option + ",") != std::string::npos;
}

std::uint32_t mask()
{
    return disk_set_mounted_bit("");
}

bool wait_child(int pid)
{
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int disk(const std::string& device, const std::string& results)
{
    dvr::test::RecorderRecords records;
    const char* dev = device.c_str();

    // The geometry the writers use, beside the kernel's, on a disk without a table.
    check(disk_clear_mbr(dev) == 1, "disk_clear_mbr");
    blkrrpart_update(dev);
    check(kernel_partitions(device.substr(device.rfind('/') + 1)).empty(), "the kernel lists no partition");
    {
        int fd = ::open(dev, O_RDONLY | O_CLOEXEC);
        hd_geometry kernel {};
        int heads = 0, sectors = 0, cylinders = 0;
        const int asked = ::ioctl(fd, HDIO_GETGEO, &kernel);
        disk_get_geometry(fd, &heads, &sectors, &cylinders);
        ::close(fd);
        check(asked == 0 && heads == kernel.heads && sectors == kernel.sectors && cylinders > 0,
              "geometry " + std::to_string(heads) + "/" + std::to_string(sectors) + "/" + std::to_string(cylinders) +
                  " beside HDIO_GETGEO " + std::to_string(kernel.heads) + "/" + std::to_string(kernel.sectors));
    }

    check(h_disk_make_master_partition(dev, 0, 0, 1) == 1, "master layout with backup written");
    kernel_took_the_table(device, "with backup");
    save_sector(device, results + "/master-backup.mbr");

    // xfs on the data partition and the backup partition, in the child the writer starts,
    // then ext3 over the data partition.
    check(wait_child(disk_format_xfs(dev, 1, 1)), "disk_format_xfs of partitions 1 and 3");
    check(disk_probe_fs_type((device + "3").c_str()) == 3, "the backup partition probes as xfs");
    check(disk_probe_fs_type((device + "1").c_str()) == 3, "partition 1 probes as xfs");
    disk_format_ext3(dev, 1);
    check(disk_probe_fs_type((device + "1").c_str()) == 2, "after disk_format_ext3, partition 1 probes as ext3");
    check(disk_probe_fs_type((device + "2").c_str()) == 0, "the swap partition probes as none");

    check(disk_mount_partition_marked(dev, 1, "/hdda") == 1, "partition 1 marked on /hdda");
    const std::string hdda = mounted("/hdda");
    check(hdda.find(" ext3 ") != std::string::npos && has_option(hdda, "nosuid") && has_option(hdda, "nodev") &&
              has_option(hdda, "noatime"),
          "/hdda: " + hdda);
    check(disk_mount_partition_marked(dev, 3, "/backup") == 1, "partition 3 marked on /backup");
    const std::string backup = mounted("/backup");
    check(backup.find(" xfs ") != std::string::npos && (!DVR_BOARD_NEWER || has_option(backup, "inode64")),
          "/backup: " + backup);
    check(mask() == 0x2, "the mask holds /hdda's bit: " + std::to_string(mask()));

    check(disk_mkswap(dev, 2, 1) == 1, "disk_mkswap mode 1");
    check(read_text("/proc/swaps").find(device + "2 ") != std::string::npos, "/proc/swaps lists partition 2");
    check(is_already_swaped() == 1, "is_already_swaped");
    disk_swapoff_all();
    check(read_text("/proc/swaps").find(device + "2") == std::string::npos, "disk_swapoff_all emptied /proc/swaps");
    check(is_already_swaped() == 0, "is_already_swaped after the swap went off");

    // The kernel keeps the table of a disk in use; the writer unmounts first.
    {
        int fd = ::open(dev, O_RDONLY | O_CLOEXEC);
        errno = 0;
        const int answer = ::ioctl(fd, BLKRRPART);
        const int error = errno;
        ::close(fd);
        check(answer == -1 && error == EBUSY, "BLKRRPART while mounted: EBUSY");
    }
    check(h_disk_make_master_partition(dev, 0, 0, 0) == 1, "master layout without backup written while mounted");
    check(mounted("/hdda").empty() && mounted("/backup").empty(), "the writer unmounted /hdda and /backup");
    check(mask() == 0, "the mask lost /hdda's bit: " + std::to_string(mask()));
    kernel_took_the_table(device, "without backup");
    save_sector(device, results + "/master.mbr");
    return failed ? 1 : 0;
}

bool holds(const std::string& directory, const std::string& device)
{
    struct stat node {}, dir {};
    return ::stat(device.c_str(), &node) == 0 && ::stat(directory.c_str(), &dir) == 0 && dir.st_dev == node.st_rdev;
}

void unmount(const char* directory)
{
    while (::umount(directory) == 0) {
    }
}

// The bundle's player with the trailer of a copy without password (newer build).
void check_player(const std::string& path)
{
    const std::string bundle = read_text("/share/storage/lunvex.exe");
    const std::string player = read_text(path);
    std::string expected = bundle;
#if DVR_BOARD_NEWER
    std::string trailer(PLAYER_TRAILER_SIZE, '\0');
    trailer[0] = PLAYER_TRAILER_VERSION;
    trailer[252] = static_cast<char>(PLAYER_TRAILER_SIZE & 0xFF);
    trailer[253] = static_cast<char>(PLAYER_TRAILER_SIZE >> 8);
    expected += trailer;
#endif
    check(!bundle.empty() && player == expected,
          path + ": " + std::to_string(player.size()) + " bytes, the bundle's player and its trailer");
}

// The configuration of a recorder whose zone is the table's first, Asia/Seoul (UTC+9, no
// daylight saving): FAT's times are that local time.
constexpr time_t zone_offset = 9 * 3600;

int stick(const std::string& device, const std::string& results)
{
    dvr::test::RecorderRecords records;
    const char* dev = device.c_str();
    const std::string first = device + "1", second = device + "2";
    usb_memory_auto_format(dev);
    kernel_took_the_table(device, "stick");
    save_sector(device, results + "/stick.mbr");
    save_sector(first, results + "/stick1.boot");
    save_sector(second, results + "/stick2.boot");
    check(disk_check_fat_boot_sector(first.c_str()) == 1 && disk_check_fat_boot_sector(second.c_str()) == 1,
          "both partitions carry a FAT label");
    check(mounted("/mnt/ext").empty(), "auto format left /mnt/ext unmounted");
    check(::mount(first.c_str(), "/mnt", "vfat", MS_RDONLY, nullptr) == 0, "partition 1 mounts as vfat");
    struct stat marker {};
    check(::lstat("/mnt/.qmz_file_system", &marker) == 0 && S_ISREG(marker.st_mode) && marker.st_size == 0,
          "the marker is on the stick's vfat");
    unmount("/mnt");

    // The PC player onto slot 0: partition 1 on /hdda, partition 2 on /backup.
    const time_t before = ::time(nullptr);
    usb_memory_copy_pc_player(0, dev);
    const time_t after = ::time(nullptr);
    check(holds("/hdda", first) && mounted("/hdda").find(" vfat ") != std::string::npos, "partition 1 on /hdda as vfat");
    check(holds("/backup", second), "partition 2 on /backup");
    check_player("/hdda/lunvex.exe");
    // The stamp is the local time, which FAT keeps to 2 seconds.
    struct stat st {};
    ::stat("/hdda/lunvex.exe", &st);
    const time_t stamped = st.st_mtime - zone_offset;
    check(st.st_mtime % 2 == 0 && stamped >= before - 2 && stamped <= after + 1,
          "the player's FAT time is local time: " + std::to_string(st.st_mtime) + " for UTC " + std::to_string(before) +
              ".." + std::to_string(after) + ", even");

    // A disc image of two recordings and the player, made on the stick's /backup.
    ::mkdir("/tmp/rec", 0755);
    std::vector<std::string> recordings = {"/tmp/rec/20261215_101500_0000001.ps", "/tmp/rec/20261215_111500_0000002.ps"};
    for (std::size_t i = 0; i < recordings.size(); ++i)
        write_text(recordings[i], std::string(300000 + 4096 * i, static_cast<char>('a' + i)));
    const char* files[] = {recordings[0].c_str(), recordings[1].c_str(), nullptr};
    // The older build writes the password file for an empty password too, from the
    // configuration.
    const int pid = backup_make_iso(files, 2, "/backup/disc.iso", "", nullptr);
    int status = -1;
    if (pid > 0)
        ::waitpid(pid, &status, 0);
    check(pid > 0 && status == 0, "backup_make_iso's mkisofs finished: child " + std::to_string(pid) + ", status " +
                                      std::to_string(status));
    return failed ? 1 : 0;
}

// The stick's partition 1 as backup slot 0, enabled and not yet mounted, through one mount
// pass; the stick carries an index file of an earlier recorder.
int backup_slot(const std::string& partition)
{
    dvr::test::RecorderRecords records;
    unsigned char* slot = records.config.bytes + SYSTEM_GLOBAL_OFF_backup_hdd_slot;
    slot[0] = 1;
    slot[2] = BACKUP_STATUS_NORMAL;
    std::strncpy(reinterpret_cast<char*>(slot + 12), partition.c_str(), 15);
    check(::mount(partition.c_str(), "/usba", "vfat", 0, nullptr) == 0 && write_text("/usba/A_search.ndb", "stale"),
          "an earlier index on the stick");
    unmount("/usba");

    backup_mount_usb_hdd();
    check(slot[1] == 1 && slot[2] == BACKUP_STATUS_NORMAL, "slot 0 mounted and normal: " + std::to_string(slot[1]) +
                                                              ", status " + std::to_string(slot[2]));
    check(holds("/usba", partition) && mounted("/usba").find(" vfat ") != std::string::npos, "/usba: " + mounted("/usba"));
    check_player("/usba/" BACKUP_PLAYER_NAME);
#if DVR_BOARD_NEWER
    // The slot changed: the backup disks' index is rewritten from the slot's own, made empty.
    struct stat index {}, local {};
    check(::lstat("/usba/A_search.ndb", &index) == 0 && S_ISREG(index.st_mode) &&
              read_text("/usba/A_search.ndb") != "stale",
          "A_search.ndb rewritten on the vfat stick: " + std::to_string(index.st_size) + " bytes");
    check(::lstat("/usba/search.ldb", &local) == 0 && S_ISREG(local.st_mode), "the slot's search.ldb made");
#endif
    unmount("/usba");
    return failed ? 1 : 0;
}

// The partition entries of a disk's MBR, CHS bytes too, in hex.
std::string entry_bytes(const std::string& device)
{
    std::string sector;
    mbr_entries(device, &sector);
    std::string hex;
    char byte[4];
    for (std::size_t i = 446; i < 510; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(sector[i]));
        hex += byte;
    }
    return hex;
}

// An MBR entry as a partitioning tool of 4 heads of 32 sectors (parted's) leaves it: its end
// past cylinder 1023 kept at 1023/3/32.
std::string parted_entry(std::uint32_t first, std::uint32_t count)
{
    unsigned char e[16] = {0, 0, 0, 0, 0x83, 3, 32 | 0xC0, 0xFF};
    const unsigned c = first / 128 > 1023 ? 1023 : first / 128;
    const std::uint32_t at = c == 1023 ? 1023u * 128 + 127 : first;
    e[1] = static_cast<unsigned char>(at / 32 % 4);
    e[2] = static_cast<unsigned char>((at % 32 + 1) | (c >> 2 & 0xC0));
    e[3] = static_cast<unsigned char>(c & 0xFF);
    for (int i = 0; i < 4; ++i) {
        e[8 + i] = static_cast<unsigned char>(first >> 8 * i);
        e[12 + i] = static_cast<unsigned char>(count >> 8 * i);
    }
    return std::string(reinterpret_cast<const char*>(e), sizeof e);
}

bool write_table(const std::string& device, const std::string& entries)
{
    std::string sector(512, '\0');
    if (!entries.empty())
        sector.replace(446, entries.size(), entries);
    if (!entries.empty()) {
        sector[510] = 0x55;
        sector[511] = static_cast<char>(0xAA);
    }
    int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = fd >= 0 && ::pwrite(fd, sector.data(), sector.size(), 0) == 512 && ::fsync(fd) == 0;
    if (fd >= 0)
        ::close(fd);
    blkrrpart_update(device.c_str());
    return written;
}

// Both fdisks over tables whose partition ends give the kernel's geometry (HDIO_GETGEO, from
// the table on a SCSI disk) 4 heads of 32 sectors: each lays the table it lays on a blank
// stick, byte for byte. busybox's fdisk is /sbin/fdisk; util-linux's is linked as
// /usr/sbin/fdisk, earlier in PATH, for its runs. The stick is 2 GiB.
int fdisk_steps(const std::string& device)
{
    const char* dev = device.c_str();
    struct Layout {
        const char* what;
        int (*make)(const char*);
        std::vector<MbrEntry> entries;
    };
    const Layout layouts[] = {
        {"three FAT32 partitions", disk_fdisk_three_fat32,
         {{0, 0x0c, 63, 2104452}, {0, 0x0c, 2104515, 1044225}, {0, 0x0c, 3148740, 1044225}}},
        {"one FAT32 partition", disk_fdisk_mkdos, {{0, 0x0c, 63, 4194241}}},
    };
    const std::uint32_t quarter = 1048576;
    const std::pair<const char*, std::string> tables[] = {
        {"a blank stick", ""},
        {"parted's partition", parted_entry(2048, 4194304 - 2048)},
        {"four partitions of parted's", parted_entry(2048, quarter - 2048) + parted_entry(quarter, quarter) +
                                            parted_entry(2 * quarter, quarter) + parted_entry(3 * quarter, quarter)},
    };
    for (const bool util_linux : {false, true}) {
        ::unlink("/usr/sbin/fdisk");
        if (util_linux && ::symlink("/opt/util-linux/fdisk", "/usr/sbin/fdisk") != 0)
            check(false, std::string("util-linux's fdisk linked: ") + std::strerror(errno));
        const std::string fdisk = util_linux ? "util-linux's fdisk" : "busybox's fdisk";
        for (const Layout& layout : layouts) {
            std::string blank;
            for (const auto& [what, entries] : tables) {
                const std::string run = fdisk + ", " + layout.what + " over " + what;
                check(write_table(device, entries), run + ": the old table written");
                if (!entries.empty()) {
                    int fd = ::open(dev, O_RDONLY | O_CLOEXEC);
                    hd_geometry kernel {};
                    const int asked = ::ioctl(fd, HDIO_GETGEO, &kernel);
                    ::close(fd);
                    check(asked == 0 && kernel.heads == 4 && kernel.sectors == 32,
                          run + ": HDIO_GETGEO follows the old table: " + std::to_string(kernel.heads) + "/" +
                              std::to_string(kernel.sectors));
                }
                check(layout.make(dev) == 1, run + ": 1");
                const std::vector<MbrEntry> found = mbr_entries(device);
                std::string text;
                for (const MbrEntry& e : found)
                    text += " " + std::to_string(e.first) + "+" + std::to_string(e.count) + "/" + std::to_string(e.type) +
                            "/" + std::to_string(e.boot);
                bool same = found.size() == layout.entries.size();
                for (std::size_t i = 0; same && i < found.size(); ++i)
                    same = found[i].boot == layout.entries[i].boot && found[i].type == layout.entries[i].type &&
                           found[i].first == layout.entries[i].first && found[i].count == layout.entries[i].count;
                check(same, run + ": the layout of a blank stick:" + text);
                if (blank.empty())
                    blank = entry_bytes(device);
                else
                    check(entry_bytes(device) == blank, run + ": the blank stick's entries, CHS bytes too");
                kernel_took_the_table(device, run);
            }
        }
    }
    ::unlink("/usr/sbin/fdisk");
    return failed ? 1 : 0;
}

int fallback(const std::string& device, const std::string& type)
{
    unmount("/mnt/ext");
    const std::int64_t free_kib = usb_mount_ext(device.c_str());
    check(free_kib > 0 && holds("/mnt/ext", device) && mounted("/mnt/ext").find(" " + type + " ") != std::string::npos,
          "usb_mount_ext of the whole " + type + " stick: " + std::to_string(free_kib) + " KiB free, " +
              mounted("/mnt/ext"));
    unmount("/mnt/ext");
    return failed ? 1 : 0;
}

int rtc_steps()
{
    // A time the CMOS clock holds (2027-03-04 05:06:08 UTC), read back to the second.
    const time_t t = 1804136768;
    check(rtc_write(t) == 1, "rtc_write");
    const time_t back = rtc_read();
    check(back >= t && back <= t + 2, "rtc_read after rtc_write: " + std::to_string(back));
    check(time_init() == 0, "time_init");
    const time_t now = ::time(nullptr);
    check(now >= t && now <= t + 3, "time_init set the system time from the clock: " + std::to_string(now));
    return failed ? 1 : 0;
}

double monotonic()
{
    timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double timed(const std::vector<const char*>& argv)
{
    const double start = monotonic();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(argv[0], const_cast<char* const*>(argv.data()));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? monotonic() - start : -1;
}

// copy_file of a recording against dd of the same file, alternating; both are timed until
// the bytes are on the medium.
int bench(const std::string& file, const std::vector<std::string>& directories, int rounds)
{
    for (const std::string& dir : directories) {
        const std::string target = dir + "/bench.ps";
        for (int round = 1; round <= rounds; ++round) {
            ::unlink(target.c_str());
            const double start = monotonic();
            // copy_file syncs the copy before its rename, as dd's conv=fsync does.
            const int copied = copy_file(file.c_str(), target.c_str());
            const double copy = monotonic() - start;
            ::unlink(target.c_str());
            const std::string of = "of=" + target, in = "if=" + file;
            const double dd = timed({"/bin/busybox", "dd", in.c_str(), of.c_str(), "bs=1M", "conv=fsync", nullptr});
            ::unlink(target.c_str());
            std::printf("%s round %d copy_file %.3f dd %.3f%s\n", dir.c_str(), round, copy, dd,
                        copied == 1 ? "" : " (copy_file failed)");
        }
    }
    return 0;
}

#if VM_STORAGE_EMULATED
// /proc/scsi as the recorder's kernel writes it, from what sysfs tells of each sd disk.
void proc_scsi_from_sysfs()
{
    std::vector<dvr::test::ScsiEntry> entries;
    std::string usb_hosts;
    DIR* block = ::opendir("/sys/block");
    for (dirent* e; block && (e = ::readdir(block));) {
        const std::string name = e->d_name;
        if (name.compare(0, 2, "sd") != 0)
            continue;
        const std::string device = "/sys/block/" + name + "/device";
        char link[256] = {};
        if (::readlink(device.c_str(), link, sizeof link - 1) < 0)
            continue;
        const std::string address = std::string(link).substr(std::string(link).rfind('/') + 1);
        dvr::test::ScsiEntry entry {};
        if (std::sscanf(address.c_str(), "%d:%d:%d:%d", &entry.host, &entry.channel, &entry.id, &entry.lun) != 4)
            continue;
        entry.device = name;
        entry.vendor = first_line(device + "/vendor");
        entry.model = first_line(device + "/model");
        entry.rev = first_line(device + "/rev");
        entry.type = first_line(device + "/type") == "0" ? "Direct-Access" : "Unknown";
        while (!entry.vendor.empty() && entry.vendor.back() == ' ')
            entry.vendor.pop_back();
        while (!entry.model.empty() && entry.model.back() == ' ')
            entry.model.pop_back();
        const std::string host = std::to_string(entry.host);
        if (first_line("/sys/class/scsi_host/host" + host + "/proc_name") == "usb-storage")
            dvr::test::kernel_file("/proc/scsi/usb-storage/" + host, dvr::test::usb_storage_host(entry.host));
        entries.push_back(entry);
    }
    if (block)
        ::closedir(block);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
    dvr::test::kernel_file("/proc/scsi/scsi", dvr::test::proc_scsi(entries));
}

int usb_mount(const std::string& directory, const std::string& device, const std::string& type)
{
    proc_scsi_from_sysfs();
    unmount(directory.c_str());
    check(usb_memory_mount(directory.c_str()) == 1 && holds(directory, device) &&
              mounted(directory).find(" " + type + " ") != std::string::npos,
          "usb_memory_mount of the first stick: " + mounted(directory));
    unmount(directory.c_str());
    return failed ? 1 : 0;
}

int usb_check(const std::string& directory)
{
    proc_scsi_from_sysfs();
    // The configuration image on the stick: a record's size of numbered bytes.
    std::string image(SYSTEM_GLOBAL_SIZE, '\0');
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<char>(i * 7 + 1);
    check(usb_memory_mount(directory.c_str()) == 1, "the stick mounted to be given its OEM files");
    ::mkdir((directory + "/oem_config").c_str(), 0755);
    write_text(directory + "/oem_config/preset.cfg", image);
    write_text(directory + "/oem_config/02_4D_52_0A_0B_0C.mac", "");
    unmount(directory.c_str());

    static system_global record;
    char name[USB_OEM_NAME_SIZE] = {};
    const int result = usb_memory_mount_check(directory.c_str(), name, &record);
#if DVR_BOARD_NEWER
    // A new hardware address comes first: the ".mac" name sorts before the ".cfg" one.
    const unsigned char address[] = {0x02, 0x4D, 0x52, 0x0A, 0x0B, 0x0C};
    check(result == USB_OEM_NEW_ADDRESS && std::memcmp(name, address, sizeof address) == 0,
          "the OEM check takes the \".mac\" file: " + std::to_string(result));
    // The new address is set from the stick: it stays mounted.
    check(holds(directory, "/dev/sdb1"), "the stick stays mounted after a new address");
    ::unlink((directory + "/oem_config/02_4D_52_0A_0B_0C.mac").c_str());
    unmount(directory.c_str());
    std::memset(name, 0, sizeof name);
    const int config = usb_memory_mount_check(directory.c_str(), name, &record);
#else
    const int config = result;
#endif
    check(config == USB_OEM_CONFIG && std::string(name) == "preset.cfg" &&
              std::memcmp(record.bytes, image.data(), image.size()) == 0,
          "the OEM check reads \"preset.cfg\" into the record: " + std::to_string(config));
    check(mounted(directory).empty(), "the stick is unmounted after the check");
    return failed ? 1 : 0;
}
#endif

int usage()
{
    std::fputs("usage: vm_storage disk DEVICE RESULTS | stick DEVICE RESULTS | backup-slot PARTITION | "
               "fdisk DEVICE | fallback DEVICE TYPE | rtc | "
               "bench ROUNDS FILE DIR... | usb-mount DIR DEVICE TYPE | usb-check DIR\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "disk")
        return disk(args[1], args[2]);
    if (args.size() == 3 && args[0] == "stick")
        return stick(args[1], args[2]);
    if (args.size() == 2 && args[0] == "fdisk")
        return fdisk_steps(args[1]);
    if (args.size() == 3 && args[0] == "fallback")
        return fallback(args[1], args[2]);
    if (args.size() == 2 && args[0] == "backup-slot")
        return backup_slot(args[1]);
    if (args.size() == 1 && args[0] == "rtc")
        return rtc_steps();
    if (args.size() >= 4 && args[0] == "bench")
        return bench(args[2], std::vector<std::string>(args.begin() + 3, args.end()), std::atoi(args[1].c_str()));
#if VM_STORAGE_EMULATED
    if (args.size() == 4 && args[0] == "usb-mount")
        return usb_mount(args[1], args[2], args[3]);
    if (args.size() == 2 && args[0] == "usb-check")
        return usb_check(args[1]);
#endif
    return usage();
}
