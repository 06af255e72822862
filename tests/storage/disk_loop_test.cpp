// What the library tells of real disks: file systems made by the real tools, partition tables
// and sizes, on loop devices under the recorder's device names. These tests take loop
// devices: ctest runs them under the resource lock "loop_devices".
#include "storage/disk.h"

#include "platform/device.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace dvr {
namespace {

constexpr std::uint64_t mib = 1 << 20;
// Partitions start at sector 2048, 1 MiB into the disk, as today's partitioners place them.
constexpr std::uint32_t first_sector = 2048;

// A disk image with one partition of `partition_bytes` at 1 MiB, typed `type` in its MBR.
void one_partition_disk(const std::string& image, std::uint64_t partition_bytes, std::uint8_t type)
{
    test::sparse_image(image, mib + partition_bytes);
    test::write_mbr(image, {{.type = type, .end_head = 254, .end_sector = 63, .start = first_sector,
                             .sectors = static_cast<std::uint32_t>(partition_bytes / 512)}});
}

TEST(DiskOnLoop, FileSystemsProbeAsTheirToolsMadeThem)
{
    struct Case {
        const char* what;
        std::vector<std::string> mkfs;   // the partition's node goes last
        std::uint64_t bytes;
        std::uint8_t type;
        int probe;
        int fat_label;
        const char* type_name;
    };
    const Case cases[] = {
        {"ext2", {"mkfs.ext2", "-q", "-F"}, 8 * mib, 0x83, 1, 0, "Linux"},
        {"ext3", {"mkfs.ext3", "-q", "-F"}, 8 * mib, 0x83, 2, 0, "Linux"},
        {"ext3 with the recorder's options", {"mkfs.ext3", "-q", "-F", "-O", "sparse_super,large_file", "-m", "0"},
         8 * mib, 0x83, 2, 0, "Linux"},
        {"xfs", {"mkfs.xfs", "-q", "-f"}, 300 * mib, 0x83, 3, 0, "Linux"},
        // Made for 4 KiB sectors, xfs has zeros at byte 1080: its own magic tells.
        {"xfs of 4 KiB sectors", {"mkfs.xfs", "-q", "-f", "-s", "size=4096"}, 300 * mib, 0x83, 3, 0, "Linux"},
        {"FAT12", {"mkdosfs", "-F", "12"}, 4 * mib, 0x01, 0, 1, "FAT12"},
        {"FAT16", {"mkdosfs", "-F", "16"}, 32 * mib, 0x06, 0, 1, "FAT16"},
        {"FAT32", {"mkdosfs", "-F", "32"}, 64 * mib, 0x0c, 0, 1, "Win95 FAT32 (LBA)"},
        {"swap", {"mkswap"}, 8 * mib, 0x82, 0, 0, "Linux swap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        one_partition_disk("/tmp/disk.img", c.bytes, c.type);
        world::LoopDisk disk = world::attach_loop("/tmp/disk.img", "/dev/sdb");
        world::LoopDisk partition =
            world::attach_loop("/tmp/disk.img", "/dev/sdb1", {.offset = mib, .size = c.bytes});
        std::vector<std::string> argv = c.mkfs;
        argv.push_back("/dev/sdb1");
        test::run_tool(argv);

        EXPECT_EQ(disk_probe_fs_type("/dev/sdb1"), c.probe);
        EXPECT_EQ(disk_check_fat_boot_sector("/dev/sdb1"), c.fat_label);
        EXPECT_EQ(disk_partition_type_id("/dev/sdb", 1), c.type);
        EXPECT_STREQ(disk_partition_type_name("/dev/sdb"), c.type_name);
        // The whole disk starts with its MBR, no file system.
        EXPECT_EQ(disk_probe_fs_type("/dev/sdb"), 0);
        EXPECT_EQ(disk_check_fat_boot_sector("/dev/sdb"), 0);
        ::unlink("/tmp/disk.img");
    }
}

TEST(DiskOnLoop, AnIdeDisksEntriesAreCachedFromItsMbr)
{
    test::sparse_image("/tmp/hda.img", 8 * mib);
    test::write_mbr("/tmp/hda.img", {{.type = 0x83}, {.type = 0x82}, {}, {.type = 0x0c}});
    {
        world::LoopDisk disk = world::attach_loop("/tmp/hda.img", "/dev/hda");
        EXPECT_EQ(disk_read_partition_table("/dev/hda"), 1);
        const int expected[] = {0x83, 0x82, 0, 0x0c};
        for (int n = 1; n <= 4; ++n)
            EXPECT_EQ(disk_partition_sys_id("/dev/hda", n), expected[n - 1]) << n;
        // Read afresh each time.
        test::write_mbr("/tmp/hda.img", {{.type = 0x8e}});
        const int fd = ::open("/dev/hda", O_RDONLY);
        ASSERT_EQ(::ioctl(fd, BLKFLSBUF, 0), 0);   // the page cache of the loop forgets the old MBR
        ::close(fd);
        EXPECT_EQ(disk_partition_sys_id("/dev/hda", 1), 0x8e);
    }
    // Gone: the cache keeps what was read last.
    EXPECT_EQ(disk_read_partition_table("/dev/hda"), 0);
    EXPECT_EQ(disk_partition_sys_id("/dev/hda", 1), 0x8e);
    EXPECT_EQ(disk_partition_sys_id("/dev/hda", 2), 0);
}

TEST(DiskOnLoop, GeometryComesFromAnMbrWhoseEntriesAgree)
{
    constexpr std::uint64_t sectors = 131072;   // a disk of 64 MiB
    struct Case {
        const char* what;
        std::vector<test::MbrEntry> entries;
        bool signed_;
        std::uint32_t sector_size;
        int heads, sectors_per_track, cylinders;
        const char* note;
    };
    const Case cases[] = {
        {"entries ending at head 15, sector 32", {{.type = 0x83, .end_head = 15, .end_sector = 32},
                                                  {.type = 0x82, .end_head = 15, .end_sector = 32}},
         true, 0, 16, 32, static_cast<int>(sectors / (16 * 32)), ""},
        {"the usual 255 heads of 63 sectors", {{.type = 0x83, .end_head = 254, .end_sector = 0xFF}}, true, 0, 255, 63,
         static_cast<int>(sectors / (255 * 63)), ""},
        // The loop answers no kernel geometry: 255 and 63 stand in.
        {"entries that disagree", {{.type = 0x83, .end_head = 15, .end_sector = 32},
                                   {.type = 0x83, .end_head = 63, .end_sector = 32}},
         true, 0, 255, 63, static_cast<int>(sectors / (255 * 63)), ""},
        {"empty entries count for nothing", {{.type = 0, .end_head = 63, .end_sector = 1},
                                             {.type = 0x83, .end_head = 15, .end_sector = 32}},
         true, 0, 16, 32, static_cast<int>(sectors / (16 * 32)), ""},
        {"no signature", {{.type = 0x83, .end_head = 15, .end_sector = 32}}, false, 0, 255, 63,
         static_cast<int>(sectors / (255 * 63)), ""},
        {"an entry ending at sector 0", {{.type = 0x83, .end_head = 15, .end_sector = 0}}, true, 0, 16, 63,
         static_cast<int>(sectors / (16 * 63)), ""},
        {"a disk of 4 KiB sectors", {{.type = 0x83, .end_head = 15, .end_sector = 32}}, true, 4096, 16, 32,
         static_cast<int>(sectors / (16 * 32 * 8)), "Note: sector size is 4096 (not 512)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::sparse_image("/tmp/disk.img", sectors * 512);
        test::write_mbr("/tmp/disk.img", c.entries, c.signed_);
        world::LoopDisk disk = world::attach_loop("/tmp/disk.img", "/dev/sdb", {.sector_size = c.sector_size});
        platform::UniqueDevice fd(platform::dev_open("/dev/sdb", O_RDONLY));
        ASSERT_TRUE(fd);
        int heads = -1, per_track = -1, cylinders = -1;
        test::CaptureOutput output;
        EXPECT_EQ(disk_get_geometry(fd.get(), &heads, &per_track, &cylinders), c.cylinders);
        EXPECT_EQ(output.out(), c.note);
        EXPECT_EQ(heads, c.heads);
        EXPECT_EQ(per_track, c.sectors_per_track);
        EXPECT_EQ(cylinders, c.cylinders);
        // Left after the MBR, where the writers go on.
        EXPECT_EQ(platform::dev_lseek(fd.get(), 0, SEEK_CUR), 512);
    }
}

TEST(DiskOnLoop, TheFourFiguresOfAMountedExtFileSystemAddUp)
{
    one_partition_disk("/tmp/disk.img", 16 * mib, 0x83);
    world::LoopDisk partition = world::attach_loop("/tmp/disk.img", "/dev/sdb1", {.offset = mib});
    // 1 KiB blocks, 2048 of them kept for the superuser.
    test::run_tool({"mkfs.ext2", "-q", "-F", "-b", "1024", "-m", "0", "/dev/sdb1"});
    test::run_tool({"tune2fs", "-r", "2048", "/dev/sdb1"});
    ASSERT_EQ(::mount("/dev/sdb1", "/hdda", "ext2", MS_NOSUID | MS_NODEV | MS_NOATIME, nullptr), 0)
        << std::strerror(errno);
    world::write_file("/hdda/ch01.ps", std::string(3 * mib, 'v'));
    ::sync();

    const std::uint64_t total = disk_total_kbytes("/hdda");
    const std::uint64_t free = disk_free_kbytes("/hdda");
    const std::uint64_t used = disk_used_kbytes("/hdda");
    EXPECT_EQ(disk_reserved_kbytes("/hdda"), 2048u);
    EXPECT_EQ(used + free + 2048, total);
    EXPECT_GE(used, 3 * 1024u);                     // the recording and the file system's own
    EXPECT_GT(total, 14 * 1024u);                   // 16 MiB less the file system's tables
    EXPECT_LE(total, 16 * 1024u);
    ASSERT_EQ(::umount("/hdda"), 0);
}

}  // namespace
}  // namespace dvr
