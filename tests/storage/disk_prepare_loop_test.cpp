// Mounting, partitioning and formatting real disks: file systems made by the real tools on
// loop devices under the recorder's names, mount options as /proc/mounts shows them, tables
// written over mounted disks, mkfs.ext3, mkfs.xfs and mkswap for real. These tests take loop
// devices: ctest runs them under the resource lock "loop_devices".
#include "storage/disk.h"

#include "tests/storage/recorder_records.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace dvr {
namespace {

constexpr std::uint64_t mib = 1 << 20;


// What /proc/mounts says of the last mount on dir: type and options; nothing when none.
struct Mounted {
    std::string type;
    std::string options;
};
std::optional<Mounted> mounted_on(const std::string& dir)
{
    std::istringstream table(world::read_file("/proc/mounts"));
    std::string line;
    std::optional<Mounted> found;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string source, target, type, options;
        words >> source >> target >> type >> options;
        if (target == dir)
            found = Mounted{type, options};
    }
    return found;
}

bool has_options(const std::string& options, const std::vector<std::string>& wanted)
{
    const std::string list = "," + options + ",";
    for (const std::string& w : wanted)
        if (list.find("," + w + ",") == std::string::npos)
            return false;
    return true;
}

void unmount_all(const std::string& dir)
{
    while (::umount(dir.c_str()) == 0) {
    }
}

// A disk of partitions, each of `bytes`, one after another from 1 MiB, typed in its MBR and
// each attached as a loop of its own under `name` + number, made by its mkfs (an empty argv:
// none). The disk itself is attached too.
struct Partition {
    std::uint8_t type;
    std::vector<std::string> mkfs;
    std::uint64_t bytes = 16 * mib;
    bool read_only = false;
};

class Disk {
public:
    Disk(const std::string& name, const std::vector<Partition>& partitions, std::uint64_t extra = 0)
    {
        const std::string image = "/tmp/" + name.substr(5) + ".img";
        std::uint64_t end = mib;
        std::vector<test::MbrEntry> entries;
        for (const Partition& p : partitions) {
            entries.push_back({.type = p.type, .end_head = 254, .end_sector = 63, .start = static_cast<std::uint32_t>(end / 512),
                               .sectors = static_cast<std::uint32_t>(p.bytes / 512)});
            end += p.bytes;
        }
        test::sparse_image(image, end + extra);
        test::write_mbr(image, entries);
        loops_.push_back(world::attach_loop(image, name));
        std::uint64_t at = mib;
        for (std::size_t i = 0; i < partitions.size(); ++i) {
            const std::string node = name + std::to_string(i + 1);
            if (!partitions[i].mkfs.empty()) {
                world::LoopDisk writable = world::attach_loop(image, node, {.offset = at, .size = partitions[i].bytes});
                std::vector<std::string> argv = partitions[i].mkfs;
                argv.push_back(node);
                test::run_tool(argv);
            }
            loops_.push_back(world::attach_loop(image, node,
                                                {.offset = at, .size = partitions[i].bytes, .read_only = partitions[i].read_only}));
            at += partitions[i].bytes;
        }
    }

private:
    std::vector<world::LoopDisk> loops_;
};

const std::vector<std::string> ext2 = {"mkfs.ext2", "-q", "-F"};
const std::vector<std::string> ext3 = {"mkfs.ext3", "-q", "-F"};
const std::vector<std::string> xfs = {"mkfs.xfs", "-q", "-f"};
constexpr std::uint64_t xfs_bytes = 300 * mib;

