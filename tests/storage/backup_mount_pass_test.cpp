// The mount pass of the USB backup-disk manager against the kernel's word on partitions and
// mounts, with tmpfs slot directories where a disk is to be seen mounted (a real disk's mount
// is in the loop tests).
#include "storage/backup.h"
#include "storage/disk.h"

#include "tests/storage/backup_slots.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace dvr {
namespace {

using test::Manager;
using test::is_mount_point;
using test::unmount_all;

// ---- The mount pass ----------------------------------------------------------------------------

TEST(BackupMountPass, SlotStatesAgainstDiskSituations)
{
    Manager m;
    struct Case {
        const char* what;
        std::uint8_t enable, mounted, status;
        const char* device;
        bool listed;             // /proc/partitions lists sdb1
        const char* mount_line;  // /proc/mounts
        bool slot_mounted;       // a file system on /usba
        int want_status, want_mounted;
        bool want_slot_mounted;
        std::vector<std::string> debug;
        std::vector<std::string> system_log;
        std::vector<std::string> not_logged;
    };
    const std::string usba_sdb1 = "/dev/sdb1 /usba ext3 rw 0 0\n";
    const Case cases[] = {
        {"disabled", 0, 0, BACKUP_STATUS_NORMAL, "/dev/sdb1", true, "", false, BACKUP_STATUS_UNUSED, 0, false, {}, {},
         {"Enable flag changed"}},
        {"disabled while mounted: unmounted", 0, 1, BACKUP_STATUS_NORMAL, "/dev/sdb1", true, usba_sdb1.c_str(), true,
         BACKUP_STATUS_UNUSED, 0, false, {"DISKM: BACKUP_HDD[0]: Enable flag changed, Unmount !!"},
         {"USB-1(/dev/sdb1): Enable flag changed, Unmount !!"}, {}},
        {"disconnected while mounted", 1, 1, BACKUP_STATUS_ACTIVE, "/dev/sdb1", false, usba_sdb1.c_str(), true,
         BACKUP_STATUS_ERROR, 0, false,
         {"DISKM: BACKUP_HDD[0]: Disk disconnected !!", "DISKM: BACKUP_HDD[0]: Unmount !!"},
         {"USB-1(/dev/sdb1): Disk disconnected, Unmount !!"}, {}},
        {"still absent: only the unmount again", 1, 1, BACKUP_STATUS_ERROR, "/dev/sdb1", false, "", true,
         BACKUP_STATUS_ERROR, 0, false, {"DISKM: BACKUP_HDD[0]: Unmount Success!!"}, {}, {"Disk disconnected"}},
        {"mounted as recorded: nothing to do", 1, 1, BACKUP_STATUS_ACTIVE, "/dev/sdb1", true, usba_sdb1.c_str(), true,
         BACKUP_STATUS_ACTIVE, 1, true, {}, {}, {"mount", "Mount"}},
        {"mount status error, then the mount fails quietly", 1, 1, BACKUP_STATUS_NORMAL, "/dev/sdb1", true, "", false,
         BACKUP_STATUS_ERROR, 0, false,
         {"DISKM: BACKUP_HDD[0]: Disk mount status error !!", "BACKUP_HDD[0]: mount /dev/sdb1 on /usba ERROR !!!"}, {},
         {"Mount error"}},
        {"device changed", 1, 1, BACKUP_STATUS_NORMAL, "/dev/sdb1", true, "/dev/sdc1 /usba ext3 rw 0 0\n", true,
         BACKUP_STATUS_ERROR, 0, false, {"DISKM: BACKUP_HDD[1]: Device name changed \"/dev/sdc1\" => \"/dev/sdb1\" !!"},
         {"USB-1: Device changed \"/dev/sdc1\" => \"/dev/sdb1\" !!", "USB-1(/dev/sdb1): Mount error on /usba !!"}, {}},
        {"present but no partition to mount", 1, 0, BACKUP_STATUS_NORMAL, "/dev/sdb1", true, "", false,
         BACKUP_STATUS_ERROR, 0, false, {"BACKUP_HDD[0]: mount /dev/sdb1 on /usba ERROR !!!"},
         {"USB-1(/dev/sdb1): Mount error on /usba !!"}, {}},
        {"a mount error is logged once", 1, 0, BACKUP_STATUS_ERROR, "/dev/sdb1", true, "", false, BACKUP_STATUS_ERROR, 0,
         false, {"BACKUP_HDD[0]: mount /dev/sdb1 on /usba ERROR !!!"}, {}, {"Mount error"}},
        // Device texts come from a configuration image: only "/dev/sd", a letter and "1" mount.
        {"no device path", 1, 0, BACKUP_STATUS_NORMAL, "sdb1", true, "", true, BACKUP_STATUS_ERROR, 0, true,
         {"BACKUP_HDD[0]: mount sdb1 on /usba ERROR !!!"}, {"USB-1(sdb1): Mount error on /usba !!"}, {}},
        {"no disk letter", 1, 0, BACKUP_STATUS_NORMAL, "/dev/sd", true, "", true, BACKUP_STATUS_ERROR, 0, true,
         {"BACKUP_HDD[0]: mount /dev/sd on /usba ERROR !!!"}, {"USB-1(/dev/sd): Mount error on /usba !!"}, {}},
        {"not a USB disk name", 1, 0, BACKUP_STATUS_NORMAL, "/dev/hdb1", true, "", true, BACKUP_STATUS_ERROR, 0, true,
         {"mount /dev/hdb1 on /usba ERROR"}, {"USB-1(/dev/hdb1): Mount error on /usba !!"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Manager::clear_logs();
        unmount_all("/usba");
        if (c.slot_mounted)
            world::mount_tmpfs("/usba");
        std::vector<test::PartitionLine> lines {{8, 16, 1000, "sdb"}};
        if (c.listed)
            lines.push_back({8, 17, 999, "sdb1"});
        lines.push_back({8, 3, 999, "hdb1"});
        test::kernel_file("/proc/partitions", test::proc_partitions(lines));
        test::kernel_file("/proc/mounts", c.mount_line);
        Manager::set_slot(0, c.enable, c.mounted, c.status, c.device);
        for (int i = 1; i < 4; ++i)
            Manager::set_slot(i, 0, 0, BACKUP_STATUS_UNUSED, "");

        backup_mount_usb_hdd();

        EXPECT_EQ(Manager::status(0), c.want_status);
        EXPECT_EQ(Manager::mounted(0), c.want_mounted);
        EXPECT_EQ(Manager::device(0), c.device);
        EXPECT_EQ(is_mount_point("/usba"), c.want_slot_mounted);
        const std::string debug = Manager::debug();
        EXPECT_NE(debug.find("DISKM: backup_mount_usb_hdd:start"), std::string::npos);
        EXPECT_NE(debug.find("DISKM: backup_mount_usb_hdd:end"), std::string::npos);
        for (const std::string& line : c.debug)
            EXPECT_NE(debug.find(line + "\n"), std::string::npos) << line << "\nin:\n" << debug;
        for (const std::string& text : c.system_log)
            EXPECT_EQ(Manager::logged(text), 1) << text;
        for (const std::string& text : c.not_logged)
            EXPECT_EQ(Manager::logged(text), 0) << text;
        for (int i = 1; i < 4; ++i)
            EXPECT_EQ(Manager::status(i), BACKUP_STATUS_UNUSED);
    }
    unmount_all("/usba");
}

TEST(BackupMountPass, ANameThatBecameAnInternalDisksNeedsAUsbDisk)
{
    Manager m;
    m.info.bytes[MACHINE_INFO_OFF_hdd_ports] = 1;
    m.disk_device(0, "/dev/sdb", 3);
    test::kernel_file("/proc/partitions", test::proc_partitions({{8, 16, 1000, "sdb"}, {8, 17, 999, "sdb1"}}));
    Manager::set_slot(0, 1, 0, BACKUP_STATUS_NORMAL, "/dev/sdb1");
    test::CaptureOutput out;
    backup_mount_usb_hdd();
    EXPECT_NE(out.out().find("check hdd[0]=/dev/sdb, usb[0]=/dev/sdb1\n"), std::string::npos);
    // No USB disk is listed: the slot cannot be mounted.
    EXPECT_EQ(Manager::status(0), BACKUP_STATUS_ERROR);
    EXPECT_EQ(Manager::device(0), "/dev/sdb1");
    EXPECT_FALSE(is_mount_point("/usba"));
}

#if DVR_BOARD_NEWER
TEST(BackupMountPass, AnSdCardSlotWithoutItsCardIsAMountError)
{
    Manager m;
    m.channels(2);
    test::kernel_file("/proc/partitions", test::proc_partitions({{8, 16, 1000, "sdb"}, {8, 17, 999, "sdb1"}}));
    Manager::set_slot(1, 1, 0, BACKUP_STATUS_NORMAL, "/dev/sdb1");
    backup_mount_usb_hdd();
    EXPECT_EQ(Manager::status(1), BACKUP_STATUS_ERROR);
    EXPECT_EQ(Manager::device(1), "");
    EXPECT_NE(Manager::debug().find("Auto backup Sd[1] card error\n"), std::string::npos);
}
#endif

TEST(BackupMountPass, APassWithNothingChangedWritesNothing)
{
    Manager m;
    world::mount_tmpfs("/usbb");
    test::kernel_file("/proc/partitions", test::proc_partitions({{8, 16, 1000, "sdb"}, {8, 17, 999, "sdb1"}}));
    test::kernel_file("/proc/mounts", "/dev/sdb1 /usbb ext3 rw 0 0\n");
    Manager::set_slot(1, 1, 1, BACKUP_STATUS_ACTIVE, "/dev/sdb1");
    Manager::slot_bytes(1)[5] = 0x5a;   // bytes the library does not use stay
    const std::vector<unsigned char> before(m.config.bytes, m.config.bytes + sizeof m.config.bytes);
    backup_mount_usb_hdd();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), m.config.bytes));
    EXPECT_TRUE(is_mount_point("/usbb"));
    EXPECT_EQ(Manager::file("/hdda/system_log.db"), "");
#if DVR_BOARD_NEWER
    // Nothing changed: the auto-backup index is not rebuilt.
    EXPECT_FALSE(test::exists("/usbb/A_search.ndb"));
#endif
    unmount_all("/usbb");
}

