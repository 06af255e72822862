// The emulated SCSI disk and the kernel files of an emulated board: what the storage code
// asks of a disk and of /proc, answered as the sd driver and a recorder's kernel answer.
#include "platform/device.hpp"
#include "platform/kernel_files.hpp"
#include "platform/scsi_abi.hpp"

#include "tests/support/disk_fixtures.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace dvr {
namespace {

using platform::dev_ioctl;
using platform::dev_open;
using platform::UniqueDevice;

TEST(ScsiEmulation, TheDiskTellsItsAddressAndItsHostsBusPosition)
{
    struct Case {
        const char* what;
        test::ScsiDisk disk;
        std::uint32_t dev_id;
        // The bus name comes back through a 64-byte buffer.
        const char* bus;   // the 64 bytes after the request, up to the first zero
    };
    // The expected dev_id packs host into bits 24–31, channel into 16–23, lun into 8–15 and id
    // into 0–7. For example, host 6 and lun 2 give 0x06000200.
    const Case cases[] = {
        {"a SATA port", {.host = 0, .channel = 1, .id = 0, .lun = 0, .unique_id = 1, .bus = "ata2"}, 0x00010000, "ata2"},
        {"a USB stick", {.host = 6, .channel = 0, .id = 0, .lun = 2, .unique_id = 7, .bus = "2-1:1.0"}, 0x06000200,
         "2-1:1.0"},
        {"all fields", {.host = 255, .channel = 254, .id = 253, .lun = 252, .unique_id = 0xFFFFFFFF, .bus = "x"},
         0xFFFEFCFD, "x"},
        // sd copies at most 20 bytes and no terminator.
        {"a long bus name", {.unique_id = 3, .bus = "0000:00:1f.2-host-1234567890"}, 0, "0000:00:1f.2-host-12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case rewrites the description at /dev/sdb before opening it again.
        test::scsi_disk("/dev/sdb", c.disk);
        UniqueDevice fd(dev_open("/dev/sdb", O_RDONLY));
        ASSERT_TRUE(fd) << std::strerror(errno);
        // The fields are pre-filled with a pattern, so any field the emulation left unset would
        // not match the expected values.
        scsi::scsi_idlun id {0x5A5A5A5A, 0x5A5A5A5A};
        ASSERT_EQ(dev_ioctl(fd.get(), scsi::SCSI_IOCTL_GET_IDLUN, &id), 0);
        EXPECT_EQ(id.dev_id, c.dev_id);
        EXPECT_EQ(id.host_unique_id, c.disk.unique_id);
        // The zeroed buffer supplies the terminator that the copy does not write.
        char bus[64] = {};
        ASSERT_EQ(dev_ioctl(fd.get(), scsi::SCSI_IOCTL_GET_PCI, bus), 0);
        EXPECT_STREQ(bus, c.bus);
    }
}

TEST(ScsiEmulation, OtherRequestsFailAsTheDriverAnswersThem)
{
    // A disk described without a bus position.
    test::scsi_disk("/dev/sdc", {.unique_id = 1});   // no bus position
    UniqueDevice fd(dev_open("/dev/sdc", O_RDONLY));
    ASSERT_TRUE(fd);
    char bus[64] = {};
    // With no bus position, SCSI_IOCTL_GET_PCI fails with ENXIO.
    EXPECT_EQ(dev_ioctl(fd.get(), scsi::SCSI_IOCTL_GET_PCI, bus), -1);
    EXPECT_EQ(errno, ENXIO);
    std::uint64_t size = 0;
    // The emulated disk does not answer a size request, so the ioctl fails with ENOTTY.
    EXPECT_EQ(dev_ioctl(fd.get(), BLKGETSIZE64, &size), -1);
    EXPECT_EQ(errno, ENOTTY);
    // A null argument fails with EFAULT.
    EXPECT_EQ(dev_ioctl(fd.get(), scsi::SCSI_IOCTL_GET_IDLUN, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST(ScsiEmulation, ContentsAreReadAndWrittenInTheDataFile)
{
    test::scsi_disk("/dev/sdd", {.data = "/var/lib/sdd.img"});
    world::write_file("/var/lib/sdd.img", std::string(1024, 'a'));
    {
        UniqueDevice fd(dev_open("/dev/sdd", O_RDWR));
        ASSERT_TRUE(fd);
        // Writes 0x55 0xAA at offsets 510 and 511 of the data file.
        ASSERT_EQ(platform::dev_lseek(fd.get(), 510, SEEK_SET), 510);
        ASSERT_EQ(platform::dev_write(fd.get(), "\x55\xAA", 2), 2);
        // The fourth zero byte terminates the three bytes read, so EXPECT_STREQ can compare them.
        char first[4] = {};
        ASSERT_EQ(platform::dev_lseek(fd.get(), 0, SEEK_SET), 0);
        ASSERT_EQ(platform::dev_read(fd.get(), first, 3), 3);
        EXPECT_STREQ(first, "aaa");
    }
    const std::string data = world::read_file("/var/lib/sdd.img");
    // Offsets 508 and 509 keep their 'a' bytes, and the two written bytes follow.
    EXPECT_EQ(data.substr(508, 4), "aa\x55\xAA");
    // A write inside the data file does not change its size.
    EXPECT_EQ(data.size(), 1024u);
}

TEST(ScsiEmulation, ADriveWithoutItsMediumOrABadDescriptionDoesNotOpen)
{
    // The description names a data file that does not exist, so the open fails with ENOMEDIUM.
    world::write_file("/dev/sde", "device = scsi\ndata = /var/lib/none.img\n");
    EXPECT_EQ(dev_open("/dev/sde", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOMEDIUM);

    struct Case {
        const char* description;
        const char* message;
    };
    // A channel outside 0 to 255, a negative unique_id, and an unknown key are each refused with
    // EINVAL and a message naming the device and key.
    const Case cases[] = {
        {"device = scsi\nchannel = 256\n", "emulated device /dev/sdf: bad value for 'channel': 0 to 255\n"},
        {"device = scsi\nunique_id = -1\n", "emulated device /dev/sdf: bad value for 'unique_id': -1\n"},
        {"device = scsi\nsize = 1G\n", "emulated device /dev/sdf: unknown key 'size'\n"},
    };
    for (const Case& c : cases) {
        world::write_file("/dev/sdf", c.description);
        // Captures the error output so the message can be compared exactly.
        test::CaptureOutput output;
        EXPECT_EQ(dev_open("/dev/sdf", O_RDONLY), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(output.err(), c.message);
    }
}

TEST(KernelFiles, TheBoardsFileComesFirstAndTheKernelsOtherwise)
{
    // A file this kernel lacks, one it has, and one the board replaces.
    world::bind_proc_fixture("/proc/scsi/scsi", "Attached devices:\n");
    // The board's own /proc/mounts, which takes the place of the kernel's.
    test::kernel_file("/proc/mounts", "/dev/sdb1 /usba vfat rw 0 0\n");
    struct Case {
        const char* path;
        bool exists;
        std::string starts;   // the first bytes read; empty: the open fails
    };
    // An empty starts value means no readable file is expected. A directory may still open, but
    // reading it must fail.
    const Case cases[] = {
        {"/proc/scsi/scsi", true, "Attached devices:\n"},
        {"/proc/scsi", true, ""},                          // a directory of the board's: there, no file
        {"/proc/mounts", true, "/dev/sdb1 /usba vfat"},
        {"/proc/partitions", true, "major minor"},         // the kernel's own
        {"/proc/ide/ide0/hda/model", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::kernel_file_exists(c.path), c.exists);
        // Opened whether or not the case expects a file, so that the empty-starts branch can check
        // a descriptor that did open.
        const int fd = platform::open_kernel_file(c.path);
        if (c.starts.empty()) {
            if (fd >= 0) {
                char byte;
                EXPECT_EQ(::read(fd, &byte, 1), -1);   // a directory: EISDIR
                ::close(fd);
            }
            continue;
        }
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Reads exactly as many bytes as the expected prefix holds.
        std::string got(c.starts.size(), '\0');
        EXPECT_EQ(::read(fd, got.data(), got.size()), static_cast<ssize_t>(got.size()));
        EXPECT_EQ(got, c.starts);
        ::close(fd);
    }
    // A link that leads nowhere: a file that is there but cannot be opened.
    ASSERT_EQ(::symlink("/nowhere", (std::string(world::kernel_files_dir) + "/proc/partitions").c_str()), 0);
    // The board's dangling link counts as present and is not skipped in favour of the kernel's
    // /proc/partitions. Opening it fails with ENOENT instead.
    EXPECT_TRUE(platform::kernel_file_exists("/proc/partitions"));
    EXPECT_EQ(platform::open_kernel_file("/proc/partitions"), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace dvr
