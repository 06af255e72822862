// Lookups in /proc/mounts: the world's own mount table, and the emulated board's stand-in for
// it where a test needs file-system types this kernel lacks.
#include "storage/disk.h"

#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace dvr {
namespace {

// A tmpfs mounted with `source` as its device, as /proc/mounts then shows it.
void mount_as(const std::string& source, const std::string& dir)
{
    world::make_dirs(dir);
    ASSERT_EQ(::mount(source.c_str(), dir.c_str(), "tmpfs", 0, "size=1m"), 0) << dir;
}

TEST(MountTable, ADevicesDirectoryIsItsFirstMount)
{
    mount_as("/dev/sdb1", "/usba");
    mount_as("/dev/sdb1", "/mnt/ext");   // the same device a second time
    mount_as("/dev/sdc1", "/mnt/" + std::string(60, 'd'));
    struct Case {
        const char* device;
        int found;
        const char* dir;
    };
    const Case cases[] = {
        {"/dev/sdb1", 1, "/usba"},
        {"/dev/sdb", 0, "unchanged"},    // the whole text, not a part of it
        {"/dev/sdd1", 0, "unchanged"},
        {"/dev/sdc1", 0, "unchanged"},   // a directory longer than 63 characters is not copied
        {"tmpfs", 1, "/"},               // the world's root
    };
    for (const Case& c : cases) {
        char dir[DISK_MOUNT_DIR_SIZE];
        std::strcpy(dir, "unchanged");
        EXPECT_EQ(disk_mount_dir_of_device(c.device, dir), c.found) << c.device;
        EXPECT_STREQ(dir, c.dir) << c.device;
    }
    EXPECT_EQ(disk_mounts_contain("/usba tmpfs"), 1);
    EXPECT_EQ(disk_mounts_contain("/usbb"), 0);
}

#if DVR_BOARD_NEWER
TEST(MountTable, AFilesFileSystemIsThatOfItsFirstDirectory)
{
    test::kernel_file("/proc/mounts", "rootfs / rootfs rw 0 0\n"
                                      "/dev/sda1 /hdda xfs rw,noatime,inode64 0 0\n"
                                      "/dev/sdb1 /hddb ext3 rw,noatime 0 0\n"
                                      "/dev/sdc1 /usba vfat rw,noatime 0 0\n"
                                      "/dev/sdd1 /usbb ext4 rw 0 0\n"
                                      "/dev/sde1 /mnt/usbc vfat rw 0 0\n");
    struct Case {
        std::string path;
        int type;
        const char* out;
    };
    const Case cases[] = {
        {"/hdda/20170607/ch01.ps", 3, "find dir=/hdda\ncheck file system = <xfs>\n"},
        {"/hddb/x", 2, "find dir=/hddb\ncheck file system = <ext3>\n"},
        {"/usba/lunvex.exe", 1, "find dir=/usba\ncheck file system = <vfat>\n"},
        {"/usbb/x", 0, "find dir=/usbb\ncheck file system = <ext4>\n"},
        // A directory that contains the prefix is taken: /mnt/usbc for /usbc.
        {"/usbc/x", 1, "find dir=/usbc\ncheck file system = <vfat>\n"},
        {"/usbd/x", 0, "find dir=/usbd\n"},
        {"/hdda", 0, ""},   // no second "/"
        {"", 0, ""},
        // Only the first 127 characters count: the "/" comes too late.
        {"/" + std::string(127, 'a') + "/x", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        test::CaptureOutput output;
        EXPECT_EQ(disk_fs_type_of_path(c.path.c_str()), c.type);
        EXPECT_EQ(output.out(), c.out);
    }
}
#endif

TEST(MountTable, AnUnreadableTableIsSaidAndAnswersNothing)
{
    world::make_dirs(std::string(world::kernel_files_dir) + "/proc");
    ASSERT_EQ(::symlink("/nowhere", (std::string(world::kernel_files_dir) + "/proc/mounts").c_str()), 0);
    test::CaptureOutput output;
    char dir[DISK_MOUNT_DIR_SIZE] = "unchanged";
    EXPECT_EQ(disk_mount_dir_of_device("tmpfs", dir), 0);
    EXPECT_STREQ(dir, "unchanged");
    EXPECT_EQ(disk_mounts_contain("tmpfs"), 0);
    std::string expected = "Error open /proc/mounts\nError open /proc/mounts\n";
#if DVR_BOARD_NEWER
    EXPECT_EQ(disk_fs_type_of_path("/hdda/x"), 0);
    expected += "find dir=/hdda\nError open /proc/mounts\n";
#endif
    EXPECT_EQ(output.out(), expected);
}

}  // namespace
}  // namespace dvr
