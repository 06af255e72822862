// USB sticks on loop devices: the first stick mounted (its size limit, partition 1 or the
// whole device), the OEM check around a real mount, the recorder's FAT32 layout made by the
// real mkdosfs, the PC player copied onto a mounted stick, and the file-time stamp on ext3.
// This kernel has no vfat: sticks that must mount are ext3 (the mount's second choice).
// These tests take loop devices: ctest runs them under the resource lock "loop_devices".
#include "storage/backup.h"
#include "storage/disk.h"
#include "storage/usb.h"

#include "tests/storage/recorder_records.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dvr {
namespace {

constexpr std::uint64_t mib = 1 << 20;

// The kernel's word on /dev/sdb: a USB disk of `mbytes` MB.
void usb_stick_listed(std::uint64_t mbytes)
{
    test::kernel_file("/proc/scsi/scsi",
                      test::proc_scsi({{.host = 1, .device = "sdb", .vendor = "Generic", .model = "Flash Disk"}}));
    test::kernel_file("/proc/scsi/usb-storage/1", test::usb_storage_host(1));
    test::kernel_file("/proc/partitions", test::proc_partitions({{8, 16, mbytes * 1024, "sdb"}}));
}

bool holds(const char* dir, const std::string& device)
{
    struct stat node {}, d {};
    return ::stat(device.c_str(), &node) == 0 && ::stat(dir, &d) == 0 && d.st_dev == node.st_rdev;
}

void unmount_all(const char* dir)
{
    while (::umount(dir) == 0) {
    }
}

// A stick: an ext3 file system on partition 1 at 1 MiB (or on the whole device), each
// attached under its name.
struct Stick {
    std::vector<world::LoopDisk> loops;
    explicit Stick(bool partitioned, bool file_system = true)
    {
        test::sparse_image("/tmp/stick.img", 40 * mib);
        const world::LoopOptions part {.offset = partitioned ? mib : 0, .size = partitioned ? 32 * mib : 0};
        if (file_system) {
            world::LoopDisk writable = world::attach_loop("/tmp/stick.img", partitioned ? "/dev/sdb1" : "/dev/sdb", part);
            test::run_tool({"mkfs.ext3", "-q", "-F", partitioned ? "/dev/sdb1" : "/dev/sdb"});
        }
        loops.push_back(world::attach_loop("/tmp/stick.img", "/dev/sdb"));
        if (partitioned)
            loops.push_back(world::attach_loop("/tmp/stick.img", "/dev/sdb1", part));
    }
};

TEST(UsbMemoryMount, SizeLimitAndTheWholeDeviceAfterPartitionOne)
{
    struct Case {
        const char* what;
        std::uint64_t listed_mbytes;
        bool partitioned;
        bool file_system;
        int result;
        const char* holds;   // the device then mounted on /usba
        std::string out;
    };
    const Case cases[] = {
        {"a 32 GB stick", 30000, true, true, 1, "/dev/sdb1", "check size = M=30000, G=29\n"},
        {"the largest taken", 33791, true, true, 1, "/dev/sdb1", "check size = M=33791, G=32\n"},
        {"no partition table", 4000, false, true, 1, "/dev/sdb", ""},
        {"a 33 GB stick", 33792, true, true, 0, nullptr, "check size = M=33792, G=33\n"},
        {"a 64 GB stick", 61000, true, true, 0, nullptr, "size over\n"},
        {"nothing to mount", 4000, true, false, 0, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        usb_stick_listed(c.listed_mbytes);
        const Stick stick(c.partitioned, c.file_system);
        std::filesystem::remove_all("/mnt/usb");
        test::CaptureOutput output;
        EXPECT_EQ(usb_memory_mount("/mnt/usb"), c.result);
        const std::string out = output.out();
        EXPECT_NE(out.find(c.out), std::string::npos) << out;
        // A refused stick is refused before its directory is made.
        const bool refused = c.listed_mbytes >= 33 * 1024;
        EXPECT_EQ(out.find("mount dir create /mnt/usb\n") != std::string::npos, !refused) << out;
        EXPECT_EQ(out.find("size over\n") != std::string::npos, refused) << out;
        if (c.holds)
            EXPECT_TRUE(holds("/mnt/usb", c.holds));
        else
            EXPECT_EQ(disk_is_mount_point("/mnt/usb"), 0);
        unmount_all("/mnt/usb");
    }
    test::kernel_file("/proc/scsi/scsi", test::proc_scsi({}));
    EXPECT_EQ(usb_memory_mount("/mnt/usb"), 0);
}

TEST(UsbMemoryMount, TheCheckUnmountsUnlessARepairIsAsked)
{
    test::RecorderRecords records;
    std::strcpy(reinterpret_cast<char*>(records.info.bytes + MACHINE_INFO_OFF_hw_oem), "UXA");
    usb_stick_listed(4000);
    const Stick stick(true);
    ASSERT_EQ(::mount("/dev/sdb1", "/mnt", "ext3", 0, nullptr), 0);
    world::make_dirs("/mnt/oem_config");
    world::write_file("/mnt/oem_config/a.cfg", std::string(SYSTEM_GLOBAL_SIZE, 'a'));
    ASSERT_EQ(::umount("/mnt"), 0);

    auto record = std::make_unique<system_global>();
    char name[USB_OEM_NAME_SIZE] = {};
    EXPECT_EQ(usb_memory_mount_check("/usba", name, record.get()), 1);
    EXPECT_STREQ(name, "a.cfg");
    EXPECT_EQ(record->bytes[0], 'a');
    EXPECT_EQ(disk_is_mount_point("/usba"), 0);

    ASSERT_EQ(::mount("/dev/sdb1", "/mnt", "ext3", 0, nullptr), 0);
    world::write_file("/mnt/oem_config/xfs_repair", "");
    ASSERT_EQ(::umount("/mnt"), 0);
    EXPECT_EQ(usb_memory_mount_check("/usba", name, record.get()), DVR_BOARD_NEWER ? 3 : 1);
    EXPECT_EQ(holds("/usba", "/dev/sdb1"), DVR_BOARD_NEWER);
    unmount_all("/usba");

    test::kernel_file("/proc/scsi/scsi", test::proc_scsi({}));
    EXPECT_EQ(usb_memory_mount_check("/usba", name, record.get()), 0);
}

// ---- The recorder's layout ---------------------------------------------------------------------

// A stick as the layout cuts it: partition 1 from sector 2048 up to 512 MiB before the end,
// partition 2 of 1,048,568 sectors at the end. 640 MiB unless told.
struct FormattedStick {
    std::uint64_t first_count, second_start;
    static constexpr std::uint64_t first_start = 2048, second_count = 1048568;
    std::vector<world::LoopDisk> loops;
    explicit FormattedStick(bool ext3_first = false, std::uint64_t bytes = 640 * mib)
    {
        const std::uint64_t sectors = bytes / 512;
        first_count = (sectors - 0x100000 - first_start) & ~std::uint64_t{7};
        second_start = (sectors - 0xFFFFF) & ~std::uint64_t{7};
        test::kernel_file("/proc/partitions", test::proc_partitions({{8, 16, sectors / 2, "sdb"}}));
        test::sparse_image("/tmp/fat.img", bytes);
        world::make_dirs("/mnt/ext");
        loops.push_back(world::attach_loop("/tmp/fat.img", "/dev/sdb"));
        loops.push_back(world::attach_loop("/tmp/fat.img", "/dev/sdb1", {.offset = first_start * 512, .size = first_count * 512}));
        loops.push_back(world::attach_loop("/tmp/fat.img", "/dev/sdb2", {.offset = second_start * 512, .size = second_count * 512}));
        if (ext3_first)
            test::run_tool({"mkfs.ext3", "-q", "-F", "/dev/sdb1"});
    }
};

std::uint32_t u32_at(const std::string& s, std::size_t at)
{
    return rec_get_u32(reinterpret_cast<const unsigned char*>(s.data() + at));
}

// Each partition gets the largest cluster, up to 32 KiB, that leaves it FAT32's 65,525
// clusters: fsck.vfat finds both volumes sound FAT32 without a warning.
TEST(UsbAutoFormat, TwoFat32PartitionsAndNoMarkerOffTheStick)
{
    struct Case {
        const char* what;
        std::uint64_t bytes;
        int first_cluster, second_cluster;   // sectors a cluster
    };
    const Case cases[] = {
        {"a 2 GiB stick", 2ull << 30, 32, 8},
        {"a 32 GiB stick", 32ull << 30, 64, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FormattedStick stick(false, c.bytes);
        test::CaptureOutput output;
        usb_memory_auto_format("/dev/sdb");
        const std::string out = output.out();
        const int clusters[] = {c.first_cluster, c.second_cluster};
        for (int n : {1, 2}) {
            const std::string line = "auto format : mkdosfs -F 32 -s " + std::to_string(clusters[n - 1]) + " -S 512 /dev/sdb" +
                                     std::to_string(n) + "\n";
            EXPECT_NE(out.find(line), std::string::npos) << out;
        }

        const std::string image = test::read_at("/dev/sdb", 0, 512);
        EXPECT_EQ(static_cast<unsigned char>(image[446 + 4]), 0x0C);
        EXPECT_EQ(u32_at(image, 446 + 8), stick.first_start);
        EXPECT_EQ(u32_at(image, 446 + 12), stick.first_count);
        EXPECT_EQ(static_cast<unsigned char>(image[462 + 4]), 0x0C);
        EXPECT_EQ(u32_at(image, 462 + 8), stick.second_start);
        EXPECT_EQ(u32_at(image, 462 + 12), stick.second_count);
        for (const char* partition : {"/dev/sdb1", "/dev/sdb2"}) {
            SCOPED_TRACE(partition);
            const std::string boot = test::read_at(partition, 0, 512);
            EXPECT_EQ(boot[11] | boot[12] << 8, 512);      // bytes a sector
            EXPECT_EQ(static_cast<unsigned char>(boot[13]), clusters[partition[8] - '1']);
            EXPECT_EQ(boot.substr(82, 8), "FAT32   ");
            const std::string checked = test::run_tool({"fsck.vfat", "-n", partition});
            EXPECT_EQ(checked.find("arning"), std::string::npos) << checked;
            EXPECT_NE(checked.find("0 files"), std::string::npos) << checked;
        }
    }
    // No vfat here: the mount fails, and the marker is not put on the root file system.
    EXPECT_FALSE(std::filesystem::exists("/mnt/ext/.qmz_file_system"));
    EXPECT_EQ(disk_is_mount_point("/mnt/ext"), 0);

    // Not a device name: nothing is written or run.
    world::write_file("/tmp/x1", "keep");
    usb_memory_auto_format("/tmp/x");
    EXPECT_EQ(world::read_file("/tmp/x1"), "keep");
}

// Where partition 1 mounts (here its mkdosfs is a stub over an ext3 file system), the marker
// is on it and the stick is unmounted again.
TEST(UsbAutoFormat, TheMarkerGoesOnTheMountedStick)
{
    const FormattedStick stick(true);
    world::install_stub("/usr/sbin/mkdosfs");
    usb_memory_auto_format("/dev/sdb");
    ASSERT_EQ(world::stub_calls().size(), 2u);
    EXPECT_EQ(world::stub_calls()[0].argv,
              (std::vector<std::string> {"/usr/sbin/mkdosfs", "-F", "32", "-s", "2", "-S", "512", "/dev/sdb1"}));
    EXPECT_EQ(disk_is_mount_point("/mnt/ext"), 0);
    ASSERT_EQ(::mount("/dev/sdb1", "/mnt", "ext3", 0, nullptr), 0);
    EXPECT_TRUE(std::filesystem::exists("/mnt/.qmz_file_system"));
    ASSERT_EQ(::umount("/mnt"), 0);
}

// ---- The PC player ------------------------------------------------------------------------------

TEST(UsbPlayerCopy, ThePlayerWithItsTrailerReplacesTheOldOne)
{
    const FormattedStick stick(true);
    test::run_tool({"mkfs.ext3", "-q", "-F", "/dev/sdb2"});
    ASSERT_EQ(::mount("/dev/sdb1", "/mnt", "ext3", 0, nullptr), 0);
    world::write_file("/mnt/trenpadolixum.exe", "old player");
    ASSERT_EQ(::umount("/mnt"), 0);

    // Without the bundle the stick is mounted and nothing else happens.
    usb_memory_copy_pc_player(0, "/dev/sdb");
    EXPECT_TRUE(holds("/hdda", "/dev/sdb1"));
    EXPECT_TRUE(holds("/backup", "/dev/sdb2"));
    EXPECT_TRUE(std::filesystem::exists("/hdda/trenpadolixum.exe"));

    world::make_dirs("/tmp/bundle");
    world::write_file("/tmp/bundle/lunvex.exe", "PLAYER");
    world::make_dirs("/root/sub_app");
    test::run_tool({"tar", "cJf", PLAYER_BUNDLE_PATH, "-C", "/tmp/bundle", "lunvex.exe"});
    test::CaptureOutput output;
    usb_memory_copy_pc_player(1, "/dev/sdb");
    const std::string out = output.out();
    EXPECT_NE(out.find("remove usb memory trenpadolixum.exe\n"), std::string::npos) << out;
    EXPECT_TRUE(holds("/hddb", "/dev/sdb1"));
    EXPECT_FALSE(std::filesystem::exists("/hddb/trenpadolixum.exe"));
    const std::string player = world::read_file("/hddb/lunvex.exe");
#if DVR_BOARD_NEWER
    ASSERT_EQ(player.size(), 6u + PLAYER_TRAILER_SIZE);
    EXPECT_EQ(player.substr(0, 6), "PLAYER");
    std::string trailer(PLAYER_TRAILER_SIZE, '\0');
    trailer[0] = 1;
    trailer[253] = 1;   // 256, little-endian
    EXPECT_EQ(player.substr(6), trailer);
#else
    EXPECT_EQ(player, "PLAYER");
#endif
    unmount_all("/hdda");
    unmount_all("/hddb");
    unmount_all("/backup");
}

// ext3 keeps UTC: the newer build leaves its files' times alone, the older stamps them too.
TEST(UsbPlayerCopy, NoLocalTimeStampOnExt3InTheNewerBuild)
{
    usb_stick_listed(4000);
    const Stick stick(true);
    ASSERT_EQ(::mount("/dev/sdb1", "/usba", "ext3", 0, nullptr), 0);
    world::write_file("/usba/lunvex.exe", "PLAYER");
    const timespec old_times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, "/usba/lunvex.exe", old_times, 0), 0);
    stamp_file_time("/usba/lunvex.exe");
    struct stat st {};
    ASSERT_EQ(::stat("/usba/lunvex.exe", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec == 1000, DVR_BOARD_NEWER);
    unmount_all("/usba");
}

}  // namespace
}  // namespace dvr
