// The mount-point test every disk operation of the library starts from.
#include "platform/mount_point.h"

#include "tests/world/world.hpp"

#include <gtest/gtest.h>

namespace dvr {
namespace {

TEST(DiskIsMountPoint, ADiskIsMountedWhereItsFileSystemIsNotTheRoots)
{
    world::mount_tmpfs("/hddb");
    world::write_file("/hddb/ch01.ps", "x");
    world::make_dirs("/hdda/aging");
    struct Case {
        const char* path;
        int mounted;
    };
    const Case cases[] = {
        {"/hdda", 0},          // a plain directory of the root file system
        {"/hdda/aging", 0},
        {"/", 0},              // the root compared with itself
        {"/hddb", 1},
        {"/hddb/ch01.ps", 1},  // anything inside a mounted disk
        {"/hddz", 0},          // missing: nothing is mounted there
        {"", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(disk_is_mount_point(c.path), c.mounted) << "'" << c.path << "'";
}

}  // namespace
}  // namespace dvr
