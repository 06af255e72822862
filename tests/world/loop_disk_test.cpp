// The loop disks of a test world: an image, or a stretch of one, under the recorder's device
// name, freed when the test lets go. These tests take loop devices: ctest runs them under the
// resource lock "loop_devices".
#include "platform/device.hpp"
#include "platform/scsi_abi.hpp"

#include "tests/support/disk_fixtures.hpp"
#include "tests/support/emulator.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

namespace dvr {
namespace {

bool loop_bound(const std::string& loop)
{
    struct stat st {};
    return ::stat(("/sys/block/" + loop + "/loop").c_str(), &st) == 0;
}

std::string read_at(const std::string& path, off_t offset, std::size_t size)
{
    const int fd = ::open(path.c_str(), O_RDONLY);
    std::string bytes(size, '\0');
    const ssize_t n = ::pread(fd, bytes.data(), size, offset);
    ::close(fd);
    bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return bytes;
}

TEST(LoopDisk, APartitionIsTheImageFromItsOffsetUnderTheRecordersName)
{
    test::sparse_image("/tmp/disk.img", 4 << 20);
    test::write_at("/tmp/disk.img", 1 << 20, "first sector of partition 1");
    test::write_at("/tmp/disk.img", 3 << 20, "partition 2");
    std::string loop_name;
    {
        world::LoopDisk disk = world::attach_loop("/tmp/disk.img", "/dev/sdb");
        world::LoopDisk part1 = world::attach_loop("/tmp/disk.img", "/dev/sdb1", {.offset = 1 << 20, .size = 2 << 20});
        world::LoopDisk part2 = world::attach_loop("/tmp/disk.img", "/dev/sdb2", {.offset = 3 << 20});
        EXPECT_NE(part1.loop(), disk.loop());
        loop_name = part1.loop();

        struct stat st {};
        ASSERT_EQ(::stat("/dev/sdb1", &st), 0);
        EXPECT_TRUE(S_ISBLK(st.st_mode));
        EXPECT_EQ(::major(st.st_rdev), 7u);
        EXPECT_EQ(read_at("/dev/sdb1", 0, 27), "first sector of partition 1");
        EXPECT_EQ(read_at("/dev/sdb2", 0, 11), "partition 2");
        EXPECT_EQ(read_at("/dev/sdb", 1 << 20, 5), "first");

        struct Case {
            const char* node;
            std::uint64_t bytes;
        };
        for (const Case& c : {Case {"/dev/sdb", 4 << 20}, Case {"/dev/sdb1", 2 << 20}, Case {"/dev/sdb2", 1 << 20}}) {
            const int fd = ::open(c.node, O_RDONLY);
            std::uint64_t bytes = 0;
            EXPECT_EQ(::ioctl(fd, BLKGETSIZE64, &bytes), 0);
            EXPECT_EQ(bytes, c.bytes) << c.node;
            ::close(fd);
        }

        // A write through the partition lands in the image at its offset.
        const int fd = ::open("/dev/sdb1", O_WRONLY);
        ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
        EXPECT_EQ(read_at("/tmp/disk.img", 1 << 20, 6), "Xirst ");
    }
    // Let go: the loop clears itself and the node goes.
    EXPECT_FALSE(loop_bound(loop_name));
    struct stat st {};
    EXPECT_EQ(::stat("/dev/sdb1", &st), -1);
}

TEST(LoopDisk, EachDiskTakesALoopOfItsOwnAndMayBeReadOnly)
{
    test::sparse_image("/tmp/a.img", 1 << 20);
    test::sparse_image("/tmp/b.img", 1 << 20);
    world::LoopDisk a = world::attach_loop("/tmp/a.img", "/dev/hda");
    world::LoopDisk b = world::attach_loop("/tmp/b.img", "/dev/hdb", {.read_only = true});
    EXPECT_NE(a.loop(), b.loop());
    EXPECT_TRUE(loop_bound(a.loop()));
    const int fd = ::open("/dev/hdb", O_RDONLY);
    int ro = 0;
    EXPECT_EQ(::ioctl(fd, BLKROGET, &ro), 0);
    EXPECT_EQ(ro, 1);
    ::close(fd);
}

TEST(LoopDisk, AKilledWorldFreesItsLoops)
{
    // The inner world tells its loop's name and is killed while it holds it.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int status = world::run({}, [&] {
        test::sparse_image("/tmp/disk.img", 1 << 20);
        world::LoopDisk disk = world::attach_loop("/tmp/disk.img", "/dev/sdb");
        const std::string name = disk.loop() + "\n";
        (void)!::write(ends[1], name.data(), name.size());
        ::raise(SIGKILL);
        return 0;
    });
    ::close(ends[1]);
    EXPECT_EQ(status, 128 + SIGKILL);
    char name[32] = {};
    ASSERT_GT(::read(ends[0], name, sizeof name - 1), 0);
    ::close(ends[0]);
    std::string loop(name);
    loop.pop_back();
    EXPECT_FALSE(loop_bound(loop)) << loop;
}

// The SCSI requests on a loop: the kernel's answers, which the storage code meets on a disk
// that is no SCSI disk.
TEST(LoopDisk, ALoopRefusesTheScsiRequests)
{
    test::sparse_image("/tmp/disk.img", 1 << 20);
    world::LoopDisk loop = world::attach_loop("/tmp/disk.img", "/dev/sdg");
    platform::UniqueDevice fd(platform::dev_open("/dev/sdg", O_RDONLY));
    ASSERT_TRUE(fd);
    scsi::scsi_idlun id {};
    EXPECT_EQ(platform::dev_ioctl(fd.get(), scsi::SCSI_IOCTL_GET_IDLUN, &id), -1);
    EXPECT_EQ(errno, EINVAL);
    char bus[64] = {};
    EXPECT_EQ(platform::dev_ioctl(fd.get(), scsi::SCSI_IOCTL_GET_PCI, bus), -1);
    EXPECT_EQ(errno, test::ioctl_errno(EINVAL));
}

}  // namespace
}  // namespace dvr
