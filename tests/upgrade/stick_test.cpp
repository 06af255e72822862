// Whether the USB stick that kept the package was pulled: the wait before the board's reset
// ends on this answer, and a wrong yes resets the board into the same upgrade.
#include "upgrade/stick.hpp"

#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace dvr {
namespace {

constexpr const char* package_dir = "/usba/update";

std::string entry_of(dev_t device)
{
    return "/sys/dev/block/" + std::to_string(major(device)) + ":" +
           std::to_string(minor(device));
}

struct PullCase {
    const char* what;
    // The stick's file system: on this block device, its package found at its path all the
    // while; 0: the stick's own tmpfs, on no block device.
    dev_t device;
    bool listed;         // the device's /sys/dev/block entry is there when the wait begins
    enum Then {
        nothing,
        entry_goes,      // the kernel removes the entry: the device left
        sysfs_fails,     // the entry's directory answers ELOOP
        unmounted,       // the stick's mount goes
    } then;
    bool pulled;
};

class StickPull : public testing::TestWithParam<PullCase> {};

// A fixture over /sys/dev stands for the kernel's block device entries: with the recorder's
// programs stopped, a pulled stick's file system stays mounted, and its package is still
// found at its path on the same file system; only the entry's going tells the pull.
TEST_P(StickPull, OnlyAGoneBlockDeviceOrAGonePackageIsAPull)
{
    const PullCase& c = GetParam();
    world::mount_tmpfs("/usba");
    world::make_dirs(package_dir);
    world::write_file(std::string(package_dir) + "/flash.bin", "package");
    struct stat here {};
    ASSERT_EQ(::stat(package_dir, &here), 0);
    const dev_t device = c.device != 0 ? c.device : here.st_dev;

    world::mount_tmpfs("/sys/dev");
    world::make_dirs("/sys/dev/block");
    const std::string entry = entry_of(device);
    if (c.listed) {
        ASSERT_EQ(::symlink("../../devices/virtual/block/sdb1", entry.c_str()), 0) << entry;
    }

    const up::Stick stick = up::watch_stick(package_dir, device);
    EXPECT_FALSE(up::stick_pulled(stick)) << "before anything changed";
    switch (c.then) {
    case PullCase::nothing:
        break;
    case PullCase::entry_goes:
        ASSERT_EQ(::unlink(entry.c_str()), 0);
        break;
    case PullCase::sysfs_fails:
        ASSERT_EQ(::rename("/sys/dev/block", "/sys/dev/gone"), 0);
        ASSERT_EQ(::symlink("block", "/sys/dev/block"), 0);
        break;
    case PullCase::unmounted:
        ASSERT_EQ(::umount2("/usba", MNT_DETACH), 0);
        break;
    }
    EXPECT_EQ(up::stick_pulled(stick), c.pulled);
}

const PullCase pull_cases[] = {
    {"block_device_leaves", makedev(8, 17), true, PullCase::entry_goes, true},
    {"block_device_past_255_minors_leaves", makedev(259, 300), true, PullCase::entry_goes, true},
    {"block_device_stays", makedev(8, 17), true, PullCase::nothing, false},
    {"sysfs_cannot_answer", makedev(8, 17), true, PullCase::sysfs_fails, false},
    // A kernel or a /sys without the entry: its absence says nothing of the stick.
    {"block_device_never_listed", makedev(8, 17), false, PullCase::nothing, false},
    // Not even an entry that goes counts for a file system on no block device.
    {"no_block_device", 0, true, PullCase::entry_goes, false},
    {"no_block_device_unmounted", 0, false, PullCase::unmounted, true},
    {"block_device_listed_unmounted", makedev(8, 17), true, PullCase::unmounted, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, StickPull, testing::ValuesIn(pull_cases),
                         [](const testing::TestParamInfo<PullCase>& row) {
                             return std::string(row.param.what);
                         });

}  // namespace
}  // namespace dvr
