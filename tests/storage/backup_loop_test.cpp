// A USB backup disk on a loop device: the mount pass mounts its ext3 partition on the slot
// directory (this kernel has no vfat, the mount's first choice), puts the PC player there, and
// later finds it gone. These tests take loop devices: ctest runs them under the resource lock
// "loop_devices".
#include "storage/backup.h"
#include "storage/usb.h"

#include "tests/storage/backup_slots.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace dvr {
namespace {

using test::Manager;

constexpr std::uint64_t mib = 1 << 20;

bool holds(const char* dir, const char* device)
{
    struct stat node {}, d {};
    return ::stat(device, &node) == 0 && ::stat(dir, &d) == 0 && d.st_dev == node.st_rdev;
}

TEST(BackupMountPassLoop, AnExt3DiskIsMountedWithThePlayerAndLaterFoundGone)
{
    Manager m;
    test::sparse_image("/tmp/backup.img", 40 * mib);
    const world::LoopDisk partition = world::attach_loop("/tmp/backup.img", "/dev/sdb1", {.offset = mib, .size = 32 * mib});
    test::run_tool({"mkfs.ext3", "-q", "-F", "/dev/sdb1"});
    ASSERT_EQ(::mount("/dev/sdb1", "/mnt", "ext3", 0, nullptr), 0);
    world::write_file("/mnt/lunvex.exe", "old player");
    world::write_file("/mnt/sysinfo.dat", "PASSWORD = abHASH\n");
    ASSERT_EQ(::umount("/mnt"), 0);
    world::make_dirs("/tmp/bundle");
    world::write_file("/tmp/bundle/lunvex.exe", "PLAYER");
    world::make_dirs("/root/sub_app");
    test::run_tool({"tar", "cJf", PLAYER_BUNDLE_PATH, "-C", "/tmp/bundle", "lunvex.exe"});
    test::kernel_file("/proc/partitions", test::proc_partitions({{8, 16, 40 * 1024, "sdb"}, {8, 17, 32 * 1024, "sdb1"}}));
    Manager::set_slot(0, 1, 0, BACKUP_STATUS_ERROR, "/dev/sdb1");

    {
        test::CaptureOutput out;
        backup_mount_usb_hdd();
        EXPECT_NE(out.out().find("remove usb-hdd lunvex.exe\n"), std::string::npos);
    }
    EXPECT_EQ(Manager::status(0), BACKUP_STATUS_NORMAL);
    EXPECT_EQ(Manager::mounted(0), 1);
    EXPECT_TRUE(holds("/usba", "/dev/sdb1"));
    EXPECT_NE(Manager::debug().find("BACKUP_HDD[0]: mount /dev/sdb1 on /usba OK !!\n"), std::string::npos);
    EXPECT_EQ(Manager::logged("USB-1: mount /dev/sdb1 on /usba !!"), 1);
    const std::string player = world::read_file("/usba/lunvex.exe");
#if DVR_BOARD_NEWER
    // The trailer carries the hash of the disk's sysinfo.dat.
    ASSERT_EQ(player.size(), 6u + PLAYER_TRAILER_SIZE);
    std::string trailer(PLAYER_TRAILER_SIZE, '\0');
    trailer[0] = 1;
    trailer[4] = 1;
    trailer.replace(5, 6, "abHASH");
    trailer[253] = 1;   // 256, little-endian
    EXPECT_EQ(player.substr(6), trailer);
#else
    EXPECT_EQ(player, "PLAYER");
#endif

    // The disk is where the record says: a second pass changes nothing.
    Manager::clear_logs();
    const std::vector<unsigned char> before(m.config.bytes, m.config.bytes + sizeof m.config.bytes);
    backup_mount_usb_hdd();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), m.config.bytes));
    EXPECT_TRUE(holds("/usba", "/dev/sdb1"));
    EXPECT_EQ(Manager::file("/hdda/system_log.db"), "");

    // Pulled: the slot is unmounted and marked once.
    test::kernel_file("/proc/partitions", test::proc_partitions({{8, 0, 40 * 1024, "sda"}}));
    backup_mount_usb_hdd();
    backup_mount_usb_hdd();
    EXPECT_EQ(Manager::status(0), BACKUP_STATUS_ERROR);
    EXPECT_EQ(Manager::mounted(0), 0);
    EXPECT_FALSE(holds("/usba", "/dev/sdb1"));
    EXPECT_EQ(Manager::logged("USB-1(/dev/sdb1): Disk disconnected, Unmount !!"), 1);
    test::unmount_all("/usba");
}

}  // namespace
}  // namespace dvr
