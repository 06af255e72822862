// Room on the mounted disks and the choice of the disk that records, on tmpfs disks of chosen
// sizes, with the board description, the configuration and the status the way the
// recorder's programs attach them.
#include "storage/backup.h"
#include "storage/disk.h"

#include "status/status_accessors.h"
#include "system/shared_segment.h"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/support/recorder_records.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

namespace dvr {
namespace {

constexpr std::uint64_t mib = 1 << 20;

using test::Recorder;

// A tmpfs of `size` ("2200m") on dir: a mounted disk with no room kept back.
void tmpfs_disk(const char* dir, const std::string& size)
{
    ASSERT_EQ(::mount("tmpfs", dir, "tmpfs", 0, ("size=" + size).c_str()), 0) << dir;
}

TEST(DiskSpace, TheFourFiguresOfAMountedDiskInKiB)
{
    tmpfs_disk("/hdda", "64m");
    world::write_file("/hdda/ch01.ps", std::string(8 * mib, 'v'));
    EXPECT_EQ(disk_total_kbytes("/hdda"), 65536u);
    EXPECT_EQ(disk_used_kbytes("/hdda"), 8192u);
    EXPECT_EQ(disk_free_kbytes("/hdda"), 57344u);
    EXPECT_EQ(disk_reserved_kbytes("/hdda"), 0u);
    // Anything on the disk reads the disk's figures.
    EXPECT_EQ(disk_total_kbytes("/hdda/ch01.ps"), 65536u);

    // Not mounted, or not there: no room at all.
    for (const char* dir : {"/hddb", "/hddz", "/", ""}) {
        EXPECT_EQ(disk_total_kbytes(dir), 0u) << dir;
        EXPECT_EQ(disk_free_kbytes(dir), 0u) << dir;
        EXPECT_EQ(disk_used_kbytes(dir), 0u) << dir;
        EXPECT_EQ(disk_reserved_kbytes(dir), 0u) << dir;
    }
}

TEST(DiskSpace, TheFiguresOfADiskPast4TiBNeed64Bits)
{
    tmpfs_disk("/hdda", "6t");   // tmpfs takes any size: its pages come as they are written
    EXPECT_EQ(disk_total_kbytes("/hdda"), 6ULL << 30);
    EXPECT_EQ(disk_free_kbytes("/hdda"), 6ULL << 30);
}

TEST(RecordingDisks, TheFirstIsTheFirstMountedPortNotExcluded)
{
    Recorder recorder;
    EXPECT_STREQ(disk_first_hdd_dir(), "");
    EXPECT_EQ(disk_wait_first_hdd(), 0);
    world::mount_tmpfs("/hddb");
    world::mount_tmpfs("/hddd");
    EXPECT_STREQ(disk_first_hdd_dir(), "/hddb");
    EXPECT_EQ(disk_wait_first_hdd(), 1);
    world::mount_tmpfs("/hdda");
    EXPECT_STREQ(disk_first_hdd_dir(), "/hdda");
    recorder.exclude(0);
    EXPECT_STREQ(disk_first_hdd_dir(), "/hddb");
    recorder.exclude(1);
    EXPECT_STREQ(disk_first_hdd_dir(), "/hddd");
    recorder.exclude(3);
    EXPECT_STREQ(disk_first_hdd_dir(), "");
    // An exclusion word other than 1 excludes nothing.
    rec_set_u32(Recorder::info.bytes + MACHINE_INFO_OFF_disk_exclusion + 4 * 3, 2);
    EXPECT_STREQ(disk_first_hdd_dir(), "/hddd");
    // Without a board description nothing is excluded.
    machine_info_pointer = nullptr;
    EXPECT_STREQ(disk_first_hdd_dir(), "/hdda");
}

TEST(RecordingDisks, TheFirstPortIsTheFirstThatNamesADevice)
{
    Recorder recorder;
    EXPECT_EQ(disk_first_hdd_port(), 5);
    recorder.disk_device(4, "/dev/sde");
    EXPECT_EQ(disk_first_hdd_port(), 4);
    recorder.disk_device(2, "/dev/sdc");
    EXPECT_EQ(disk_first_hdd_port(), 2);
    system_global_pointer = nullptr;
    EXPECT_EQ(disk_first_hdd_port(), 5);
}

TEST(RecordingDisks, ADiskRecordsWith2200MBAvailable)
{
    Recorder recorder;
    EXPECT_EQ(disk_min_free_mbytes(), 2200);
    struct Case {
        const char* size;
        int recordable;
    };
    for (const Case& c : {Case {"2200m", 1}, Case {"2199m", 0}, Case {"100g", 1}}) {
        tmpfs_disk("/hddb", c.size);
        EXPECT_EQ(disk_is_recordable("/hddb"), c.recordable) << c.size;
        ASSERT_EQ(::umount("/hddb"), 0);
    }
    EXPECT_EQ(disk_is_recordable("/hddb"), 0);   // not mounted
}

// The first disk keeps the backup image beside its recordings: 12,440 MB and what is kept for
// the superuser stay free of recordings, the image not counted as used.
TEST(RecordingDisks, TheFirstDiskWithABackupPartitionGoesByTheBackupRule)
{
    Recorder recorder;
    status_set_backup_partition(1);
    tmpfs_disk("/hdda", "12450m");   // max = 12450 - 12440 = 10 MB
    world::write_file("/hdda/ch01.ps", std::string(12 * mib, 'v'));
    struct Case {
        std::uint64_t image;   // MiB, a sparse file: it takes no room of its own
        int room;
        const char* line;
    };
    const Case cases[] = {
        {0, 0, "used(used-backup) = 12(M), max = 10(M), backup = 0(M)"},
        {5, 1, "used(used-backup) = 7(M), max = 10(M), backup = 5(M)"},
        {2, 0, "used(used-backup) = 10(M), max = 10(M), backup = 2(M)"},
        {3, 1, "used(used-backup) = 9(M), max = 10(M), backup = 3(M)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ::unlink("/hdda/backup");
        if (c.image)
            test::sparse_image("/hdda/backup", c.image * mib);
        const std::string expected =
            std::string("First Hdd Backup-Partition Creat..... ") + c.line + "\n";
        {
            test::CaptureOutput output;
            EXPECT_EQ(disk_backup_partition_room("/hdda"), c.room);
            EXPECT_EQ(output.out(), expected);
        }
        test::CaptureOutput output;
        EXPECT_EQ(disk_is_recordable("/hdda"), c.room);
        EXPECT_EQ(output.out(), expected);
    }
    // Another disk, or the first without a backup partition, goes by its free space.
    test::CaptureOutput output;
    tmpfs_disk("/hddb", "3g");
    EXPECT_EQ(disk_is_recordable("/hddb"), 1);
    status_set_backup_partition(0);
    EXPECT_EQ(disk_is_recordable("/hdda"), 1);
    EXPECT_EQ(output.out(), "");
}

TEST(BackupImage, ItsSizeIsInWholeMBOnTheFirstDisk)
{
    Recorder recorder;
    // No recording disk: "/backup" is the disc backup's directory, not an image.
    world::write_file("/backup/x", "");
    EXPECT_EQ(backup_image_size_mbytes(), 0);
    world::mount_tmpfs("/hddb");
    EXPECT_EQ(backup_image_size_mbytes(), 0);
    test::sparse_image("/hddb/backup", 10240 * mib);
    EXPECT_EQ(backup_image_size_mbytes(), 10240);
    test::sparse_image("/hddb/backup", 10240 * mib - 1);
    EXPECT_EQ(backup_image_size_mbytes(), 10239);
    // Only a regular file is an image: a link is not followed off the disk.
    ::unlink("/hddb/backup");
    test::sparse_image("/tmp/elsewhere", 10240 * mib);
    ASSERT_EQ(::symlink("/tmp/elsewhere", "/hddb/backup"), 0);
    EXPECT_EQ(backup_image_size_mbytes(), 0);
}

#if DVR_BOARD_NEWER
TEST(RecordingDisks, TwoChannelBoardsMayRecordOntoTheirUsbBackupDisks)
{
    Recorder recorder;
    struct Case {
        const char* what;
        std::uint16_t channels;
        std::uint8_t arrangement;   // configuration byte 861
        bool hdd;
        std::uint8_t usba, usbb;    // the slots' states
        int ready;
    };
    const Case cases[] = {
        {"a recording disk", 4, 0, true, 0, 0, 1},
        {"none", 4, 0, false, BACKUP_STATUS_NORMAL, 0, 0},
        {"a two-channel board, other arrangement", 2, 1, false, BACKUP_STATUS_NORMAL, 0, 0},
        {"/usba usable", 2, 2, false, BACKUP_STATUS_FULL, 0, 1},
        {"/usbb usable", 2, 2, false, BACKUP_STATUS_ERROR, BACKUP_STATUS_ACTIVE, 1},
        {"neither", 2, 2, false, BACKUP_STATUS_ERROR, BACKUP_STATUS_UNUSED, 0},
        {"a recording disk on such a board", 2, 2, true, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.channels(c.channels);
        Recorder::config.bytes[SYSTEM_GLOBAL_OFF_disk_arrangement] = c.arrangement;
        recorder.slot(0, 0, c.usba);   // whether a slot is enabled is not asked
        recorder.slot(1, 0, c.usbb);
        if (c.hdd)
            world::mount_tmpfs("/hddc");
        EXPECT_EQ(disk_recording_target_ready(), c.ready);
        if (c.hdd) {
            ASSERT_EQ(::umount("/hddc"), 0);
        }
    }
}
#endif

}  // namespace
}  // namespace dvr