// The pass reads /proc/mounts while it works on its copy: a fifo there holds it at that
// instant while "another program" sets a mounted-disk bit of the live record.
TEST(BackupMountPass, AMountedBitSetByAnotherProgramDuringAPassSurvives)
{
    Manager m;
    world::mount_tmpfs("/usba");
    test::kernel_file("/proc/partitions", test::proc_partitions({{8, 16, 1000, "sdb"}, {8, 17, 999, "sdb1"}}));
    test::kernel_file("/proc/mounts", "");
    const std::string fifo = std::string(world::kernel_files_dir) + "/proc/mounts";
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    Manager::set_slot(0, 1, 1, BACKUP_STATUS_ACTIVE, "/dev/sdb1");
    Manager::set_slot(2, 0, 1, BACKUP_STATUS_NORMAL, "/dev/sdc1");   // disabled: the pass changes this slot
    rec_set_u32(m.config.bytes + 839, 0x4);

    std::thread other([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY);   // waits until the pass reads
        rec_set_u32(m.config.bytes + 839, 0x4 | 0x2);   // /hdda's bit
        const std::string line = "/dev/sdb1 /usba ext3 rw 0 0\n";
        EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
        ::close(fd);
    });
    backup_mount_usb_hdd();
    other.join();
    EXPECT_EQ(rec_get_u32(m.config.bytes + 839), 0x6u);
    EXPECT_EQ(Manager::status(0), BACKUP_STATUS_ACTIVE);
    EXPECT_EQ(Manager::status(2), BACKUP_STATUS_UNUSED);
    unmount_all("/usba");
}

}  // namespace
}  // namespace dvr