TEST(PartitionMounts, ResultBitAndOptionsOfEachMount)
{
    using Mount = std::function<int()>;
    struct Case {
        const char* what;
        const char* disk;
        std::vector<Partition> partitions;
        std::function<void()> before;   // in place when the mount is asked
        Mount mount;
        const char* dir;
        int result;
        std::uint32_t mask;             // from 0x266
        const char* type;               // nullptr: nothing of the disk mounted there
        std::vector<std::string> options;
        const char* out;
    };
    const std::string listed_huge = test::proc_partitions({{8, 16, 2098176ull * 1024, "sdb"}});
    const std::string listed_2048 = test::proc_partitions({{8, 16, 2097152ull * 1024, "sdb"}});
    const Case cases[] = {
        {"an IDE disk's ext3 partition", "/dev/hda", {{0x83, ext3}}, nullptr,
         [] { return disk_mount_partition("/dev/hda", 1, "/hdda"); }, "/hdda", 1, 0x266, "ext3",
         {"rw", "nosuid", "nodev", "noatime"}, " get sys id 83 \n"},
        {"an IDE disk's ext2 partition whatever its type id", "/dev/hda", {{0x0c, ext2}}, nullptr,
         [] { return disk_mount_partition("/dev/hda", 1, "/hddb"); }, "/hddb", 1, 0x266, "ext2",
         {"rw", "nosuid", "nodev", "noatime"}, " get sys id c \n"},
        {"an IDE partition without a file system", "/dev/hda", {{0x83, {}}}, nullptr,
         [] { return disk_mount_partition("/dev/hda", 1, "/hdda"); }, "/hdda", 0, 0x266, nullptr, {}, " get sys id 83 \n"},
        {"an IDE partition read-only", "/dev/hdb", {{0x83, ext2}}, nullptr,
         [] { return disk_mount_ide_partition_ro("/dev/hdb", 1, "/hdda"); }, "/hdda", 1, 0x266, "ext2",
         {"ro", "nosuid", "nodev", "noatime"}, ""},
        {"an IDE partition read-only needs type 0x83", "/dev/hdb", {{0x0c, ext2}}, nullptr,
         [] { return disk_mount_ide_partition_ro("/dev/hdb", 1, "/hdda"); }, "/hdda", 0, 0x266, nullptr, {}, ""},
        {"by size, entry 1 decides for _rw", "/dev/sdb", {{0x0c, ext3}, {0x83, ext3}}, nullptr,
         [] { return disk_mount_partition_rw("/dev/sdb", 2, "/hddb"); }, "/hddb", 0, 0x266, nullptr, {}, ""},
        {"by size, entry n decides for _marked", "/dev/sdb", {{0x0c, ext3}, {0x83, ext3}}, nullptr,
         [] { return disk_mount_partition_marked("/dev/sdb", 2, "/hddc"); }, "/hddc", 1, 0x266, "ext3",
         {"rw", "nosuid", "nodev", "noatime"}, ""},
        {"by size read-only", "/dev/sdb", {{0x83, ext2}}, nullptr,
         [] { return disk_mount_partition_ro("/dev/sdb", 1, "/usba"); }, "/usba", 1, 0x266, "ext2",
         {"ro", "nosuid", "nodev", "noatime"}, ""},
        {"xfs, marked on the fifth disk", "/dev/sdb", {{0x83, xfs, xfs_bytes}}, [] {},
         [] { return disk_mount_partition_marked("/dev/sdb", 1, "/hdde"); }, "/hdde", 1, 0x266, "xfs",
         {"rw", "nosuid", "nodev", "noatime"}, ""},
        {"a disk above 2048 GiB is xfs whatever its entry", "/dev/sdb", {{0x0c, xfs, xfs_bytes}},
         [&] { test::kernel_file("/proc/partitions", listed_huge); },
         [] { return disk_mount_partition_marked("/dev/sdb", 1, "/hddd"); }, "/hddd", 1, 0x266, "xfs",
         {"rw", "nosuid", "nodev", "noatime"}, "GTP TABLE\n"},
        {"a disk of 2048 GiB is probed", "/dev/sdb", {{0x0c, xfs, xfs_bytes}},
         [&] { test::kernel_file("/proc/partitions", listed_2048); },
         [] { return disk_mount_partition_marked("/dev/sdb", 1, "/hddd"); }, "/hddd", 0, 0x266, nullptr, {}, ""},
        {"already mounted there: remounted with the recorder's flags", "/dev/sdb", {{0x83, ext3}},
         [] { ASSERT_EQ(::mount("/dev/sdb1", "/hdda", "ext3", 0, nullptr), 0) << std::strerror(errno); },
         [] { return disk_mount_partition_marked("/dev/sdb", 1, "/hdda"); }, "/hdda", 1, 0x266, "ext3",
         {"rw", "nosuid", "nodev", "noatime"}, ""},
        // The partition cannot be mounted read-write; another disk's file system is on the
        // directory and is neither taken for it nor remounted.
        {"another file system on the directory", "/dev/sdb", {{0x83, ext3, 16 * mib, true}},
         [] { ASSERT_EQ(::mount("tmpfs", "/hddb", "tmpfs", 0, "size=1m"), 0); },
         [] { return disk_mount_partition_marked("/dev/sdb", 1, "/hddb"); }, "/hddb", 0, 0x262, "tmpfs", {"rw", "relatime"}, ""},
        {"another file system on the directory, IDE", "/dev/hda", {{0x83, ext3, 16 * mib, true}},
         [] { ASSERT_EQ(::mount("tmpfs", "/hdda", "tmpfs", 0, "size=1m"), 0); },
         [] { return disk_mount_partition("/dev/hda", 1, "/hdda"); }, "/hdda", 0, 0x264, "tmpfs", {"rw", "relatime"},
         " get sys id 83 \n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink((world::kernel_files_dir + std::string("/proc/partitions")).c_str());
        test::RecorderRecords config;
        config.set_mask(0x266);
        {
            Disk disk(c.disk, c.partitions);
            if (c.before)
                c.before();
            test::CaptureOutput output;
            EXPECT_EQ(c.mount(), c.result);
            EXPECT_EQ(output.out(), c.out);
            EXPECT_EQ(config.mask(), c.mask);
            const std::optional<Mounted> now = mounted_on(c.dir);
            if (c.type) {
                ASSERT_TRUE(now);
                EXPECT_EQ(now->type, c.type);
                EXPECT_TRUE(has_options(now->options, c.options)) << now->options;
            } else {
                EXPECT_FALSE(now) << now->type;
            }
            unmount_all(c.dir);
        }
    }
}

TEST(PartitionMounts, AnUnmountClearsTheBit)
{
    test::RecorderRecords config;
    Disk disk("/dev/sdb", {{0x83, ext3}});
    ASSERT_EQ(disk_mount_partition_marked("/dev/sdb", 1, "/hddb"), 1);
    EXPECT_EQ(config.mask(), 0x4u);
    test::CaptureOutput output;
    EXPECT_EQ(disk_umount("/hddb"), 1);
    EXPECT_EQ(output.out(), "umount /hddb\n");
    EXPECT_EQ(config.mask(), 0u);
    EXPECT_FALSE(mounted_on("/hddb"));
}

// A stick: a whole-disk file system, or one partition of `type` holding it.
struct Stick {
    const char* what;
    std::vector<std::string> mkfs;
    bool table;
    std::uint8_t type = 0x0c;
};

std::vector<world::LoopDisk> stick(const Stick& s)
{
    std::vector<world::LoopDisk> loops;
    test::sparse_image("/tmp/stick.img", 65 * mib);
    if (s.table) {
        test::write_mbr("/tmp/stick.img", {{.type = s.type, .end_head = 254, .end_sector = 63, .start = 2048,
                                            .sectors = static_cast<std::uint32_t>(64 * mib / 512)}});
        loops.push_back(world::attach_loop("/tmp/stick.img", "/dev/sdc"));
        loops.push_back(world::attach_loop("/tmp/stick.img", "/dev/sdc1", {.offset = mib}));
        std::vector<std::string> argv = s.mkfs;
        argv.push_back("/dev/sdc1");
        test::run_tool(argv);
    } else {
        loops.push_back(world::attach_loop("/tmp/stick.img", "/dev/sdc"));
        std::vector<std::string> argv = s.mkfs;
        argv.push_back("/dev/sdc");
        test::run_tool(argv);
    }
    return loops;
}

const std::vector<std::string> fat32 = {"mkdosfs", "-F", "32"};

TEST(UsbMounts, FatIsRefusedHereAndExt3Taken)
{
    struct Case {
        Stick stick;
        const char* device;
        bool mounts;
    };
    const Case cases[] = {
        {{"a FAT stick without a table", fat32, false}, "/dev/sdc", false},
        {{"an ext3 stick without a table", ext3, false}, "/dev/sdc", true},
        {{"an ext3 partition", ext3, true, 0x83}, "/dev/sdc1", true},
        {{"a FAT partition", fat32, true}, "/dev/sdc1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stick.what);
        std::vector<world::LoopDisk> loops = stick(c.stick);
        // Whatever was on the directory is unmounted first.
        world::mount_tmpfs("/mnt/ext");
        {
            test::CaptureOutput output;
            const std::int64_t free = usb_mount_ext(c.device);
            EXPECT_EQ(output.out(), std::string("mount: ") + c.device + " /mnt/ext vfat\n");
            const std::optional<Mounted> now = mounted_on("/mnt/ext");
            if (c.mounts) {
                ASSERT_TRUE(now);
                EXPECT_EQ(now->type, "ext3");
                EXPECT_TRUE(has_options(now->options, {"rw", "nosuid", "nodev", "noatime"})) << now->options;
                struct statvfs st {};
                ASSERT_EQ(::statvfs("/mnt/ext", &st), 0);
                EXPECT_EQ(free, static_cast<std::int64_t>(st.f_bfree * st.f_frsize / 1024));
                EXPECT_GT(free, 50 * 1024);
            } else {
                EXPECT_EQ(free, -1);
                EXPECT_FALSE(now);
            }
            unmount_all("/mnt/ext");
        }
        world::mount_tmpfs("/usbb");
        EXPECT_EQ(usb_mount_dir(c.device, "/usbb"), c.mounts ? 1 : -1);
        const std::optional<Mounted> now = mounted_on("/usbb");
        EXPECT_EQ(now ? now->type : "", c.mounts ? "ext3" : "");
        unmount_all("/usbb");
    }
}

TEST(UsbMounts, AFatDiskMountsOnlyWhenItsFileSystemIsThere)
{
    struct Case {
        Stick stick;
        const char* out;
    };
    const Case cases[] = {
        // A FAT boot sector carries the signature too: its "first partition" is looked for.
        {{"a FAT stick without a table", fat32, false}, "mbr check = 55 aa\nbackup_mount_usb_hdd: no valid partition\n"},
        // Found, but this kernel has no vfat: not mounted, so not 1.
        {{"a FAT partition", fat32, true}, "mbr check = 55 aa\n"},
        {{"an ext3 partition", ext3, true, 0x83}, "mbr check = 55 aa\nbackup_mount_usb_hdd: no valid partition\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stick.what);
        std::vector<world::LoopDisk> loops = stick(c.stick);
        world::mount_tmpfs("/usbc");
        test::CaptureOutput output;
        EXPECT_EQ(disk_mount_usb_vfat("/dev/sdc", "/usbc"), 0);
        EXPECT_EQ(output.out(), c.out);
        unmount_all("/usbc");
    }
}

// ---- Partition tables on disks in use ------------------------------------------------------------

TEST(MbrOnLoop, TheWritersUnmountTheDiskFirst)
{
    test::RecorderRecords config;
    config.set_mask(0x6);
    // Large enough for the layouts; the writers touch the first sector only.
    test::kernel_file("/proc/partitions", test::proc_partitions({{8, 16, 1024 * 1024, "sdb"}}));
    struct Case {
        const char* what;
        std::function<int()> writer;
        const char* out;
        bool unmounted;
    };
    const Case cases[] = {
        {"the USB writer", [] { return h_disk_make_usb_partition("/dev/sdb"); }, "umount /hddb\numount /hdda\n", true},
        {"the DOS writer", [] { return h_disk_make_DOS_partition("/dev/sdb", 1); }, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk("/dev/sdb", {{0x83, ext2}, {0x83, ext2}});
        ASSERT_EQ(::mount("/dev/sdb1", "/hdda", "ext2", 0, nullptr), 0);
        ASSERT_EQ(::mount("/dev/sdb2", "/hddb", "ext2", 0, nullptr), 0);
        // Another disk whose name starts alike stays.
        ASSERT_EQ(::mount("/dev/sdbx1", "/usba", "tmpfs", 0, "size=1m"), 0);
        test::CaptureOutput output;
        EXPECT_EQ(c.writer(), 0);
        EXPECT_EQ(output.out(), c.out);
        // A loop reads no partition table: the kernel refuses the re-read.
        EXPECT_EQ(output.err(), "BLKRRPART fail: Invalid argument\n");
        EXPECT_EQ(!mounted_on("/hdda"), c.unmounted);
        EXPECT_EQ(!mounted_on("/hddb"), c.unmounted);
        EXPECT_EQ(config.mask(), c.unmounted ? 0u : 0x6u);
        EXPECT_TRUE(mounted_on("/usba"));
        unmount_all("/hdda");
        unmount_all("/hddb");
        unmount_all("/usba");
        config.set_mask(0x6);
    }
}

// ---- Three FAT32 partitions by fdisk ----------------------------------------------------------------

// The partitions of /dev/sdb as sfdisk, which is none of ours, reads them: "start+size type"
// each, in order.
std::vector<std::string> sfdisk_partitions()
{
    std::vector<std::string> found;
    std::istringstream dump(test::run_tool({"sfdisk", "--dump", "/dev/sdb"}));
    std::string line;
    while (std::getline(dump, line)) {
        unsigned long long start = 0, size = 0;
        char type[8] = {};
        if (std::sscanf(line.c_str(), "%*s : start= %llu, size= %llu, type=%7[0-9a-f]", &start, &size, type) == 3)
            found.push_back(std::to_string(start) + "+" + std::to_string(size) + " " + type);
    }
    return found;
}

// A disk of 121,601 cylinders: the cylinders that partitions 1 and 2 end at (121,471 and
// 121,536) reach fdisk as sectors, with the options that make it count in sectors of that
// geometry, after a new empty table.
TEST(FdiskOnLoop, TheAnswersAreSectorsOfTheCylinders)
{
    test::sparse_image("/tmp/big.img", 121601ull * 255 * 63 * 512);
    world::LoopDisk disk = world::attach_loop("/tmp/big.img", "/dev/sdb");
    struct Case {
        const char* version;
        std::vector<std::string> argv;
    };
    const Case cases[] = {
        {"", {"/usr/sbin/fdisk", "-u", "-H", "255", "-S", "63", "/dev/sdb"}},
        {"fdisk from util-linux 2.38.1\n",
         {"/usr/sbin/fdisk", "--compatibility=dos", "--units=sectors", "-H", "255", "-S", "63", "/dev/sdb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        world::install_stub("/usr/sbin/fdisk", {c.version});
        world::clear_stub_calls();
        test::CaptureOutput output;
        // The stub writes no table: that is no success.
        EXPECT_EQ(disk_fdisk_three_fat32("/dev/sdb"), 0);
        EXPECT_EQ(output.err(), "fdisk /dev/sdb: no partition table after fdisk; asked for 1: 63+1951431552 type 0c, "
                                "2: 1951431615+1044225 type 0c, 3: 1952475840+1044225 type 0c, 4: empty\n");
        const std::vector<world::StubCall> calls = world::stub_calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/usr/sbin/fdisk", "--version"}));
        EXPECT_EQ(calls[1].argv, c.argv);
        EXPECT_EQ(calls[1].input, "o\n"
                                  "n\np\n1\n63\n1951431614\n"
                                  "n\np\n2\n1951431615\n1952475839\n"
                                  "n\np\n3\n1952475840\n1953520064\n"
                                  "t\n1\nc\nt\n2\nc\nt\n3\nc\nw\n");
    }
    EXPECT_EQ(disk_fdisk_three_fat32("/dev/sdz"), 0);
}

// The real fdisk programs, util-linux's and busybox's, each on a new disk and over the other's
// table, give the layout by cylinders of 255 heads and 63 sectors; sfdisk finds it sound.
// (busybox's fdisk waits a second before it asks the kernel to read the table: two runs.)
TEST(FdiskOnLoop, BothFdisksLayTheThreePartitions)
{
    struct Size {
        const char* what;
        std::uint64_t bytes;
        bool busybox_first;
        std::vector<std::string> partitions;
    };
    const Size sizes[] = {
        {"2 GiB", 2ull << 30, true, {"63+2104452 c", "2104515+1044225 c", "3148740+1044225 c"}},
        {"300 GiB", 300ull << 30, false, {"63+627049017 c", "627049080+1044225 c", "628093305+1044225 c"}},
    };
    // busybox's takes the place of util-linux's, which the world has in /usr/sbin, earlier in
    // PATH.
    const char* busybox_fdisk = "/usr/local/sbin/fdisk";
    for (const Size& size : sizes) {
        test::sparse_image("/tmp/disk.img", size.bytes);
        world::LoopDisk disk = world::attach_loop("/tmp/disk.img", "/dev/sdb");
        for (const bool busybox : {size.busybox_first, !size.busybox_first}) {
            SCOPED_TRACE(std::string(size.what) + (busybox ? ", busybox fdisk" : ", util-linux fdisk") +
                         (busybox == size.busybox_first ? " on a new disk" : " over the other's table"));
            ::unlink(busybox_fdisk);
            if (busybox) {
                ASSERT_EQ(::symlink("/usr/bin/busybox", busybox_fdisk), 0) << std::strerror(errno);
            }
            EXPECT_EQ(disk_fdisk_three_fat32("/dev/sdb"), 1);
            EXPECT_EQ(sfdisk_partitions(), size.partitions);
            EXPECT_NE(test::run_tool({"sfdisk", "--verify", "/dev/sdb"}).find("No errors detected"), std::string::npos);
        }
    }
    ::unlink(busybox_fdisk);
}

// ---- fdisk over the table a disk already holds ------------------------------------------------------

// The partition entries of /dev/sdb's table, byte by byte in hex: their CHS bytes too.
std::string table_entries()
{
    const std::string entries = test::read_at("/dev/sdb", 446, 64);
    std::string hex;
    char byte[4];
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::snprintf(byte, sizeof byte, i % 16 == 15 ? "%02x " : "%02x", static_cast<unsigned char>(entries[i]));
        hex += byte;
    }
    return hex;
}

void sfdisk(const std::string& script)
{
    test::run_tool({"sfdisk", "-q", "--no-reread", "--no-tell-kernel", "/dev/sdb"}, script);
}

// A disk's table as one tool or another left it, /dev/sdb being `sectors` long.
struct OldTable {
    const char* what;
    std::function<void(std::uint32_t sectors)> make;
};
const OldTable old_tables[] = {
    {"a blank disk", [](std::uint32_t) {}},
    {"sfdisk's partition from sector 2048", [](std::uint32_t) { sfdisk("start=2048, type=c\n"); }},
    // parted ends its partitions in a geometry of 4 heads of 32 sectors.
    {"a partition that ends at head 3, sector 32, as parted's do",
     [](std::uint32_t sectors) {
         test::write_mbr("/dev/sdb", {{.type = 0x0c, .end_head = 3, .end_sector = 32, .start = 2048, .sectors = sectors - 2048}});
     }},
    {"this library's USB pair", [](std::uint32_t) { h_disk_make_usb_partition("/dev/sdb"); }},
    {"this library's recording disk", [](std::uint32_t) { h_disk_make_master_partition("/dev/sdb", 0, 0, 0); }},
    {"four primary partitions", [](std::uint32_t) { sfdisk(",256M,83\n,256M,83\n,256M,83\n,,83\n"); }},
};

// /dev/sdb as the recorder's kernel lists a stick, with the partitions its table holds.
void list_stick(std::uint64_t bytes)
{
    test::kernel_file("/proc/scsi/scsi", test::proc_scsi({{.host = 1, .device = "sdb", .vendor = "SanDisk", .model = "Cruzer Blade"}}));
    std::vector<test::PartitionLine> listed = {{8, 16, bytes / 1024, "sdb"}};
    for (std::size_t p = 0; p < sfdisk_partitions().size(); ++p)
        listed.push_back({8, static_cast<int>(17 + p), 1024, "sdb" + std::to_string(p + 1)});
    test::kernel_file("/proc/partitions", test::proc_partitions(listed));
}

// Either fdisk in PATH: busybox's by a link in /usr/local/sbin, before util-linux's.
void use_busybox_fdisk(bool busybox)
{
    ::unlink("/usr/local/sbin/fdisk");
    if (busybox) {
        ASSERT_EQ(::symlink("/usr/bin/busybox", "/usr/local/sbin/fdisk"), 0) << std::strerror(errno);
    }
}

struct FdiskLayout {
    const char* what;
    int (*make)(const char*);
};
const FdiskLayout fdisk_layouts[] = {
    {"three FAT32 partitions", disk_fdisk_three_fat32},
    {"one FAT32 partition", disk_fdisk_mkdos},
};

// Whatever table a stick held, each fdisk leaves the table it makes on a blank disk, entry
// for entry, CHS bytes too: neither the old partitions' ends nor their count change what
// fdisk is asked or how it reads the answers.
TEST(FdiskOnLoop, OverAnOldTableTheLayoutIsTheBlankDisks)
{
    struct Size {
        const char* what;
        std::uint64_t bytes;
        std::vector<std::string> layouts[2];   // as sfdisk reads them, by fdisk_layouts
    };
    const Size sizes[] = {
        {"2 GiB", 2ull << 30, {{"63+2104452 c", "2104515+1044225 c", "3148740+1044225 c"}, {"63+4194241 c"}}},
        {"32 GiB", 32ull << 30, {{"63+65014992 c", "65015055+1044225 c", "66059280+1044225 c"}, {"63+67108801 c"}}},
    };
    for (const Size& size : sizes) {
        test::sparse_image("/tmp/disk.img", size.bytes);
        world::LoopDisk disk = world::attach_loop("/tmp/disk.img", "/dev/sdb");
        const auto sectors = static_cast<std::uint32_t>(size.bytes / 512);
        for (const bool busybox : {false, true}) {
            use_busybox_fdisk(busybox);
            for (std::size_t l = 0; l < std::size(fdisk_layouts); ++l) {
                std::string blank_entries;
                for (const OldTable& old : old_tables) {
                    SCOPED_TRACE(std::string(size.what) + ", " + (busybox ? "busybox" : "util-linux") + " fdisk, " +
                                 fdisk_layouts[l].what + " over " + old.what);
                    test::write_at("/dev/sdb", 0, std::string(512, '\0'));
                    test::kernel_file("/proc/partitions", test::proc_partitions({{8, 16, size.bytes / 1024, "sdb"}}));
                    test::CaptureOutput output;
                    old.make(sectors);
                    if (&old != &old_tables[0]) {
                        ASSERT_FALSE(sfdisk_partitions().empty());
                        list_stick(size.bytes);
                    }
                    const int result = fdisk_layouts[l].make("/dev/sdb");
                    const std::string err = output.err();
                    EXPECT_EQ(result, 1) << err;
                    EXPECT_EQ(sfdisk_partitions(), size.layouts[l]);
                    EXPECT_NE(test::run_tool({"sfdisk", "--verify", "/dev/sdb"}).find("No errors detected"), std::string::npos);
                    if (blank_entries.empty())
                        blank_entries = table_entries();
                    else
                        EXPECT_EQ(table_entries(), blank_entries);
                }
            }
        }
        use_busybox_fdisk(false);
    }
}

// A disk too small for a layout keeps its table as it was, byte for byte, whichever table
// that is and whichever fdisk would have run.
TEST(FdiskOnLoop, ADiskTooSmallForTheLayoutKeepsItsTable)
{
    struct Case {
        const char* what;
        std::uint64_t bytes;
        int (*make)(const char*);
    };
    const Case cases[] = {
        // The three need more than one GiB of whole cylinders.
        {"three FAT32 partitions on 1 GiB", 1ull << 30, disk_fdisk_three_fat32},
        // One partition needs a whole cylinder after the first track.
        {"one FAT32 partition on 4 MiB", 4 * mib, disk_fdisk_mkdos},
    };
    for (const Case& c : cases) {
        test::sparse_image("/tmp/disk.img", c.bytes);
        world::LoopDisk disk = world::attach_loop("/tmp/disk.img", "/dev/sdb");
        for (const bool busybox : {false, true}) {
            use_busybox_fdisk(busybox);
            for (const char* script : {"start=2048, type=c\n", "start=2048, size=2048, type=83\nstart=4096, size=2048, type=83\n"
                                                                 "start=6144, size=1024, type=83\nstart=7168, type=83\n"}) {
                SCOPED_TRACE(std::string(c.what) + ", " + (busybox ? "busybox" : "util-linux") + " fdisk, over " + script);
                test::write_at("/dev/sdb", 0, std::string(512, '\0'));
                sfdisk(script);
                list_stick(c.bytes);
                const std::string before = test::read_at("/dev/sdb", 0, 512);
                test::CaptureOutput output;
                EXPECT_EQ(c.make("/dev/sdb"), 0);
                EXPECT_EQ(output.err(), "/dev/sdb: the disk's size does not fit the partition layout\n");
                EXPECT_TRUE(test::read_at("/dev/sdb", 0, 512) == before) << table_entries();
            }
        }
        use_busybox_fdisk(false);
    }
}

// ---- Formats and swap for real -----------------------------------------------------------------------

TEST(FormatsOnLoop, Ext3XfsAndSwapAreMadeByTheRealTools)
{
    world::install_stub("/usr/sbin/swapon");
    Disk disk("/dev/sdb", {{0x83, {}, 64 * mib}, {0x82, {}, 16 * mib}, {0x83, {}, xfs_bytes}, {0x83, {}, xfs_bytes}});

    disk_format_ext3("/dev/sdb", 1);
    EXPECT_EQ(disk_probe_fs_type("/dev/sdb1"), 2);
    EXPECT_NE(world::read_file("/tmp/mkfs_log"), "");
    ASSERT_EQ(::mount("/dev/sdb1", "/hdda", "ext3", 0, nullptr), 0) << std::strerror(errno);
    unmount_all("/hdda");

    test::CaptureOutput output;
    const int pid = disk_format_xfs("/dev/sdb", 4, 1);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(output.out(), "Backup partition format start\nBackup partition format end\n"
                            "/dev/sdb4 format start\n/dev/sdb4 format end\n");
    EXPECT_EQ(disk_probe_fs_type("/dev/sdb3"), 3);
    EXPECT_EQ(disk_probe_fs_type("/dev/sdb4"), 3);

    // Too small for xfs: the child says so.
    const int failed = disk_format_xfs("/dev/sdb", 2, 0);
    ASSERT_GT(failed, 0);
    ASSERT_EQ(::waitpid(failed, &status, 0), failed);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 255) << status;

    world::clear_stub_calls();
    EXPECT_EQ(disk_mkswap("/dev/sdb", 2, 1), 1);
    EXPECT_EQ(test::read_at("/tmp/sdb.img", 65 * mib + 4086, 10), "SWAPSPACE2");
    const std::vector<world::StubCall> calls = world::stub_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/sbin/swapon", "/dev/sdb2"}));
}

}  // namespace
}  // namespace dvr
