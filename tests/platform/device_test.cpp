// The device seam: real devices, plain files and emulated flash behind one interface.
#include "platform/device.hpp"
#include "platform/emul/board.hpp"
#include "platform/emul/description.hpp"
#include "platform/mtd_abi.hpp"
#include "platform/process.hpp"

#include "tests/support/emulator.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace dvr {
namespace {

using platform::dev_close;
using platform::dev_ioctl;
using platform::dev_open;

off_t file_size(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Each description is written to /dev/mtd2 and opened through the seam, and MEMGETINFO must report
// the geometry it gives. The NOR case shows that comment lines, missing spaces around '=', padded
// values and hex sizes are all accepted. It also shows that NOR reports a writesize of 1, no
// out-of-band bytes and the bit-writeable flag, although its description names none of these.
TEST(DeviceSeam, EmulatedFlashReportsItsGeometry)
{
    struct Case {
        const char* description;
        std::uint8_t type;
        std::uint32_t flags, size, erasesize, writesize, oobsize;
    };
    // The NAND out-of-band file expected at 194 is 4M / 2048 = 2048 pages times 64 bytes, that is
    // 131072 bytes.
    const Case cases[] = {
        {"device = mtd\ntype = nand\nsize = 4M\nerasesize = 128K\nwritesize = 2048\noobsize = 64\n",
         mtd::MTD_NANDFLASH, mtd::MTD_WRITEABLE, 4u << 20, 128u << 10, 2048, 64},
        {"# the old board's kernel partition\ndevice=mtd\n  type = nor \nsize = 0x360000\n"
         "erasesize = 0x10000\n",
         mtd::MTD_NORFLASH, mtd::MTD_WRITEABLE | mtd::MTD_BIT_WRITEABLE, 0x360000, 0x10000, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        // The description file itself stands at the device path. Its .data and .oob state files
        // are removed so that every case starts from a flash that has never been used.
        world::write_file("/dev/mtd2", c.description);
        ::unlink("/dev/mtd2.data");
        ::unlink("/dev/mtd2.oob");
        int fd = dev_open("/dev/mtd2", O_RDWR | O_SYNC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        mtd::mtd_info_user info {};
        // Filling with 0x5A before the call makes any field the ioctl leaves untouched fail its
        // comparison, instead of passing by chance as zero.
        std::memset(&info, 0x5A, sizeof info);
        ASSERT_EQ(dev_ioctl(fd, mtd::MEMGETINFO, &info), 0);
        EXPECT_EQ(info.type, c.type);
        EXPECT_EQ(info.flags, c.flags);
        EXPECT_EQ(info.size, c.size);
        EXPECT_EQ(info.erasesize, c.erasesize);
        EXPECT_EQ(info.writesize, c.writesize);
        EXPECT_EQ(info.oobsize, c.oobsize);
        // An unknown request fails as the driver's would.
        EXPECT_EQ(dev_ioctl(fd, 0x4D99, nullptr), -1);
        // errno is read right after the -1 from the request the driver does not know.
        EXPECT_EQ(errno, ENOTTY);

        // A new flash is erased: its state files hold 0xFF, data and out-of-band bytes.
        EXPECT_EQ(file_size("/dev/mtd2.data"), static_cast<off_t>(c.size));
        unsigned char b[3] = {};
        // Seeks to the last three bytes of the flash, 0x35FFFD for the NOR partition, and reads
        // them back through the seam.
        ASSERT_EQ(platform::dev_lseek(fd, c.size - 3, SEEK_SET), static_cast<off_t>(c.size - 3));
        ASSERT_EQ(platform::dev_read(fd, b, 3), 3);
        // The AND of the three bytes equals 0xFF only if every one of them is 0xFF.
        EXPECT_EQ(b[0] & b[1] & b[2], 0xFF);
        // A flash without out-of-band bytes gets no .oob file at all, so stat fails and file_size
        // gives -1.
        if (c.oobsize)
            EXPECT_EQ(file_size("/dev/mtd2.oob"), static_cast<off_t>(c.size / c.writesize * c.oobsize));
        else
            EXPECT_EQ(file_size("/dev/mtd2.oob"), -1);
        EXPECT_EQ(dev_close(fd), 0);
    }
}

// A description can make the driver's MEMGETINFO answer sizes a program cannot work with;
// the flash itself keeps its own geometry.
TEST(DeviceSeam, ADescriptionCanMakeTheDriverReportOtherGeometry)
{
    // 1M in 128K erase blocks makes eight blocks. The reported_* keys appended in each case change
    // only what MEMGETINFO answers.
    const std::string flash = "device = mtd\ntype = nand\nsize = 1M\nerasesize = 128K\n"
                              "writesize = 2048\noobsize = 64\n";
    struct Case {
        const char* keys;
        std::uint32_t size, erasesize, writesize, oobsize;
    };
    // The empty case reports the real geometry. The others report zero or a shrunken size exactly
    // as written.
    const Case cases[] = {
        {"", 1u << 20, 128u << 10, 2048, 64},
        {"reported_erasesize = 0\n", 1u << 20, 0, 2048, 64},
        {"reported_writesize = 0\nreported_oobsize = 0\n", 1u << 20, 128u << 10, 0, 0},
        {"reported_size = 0x800\n", 0x800, 128u << 10, 2048, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        world::write_file("/dev/mtd2", flash + c.keys);
        ::unlink("/dev/mtd2.data");
        ::unlink("/dev/mtd2.oob");
        int fd = dev_open("/dev/mtd2", O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        mtd::mtd_info_user info {};
        ASSERT_EQ(dev_ioctl(fd, mtd::MEMGETINFO, &info), 0);
        EXPECT_EQ(info.size, c.size);
        EXPECT_EQ(info.erasesize, c.erasesize);
        EXPECT_EQ(info.writesize, c.writesize);
        EXPECT_EQ(info.oobsize, c.oobsize);
        // The last block is erased as the real geometry has it.
        mtd::erase_info_user last {7u << 17, 1u << 17};
        // Erasing at 7 << 17 = 917504 for 131072 bytes covers the eighth and last block. It
        // succeeds even when the erase size reads as 0 or the size as 0x800, and the data file
        // keeps its full 1M.
        EXPECT_EQ(dev_ioctl(fd, mtd::MEMERASE, &last), 0);
        EXPECT_EQ(file_size("/dev/mtd2.data"), 1 << 20);
        EXPECT_EQ(dev_close(fd), 0);
    }
    // A reported value that is not a size refuses the whole open with EINVAL. A stderr line names
    // the device, the key and the text given.
    world::write_file("/dev/mtd2", flash + "reported_erasesize = lots\n");
    test::CaptureOutput output;
    EXPECT_EQ(dev_open("/dev/mtd2", O_RDWR), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(output.err(), "emulated device /dev/mtd2: bad value for 'reported_erasesize': lots\n");
}

// The board setting read_fails: a plain file whose medium cannot give one of its bytes.
TEST(BoardSettings, AFileCanBeMadeUnreadableAtAnOffset)
{
    // 100 bytes cycling through A to Z. Only the byte counts of the reads are checked, not the
    // contents.
    std::string bytes;
    for (int i = 0; i < 100; ++i)
        bytes += static_cast<char>('A' + i % 26);
    world::write_file("/tmp/package", bytes);
    world::write_file("/tmp/other", bytes);
    // The board's settings are saved here and written back at the end, at 305.
    const std::string board = world::read_file(emul::board_settings_path);

    // Reads of 30 bytes at 0, on from there, at 40, at 30 and at 50, with the byte at 40
    // failing once `passes` reads of it went through: what each read gives. A read that
    // starts before the bad byte gives the bytes before it.
    struct Case {
        const char* setting;
        const char* file;
        const char* answers;
    };
    // Five full reads: the answer expected wherever the setting does not apply.
    const char* whole = "30 30 30 30 30";
    // In the first case the read at 0 gives 30 bytes, and the next goes on from 30 but stops
    // before byte 40, giving 10. The read at 40 fails with EIO, the one at 30 again gives 10, and
    // the one at 50 lies past the bad byte, giving 30. A count of passes lets that many reads
    // cross byte 40 first. With 2, the second and third reads cross, and the fourth stops at 10.
    const Case cases[] = {
        {"/tmp/package 40", "/tmp/package", "30 10 EIO 10 30"},
        {"/tmp/package 40 0", "/tmp/package", "30 10 EIO 10 30"},
        {"/tmp/package 40 1", "/tmp/package", "30 30 EIO 10 30"},
        {"/tmp/package 0x28 2", "/tmp/package", "30 30 30 10 30"},
        {"/tmp/package 40 3", "/tmp/package", whole},
        {"/tmp/package 40", "/tmp/other", whole},      // another file
        {"/tmp/package", "/tmp/package", whole},       // no offset: a bad setting
        {"tmp/package 40", "/tmp/package", whole},     // not an absolute path
        {"/tmp/package 40 1 2", "/tmp/package", whole},
    };
    // The last four cases all read whole: a different file, a setting without an offset, a
    // relative path, and a setting with a fourth field.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + ", " + c.file);
        world::write_file(emul::board_settings_path,
                          "device = board\nread_fails = " + std::string(c.setting) + "\n");
        // A process reads the settings once: each case is a program of its own.
        const test::ChildResult r = test::run_child([&] {
            // Each failing step returns its own status, 2, 3 or 4, so a nonzero status tells which
            // step broke.
            int fd = dev_open(c.file, O_RDONLY);
            if (fd < 0)
                return 2;
            char buf[30];
            std::string answers;
            // An offset of -1 means no seek: the read goes on from where the previous one stopped.
            for (off_t at : {off_t(0), off_t(-1), off_t(40), off_t(30), off_t(50)}) {
                if (at >= 0 && platform::dev_lseek(fd, at, SEEK_SET) != at)
                    return 3;
                const ssize_t n = platform::dev_read(fd, buf, sizeof buf);
                // strerrorname_np gives the symbolic name, such as EIO, which is the form the
                // expected answers use.
                answers += (answers.empty() ? "" : " ") +
                           (n < 0 ? std::string(strerrorname_np(errno)) : std::to_string(n));
            }
            // The answers go to stdout and come back as r.out for the comparison at 295.
            std::fputs(answers.c_str(), stdout);
            return dev_close(fd) == 0 ? 0 : 4;
        });
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.answers);
    }
    // A regular file has no driver to ask, one with bad reads neither.
    world::write_file(emul::board_settings_path, "device = board\nread_fails = /tmp/package 40\n");
    // Even with read_fails naming it, the plain file answers MEMGETINFO with ENOTTY.
    const test::ChildResult r = test::run_child([] {
        int fd = dev_open("/tmp/package", O_RDONLY);
        char info[64];
        // The 64-byte buffer only gives the ioctl somewhere to write.
        return fd >= 0 && dev_ioctl(fd, mtd::MEMGETINFO, info) == -1 && errno == ENOTTY ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    world::write_file(emul::board_settings_path, board);
}

TEST(DeviceSeam, FlashContentsOutliveTheDescriptor)
{
    // The data key names the state file relative to the description's directory, as the read of
    // /dev/state/mtd0.bin at 322 shows. That directory is made before the open.
    world::write_file("/dev/mtd0", "device = mtd\ntype = nor\nsize = 64K\nerasesize = 64K\n"
                                   "data = state/mtd0.bin\n");
    world::make_dirs("/dev/state");
    int fd = dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    // Writes to an erased NOR, then closes and reopens read-only, so the read can only find the
    // bytes in the state file.
    ASSERT_EQ(platform::dev_write(fd, "boot", 4), 4);
    dev_close(fd);
    fd = dev_open("/dev/mtd0", O_RDONLY);
    char text[5] = {};
    ASSERT_EQ(platform::dev_read(fd, text, 4), 4);
    EXPECT_STREQ(text, "boot");
    dev_close(fd);
    // The fifth byte is still 0xFF: the write changed only the four bytes it covered.
    EXPECT_EQ(world::read_file("/dev/state/mtd0.bin").substr(0, 5), std::string("boot\xFF", 5));
}

// /dev/mtd3 holds erased-looking bytes but no description, so the seam treats it as an ordinary
// file. The expected errno comes through test::ioctl_errno for both the file and the real device.
TEST(DeviceSeam, PlainFilesAndRealDevicesGetTheKernelsAnswer)
{
    // A regular file that holds no description is a file: the kernel refuses the ioctl.
    world::write_file("/dev/mtd3", std::string(4096, '\xFF'));
    // And a character device is the real thing.
    for (const char* path : {"/dev/mtd3", "/dev/null"}) {
        SCOPED_TRACE(path);
        int fd = dev_open(path, O_RDWR);
        ASSERT_GE(fd, 0);
        mtd::mtd_info_user info {};
        EXPECT_EQ(dev_ioctl(fd, mtd::MEMGETINFO, &info), -1);
        EXPECT_EQ(errno, test::ioctl_errno(ENOTTY));
        dev_close(fd);
    }
    // A path that does not exist fails the open with ENOENT.
    EXPECT_EQ(dev_open("/dev/mtd9", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

// Every broken description makes the open fail with EINVAL. stderr must start with the device
// prefix and contain the reason. A size of 100 is no multiple of 64K, and a write_fails offset of
// 64K equals the 65536-byte size. In erase_fails the list is checked item by item, so 0x10 passes
// and "page" is named.
TEST(DeviceSeam, ABrokenDescriptionIsRefusedWithItsReason)
{
    struct Case {
        const char* description;
        const char* reason;
    };
    const Case cases[] = {
        {"device = mtd\ntype = nor\nsize = 64K\nerasesize = 64K\ncolour = red\n",
         "unknown key 'colour'"},
        {"device = mtd\ntype = nand\nsize = 100\nerasesize = 64K\nwritesize = 2048\noobsize = 64\n",
         "size must be a whole number of erase blocks"},
        {"device = mtd\ntype = nor\nsize = 64K\nsize = 128K\n", "key 'size' given twice"},
        {"device = mtd\ntype = nor\nsize = lots\nerasesize = 64K\n", "bad value for 'size'"},
        {"device = mtd\ntype = nor\nsize = 64K\nerasesize = 64K\nbad_blocks = 0\n",
         "NOR flash has no pages, out-of-band bytes or bad blocks"},
        {"device = mtd\ntype = nor\nsize = 64K\nerasesize = 64K\nwrite_fails = 64K\n",
         "bad offset for 'write_fails': 64K (the partition has 65536 bytes)"},
        {"device = mtd\ntype = nor\nsize = 64K\nerasesize = 64K\nerase_fails = 0x10, page\n",
         "bad offset for 'erase_fails': page"},
        {"device = mtd\ntype = nor\nsize = 64K\nerasesize = 64K\nbad_block_query = never\n",
         "bad_block_query must be answers, unsupported or fails"},
        {"device = mtd\ntype = disk\n", "type must be nand or nor"},
        {"device = toaster\n", "unknown device family 'toaster'"},
    };
    for (const Case& c : cases) {
        world::write_file("/dev/mtd5", c.description);
        test::CaptureOutput output;
        EXPECT_EQ(dev_open("/dev/mtd5", O_RDWR), -1) << c.description;
        EXPECT_EQ(errno, EINVAL);
        std::string err = output.err();
        // rfind with position 0 returns 0 only when err begins with the prefix.
        EXPECT_EQ(err.rfind("emulated device /dev/mtd5: ", 0), 0u) << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
    // A state file of the wrong size is not silently replaced.
    world::write_file("/dev/mtd6", "device = mtd\ntype = nor\nsize = 64K\nerasesize = 64K\n");
    // A 5-byte state file under a 64K flash makes the open fail, and the file is left as it was,
    // not replaced by an erased one.
    world::write_file("/dev/mtd6.data", "short");
    test::CaptureOutput output;
    EXPECT_EQ(dev_open("/dev/mtd6", O_RDWR), -1);
    EXPECT_NE(output.err().find("/dev/mtd6.data holds 5 bytes, not 65536"), std::string::npos);
    EXPECT_EQ(world::read_file("/dev/mtd6.data"), "short");
}

// dup2 puts /dev/null on the number the emulated flash had, bypassing dev_close. The seam must
// then answer for the new file, so MEMGETINFO gets the kernel's ENOTTY.
TEST(DeviceSeam, ADescriptorReusedBehindTheSeamIsNotEmulated)
{
    world::write_file("/dev/mtd0", "device = mtd\ntype = nor\nsize = 64K\nerasesize = 64K\n");
    int fd = dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    // Closed without the seam, and the number handed to another file.
    int null = ::open("/dev/null", O_RDWR);
    ASSERT_EQ(::dup2(null, fd), fd);
    ::close(null);
    int other = fd;
    mtd::mtd_info_user info {};
    EXPECT_EQ(dev_ioctl(other, mtd::MEMGETINFO, &info), -1);
    EXPECT_EQ(errno, test::ioctl_errno(ENOTTY));
    ::close(other);
}

// parse_size takes decimal, hex after 0x or 0X, and uppercase K, M and G as powers of 1024. It
// gives no value for an empty text, a lowercase suffix, a bare prefix or suffix, a sign, or
// anything beyond 64 bits. The 20-digit decimal and the 17-digit hex both overflow.
TEST(DeviceSeam, SizesInDescriptions)
{
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"4096", 4096},       {"0x7D00000", 0x7D00000}, {"0X10", 16},   {"64K", 65536},
        {"50M", 50u << 20},   {"1G", 1u << 30},          {"", {}},       {"12k", {}},
        {"0x", {}},           {"K", {}},                 {"-1", {}},     {"99999999999999999999", {}},
        {"0xFFFFFFFFFFFFFFFFF", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(emul::parse_size(c.text), c.value) << c.text;
}

// wait_scale is taken only from a board-family file, and only as a number from 0 to 1. Above 1,
// text, another family or no file at all leave the scale at 1.0.
TEST(BoardSettings, WaitScaleComesFromTheEmulatedBoardOnly)
{
    struct Case {
        const char* settings;   // nullptr: no file, as on a real board
        double scale;
    };
    const Case cases[] = {
        {"device = board\nwait_scale = 0.25\n", 0.25},
        {"device = board\nwait_scale = 0\n", 0.0},
        {"device = board\n", 1.0},
        {"device = board\nwait_scale = 3\n", 1.0},     // never longer than real
        {"device = board\nwait_scale = fast\n", 1.0},
        {"device = mtd\nwait_scale = 0.5\n", 1.0},     // not the board's settings
        {nullptr, 1.0},
    };
    const std::string settings = world::read_file(emul::board_settings_path);
    for (const Case& c : cases) {
        if (c.settings)
            world::write_file(emul::board_settings_path, c.settings);
        else
            ::unlink(emul::board_settings_path);
        // A process reads the settings once: each case is a program of its own.
        const test::ChildResult r = test::run_child([&] { return emul::wait_scale() == c.scale ? 0 : 1; });
        EXPECT_EQ(r.status, 0) << (c.settings ? c.settings : "no file") << r.err;
    }
    world::write_file(emul::board_settings_path, settings);
}

// The first process keeps the 0.25 it read, even after it rewrites the file itself. Its own child,
// started after the rewrite, reads 0.5.
TEST(BoardSettings, AProcessKeepsTheSettingsItReadAndAForkedChildReadsThemAnew)
{
    const std::string settings = world::read_file(emul::board_settings_path);
    world::write_file(emul::board_settings_path, "device = board\nwait_scale = 0.25\n");
    const test::ChildResult r = test::run_child([] {
        const double first = emul::wait_scale();
        world::write_file(emul::board_settings_path, "device = board\nwait_scale = 0.5\n");
        const double again = emul::wait_scale();
        const test::ChildResult child = test::run_child([] { return emul::wait_scale() == 0.5 ? 0 : 1; });
        return first == 0.25 && again == 0.25 && child.status == 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0) << r.err;
    world::write_file(emul::board_settings_path, settings);
}

}  // namespace
}  // namespace dvr
