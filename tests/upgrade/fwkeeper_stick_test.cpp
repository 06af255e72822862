// The USB upgrade's package on a real file system: what the stick holds when the board resets.
// This test takes a loop device: ctest runs it under the resource lock "loop_devices".
#include "tools/simrec/recorder.hpp"

#include "board_build.h"
#include "platform/fd.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/disk_fixtures.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace dvr {
namespace {

// The removal of the package must be on the stick when the board resets: a removal still in
// the kernel's cache is lost with the power, the package is there at the next start, and
// the recorder upgrades again at every boot. The stick is an ext2 file system on a loop
// device; what the medium holds at the reset is read from its image with debugfs, which sees
// nothing that the kernel has not written out (ext2 writes a change out half a minute later
// unless something syncs it).
TEST(FwkeeperOnStick, ThePackagesRemovalIsOnTheStickWhenTheBoardResets)
{
    const std::string image = "/tmp/stick.img";
    test::sparse_image(image, 256 << 20);
    test::run_tool({"/sbin/mkfs.ext2", "-q", "-F", "-b", "4096", image});
    world::LoopDisk stick = world::attach_loop(image, "/dev/sdb");
    ASSERT_EQ(::mount("/dev/sdb", "/usba", "ext2", MS_NOATIME, nullptr), 0);

    simrec::Options o;
    o.board = DVR_BOARD_NEWER ? simrec::Board::newer : simrec::Board::older;
    o.fwkeeper = test::build::fwkeeper;
    o.args = {"usb"};
    simrec::Recorder recorder(o);
    recorder.lay_out();
    ASSERT_EQ(simrec::package_dir(o), "/usba/update");
    {
        // The package as a PC leaves it on the stick: written out.
        UniqueFd stick_root(::open("/usba", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(::syncfs(stick_root.get()), 0);
    }
    const std::string before = test::run_tool({"/sbin/debugfs", "-R", "ls /update", image});
    ASSERT_NE(before.find("flash.bin"), std::string::npos) << before;

    simrec::Run r = recorder.run();
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    const std::string at_reset = test::run_tool({"/sbin/debugfs", "-R", "ls /update", image});
    for (const char* name : {"flash.bin", "up_table", "fwkeeper"})
        EXPECT_EQ(at_reset.find(name), std::string::npos) << name << " is still on the stick:\n"
                                                           << at_reset;
    EXPECT_EQ(::umount("/usba"), 0);
}

// A write-protected stick: its block device is read-only, so the kernel mounts it so, and
// the package's removal fails. The package stays on the stick, and the board must not be
// reset while the stick is in: it would start the same upgrade again at every boot. It waits
// until the stick is pulled, then resets. A pulled stick is seen by its mount going, or, with
// the recorder's programs stopped and nothing left to unmount it, by its block device
// leaving the kernel while its file system stays mounted and the package is still found
// there: the kernel then removes the device's /sys/dev/block entry, which a fixture over
// that directory holds here.
struct Pull {
    const char* what;
    bool mount_stays;
};

class FwkeeperOnStickPulled : public testing::TestWithParam<Pull> {};

TEST_P(FwkeeperOnStickPulled, AWriteProtectedStickIsPulledBeforeTheBoardResets)
{
    const Pull& pull = GetParam();
    const std::string image = "/tmp/stick.img";
    test::sparse_image(image, 256 << 20);
    test::run_tool({"/sbin/mkfs.ext2", "-q", "-F", "-b", "4096", image});

    simrec::Options o;
    o.board = DVR_BOARD_NEWER ? simrec::Board::newer : simrec::Board::older;
    o.fwkeeper = test::build::fwkeeper;
    o.args = {"usb"};
    std::string entry;   // the kernel's entry of the stick's block device
    bool pulled = false;
    o.events = {{"remove the USB stick\n", [&] {
        EXPECT_TRUE(::access("/var/lib/gpio/watchdog", F_OK) != 0) << "the watchdog runs";
        pulled = pull.mount_stays ? ::unlink(entry.c_str()) == 0
                                  : ::umount2("/usba", MNT_DETACH) == 0;
    }}};
    simrec::Recorder recorder(o);
    {
        // The package as a PC leaves it on the stick.
        world::LoopDisk writable = world::attach_loop(image, "/dev/sdb");
        ASSERT_EQ(::mount("/dev/sdb", "/usba", "ext2", MS_NOATIME, nullptr), 0);
        recorder.lay_out();
        ASSERT_EQ(::umount("/usba"), 0);
    }
    world::LoopDisk stick = world::attach_loop(image, "/dev/sdc", {.read_only = true});
    ASSERT_EQ(::mount("/dev/sdc", "/usba", "ext2", MS_RDONLY | MS_NOATIME, nullptr), 0);

    // The entry as the kernel links it.
    struct stat node {};
    ASSERT_EQ(::stat("/dev/sdc", &node), 0);
    entry = "/sys/dev/block/" + std::to_string(major(node.st_rdev)) + ":" +
            std::to_string(minor(node.st_rdev));
    world::mount_tmpfs("/sys/dev/block");
    ASSERT_EQ(::symlink(("../../devices/virtual/block/" + stick.loop()).c_str(), entry.c_str()), 0);

    simrec::Run r = recorder.run();
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    EXPECT_TRUE(pulled) << r.out;
    EXPECT_NE(r.out.find("the package is still on the USB stick: remove the USB stick\n"
                         "USB stick removed: reboot now\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
    // Only the block device could have told the pull: the package is found where it was.
    if (pull.mount_stays) {
        EXPECT_EQ(::access((simrec::package_dir(o) + "/flash.bin").c_str(), F_OK), 0);
    }
    const std::string left = test::run_tool({"/sbin/debugfs", "-R", "ls /update", image});
    EXPECT_NE(left.find("flash.bin"), std::string::npos) << left;
}

INSTANTIATE_TEST_SUITE_P(
    Pulls, FwkeeperOnStickPulled,
    testing::Values(Pull {"its_mount_goes", false},
                    Pull {"its_block_device_leaves_its_mount_stays", true}),
    [](const testing::TestParamInfo<Pull>& row) { return std::string(row.param.what); });

}  // namespace
}  // namespace dvr
