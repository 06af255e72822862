// The mounted-disk bits, unmounts and the root's remount, on tmpfs disks of the test world.
// Partition mounts on real file systems are in disk_prepare_loop_test.cpp.
#include "storage/disk.h"

#include "tests/storage/recorder_records.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

namespace dvr {
namespace {


TEST(MountedBits, EachRecordingDiskHasItsBitAt839)
{
    test::RecorderRecords c(0xEE);
    struct Case {
        std::uint32_t before;
        const char* dir;
        std::uint32_t set, cleared;
    };
    const Case cases[] = {
        {0x2, "/hddc", 0x22, 0x2},
        {0x0, "/hdda", 0x2, 0x0},
        {0xFFFFFFFF, "/hddb", 0xFFFFFFFF, 0xFFFFFFFB},
        {0x0, "/hddd", 0x40, 0x0},
        {0x1, "/hdde", 0x201, 0x1},
        {0x246, "/usba", 0x246, 0x246},
        {0x246, "/hdda/", 0x246, 0x246},
        {0x246, "", 0x246, 0x246},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.dir);
        c.set_mask(k.before);
        EXPECT_EQ(disk_set_mounted_bit(k.dir), k.set);
        EXPECT_EQ(c.mask(), k.set);
        c.set_mask(k.before);
        EXPECT_EQ(disk_clear_mounted_bit(k.dir), k.cleared);
        EXPECT_EQ(c.mask(), k.cleared);
        // The bytes around the mask are not touched.
        EXPECT_EQ(c.config.bytes[838], 0xEE);
        EXPECT_EQ(c.config.bytes[843], 0xEE);
    }
    EXPECT_EQ(disk_set_mounted_bit(nullptr), 0x246u);
}

TEST(MountedBits, WithoutAConfigurationNothingIsStored)
{
    system_global_pointer = nullptr;
    EXPECT_EQ(disk_set_mounted_bit("/hdda"), 0u);
    EXPECT_EQ(disk_clear_mounted_bit("/hdda"), 0u);
}

TEST(Unmount, OnlyAMountPointIsUnmountedAndLosesItsBit)
{
    test::RecorderRecords c(0xEE);
    c.set_mask(0x6);
    {
        test::CaptureOutput output;
        EXPECT_EQ(disk_umount("/hdda"), 1);
        EXPECT_EQ(output.out(), "");
        EXPECT_EQ(c.mask(), 0x6u);
    }
    world::mount_tmpfs("/hdda");
    {
        // A file held open keeps the disk busy.
        const int fd = ::open("/hdda/ch01.ps", O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        test::CaptureOutput output;
        EXPECT_EQ(disk_umount("/hdda"), 0);
        EXPECT_EQ(output.err(), "umount fail: Device or resource busy\n");
        EXPECT_EQ(c.mask(), 0x6u);
        ::close(fd);
    }
    test::CaptureOutput output;
    EXPECT_EQ(disk_umount("/hdda"), 1);
    EXPECT_EQ(output.out(), "umount /hdda\n");
    EXPECT_EQ(c.mask(), 0x4u);
    EXPECT_EQ(disk_is_mount_point("/hdda"), 0);
}

// The options /proc/mounts shows for the file system on dir (the last mount there).
std::string options_of(const std::string& dir)
{
    std::istringstream table(world::read_file("/proc/mounts"));
    std::string line, options;
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::string source, target, type, opts;
        words >> source >> target >> type >> opts;
        if (target == dir)
            options = opts;
    }
    return options;
}

TEST(RootRemount, TheRootBecomesWritableWithoutAccessTimes)
{
    // The root of a nested world is a tmpfs of its own: the host's is never remounted.
    EXPECT_EQ(0, world::run({}, [] {
                  EXPECT_EQ(::mount(nullptr, "/", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
                  EXPECT_EQ(options_of("/").substr(0, 3), "ro,");
                  EXPECT_EQ(disk_remount_root(), 1);
                  const std::string options = options_of("/");
                  EXPECT_EQ(options.substr(0, 3), "rw,");
                  EXPECT_NE(options.find("noatime"), std::string::npos) << options;
                  const int fd = ::open("/written", O_CREAT | O_WRONLY, 0644);
                  EXPECT_GE(fd, 0);
                  ::close(fd);
                  return testing::Test::HasFailure() ? 1 : 0;
              }));
}

}  // namespace
}  // namespace dvr
