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
// until the stick is pulled (its mount gone), then resets.
TEST(FwkeeperOnStick, AWriteProtectedStickIsPulledBeforeTheBoardResets)
{
    const std::string image = "/tmp/stick.img";
    test::sparse_image(image, 256 << 20);
    test::run_tool({"/sbin/mkfs.ext2", "-q", "-F", "-b", "4096", image});

    simrec::Options o;
    o.board = DVR_BOARD_NEWER ? simrec::Board::newer : simrec::Board::older;
    o.fwkeeper = test::build::fwkeeper;
    o.args = {"usb"};
    bool pulled = false;
    o.events = {{"remove the USB stick\n", [&] {
        EXPECT_TRUE(::access("/var/lib/gpio/watchdog", F_OK) != 0) << "the watchdog runs";
        pulled = ::umount2("/usba", MNT_DETACH) == 0;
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

    simrec::Run r = recorder.run();
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    EXPECT_TRUE(pulled) << r.out;
    EXPECT_NE(r.out.find("the package is still on the USB stick: remove the USB stick\n"
                         "USB stick removed: reboot now\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
    const std::string left = test::run_tool({"/sbin/debugfs", "-R", "ls /update", image});
    EXPECT_NE(left.find("flash.bin"), std::string::npos) << left;
}

}  // namespace
}  // namespace dvr
