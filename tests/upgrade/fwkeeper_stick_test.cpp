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

}  // namespace
}  // namespace dvr
