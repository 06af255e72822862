// The emulated MTD flash as the kernel's driver and the chip behind it behave: erase,
// page writes with out-of-band bytes, bad blocks, plain writes and injected faults, and the
// partition's block device.
#include "platform/device.hpp"
#include "platform/mtd_abi.hpp"

#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dvr {
namespace {

using platform::dev_close;
using platform::dev_ioctl;
using platform::dev_open;

// A small NAND partition: 4 blocks of 4 pages of 512 bytes, 16 out-of-band bytes a page.
constexpr std::uint32_t page = 512, oob = 16, block = 4 * page, blocks = 4;
constexpr std::uint32_t size = blocks * block;
constexpr const char* nand_description =
    "device = mtd\ntype = nand\nsize = 8K\nerasesize = 2K\nwritesize = 512\noobsize = 16\n"
    "data = /var/lib/flash/nand.data\noob = /var/lib/flash/nand.oob\n"
    "faults = /var/lib/flash/nand.faults\n";

std::string data_file()
{
    return world::read_file("/var/lib/flash/nand.data");
}

std::string oob_file()
{
    return world::read_file("/var/lib/flash/nand.oob");
}

// /dev/mtd0 with the given extra keys, its contents all `fill`.
void make_nand(const std::string& extra = "", char fill = '\0')
{
    world::make_dirs("/var/lib/flash");
    world::write_file("/var/lib/flash/nand.data", std::string(size, fill));
    world::write_file("/var/lib/flash/nand.oob", std::string(size / page * oob, fill));
    ::unlink("/var/lib/flash/nand.faults");
    world::write_file("/dev/mtd0", nand_description + extra);
}

int erase(int fd, std::uint32_t start, std::uint32_t length)
{
    mtd::erase_info_user request {start, length};
    return dev_ioctl(fd, mtd::MEMERASE, &request);
}

int write_page(int fd, std::uint64_t start, const std::string& data, const std::string& spare,
               std::uint8_t mode = mtd::MTD_OPS_PLACE_OOB)
{
    mtd::mtd_write_req request {};
    request.start = start;
    request.len = data.size();
    request.ooblen = spare.size();
    request.usr_data = data.empty() ? 0 : reinterpret_cast<std::uintptr_t>(data.data());
    request.usr_oob = spare.empty() ? 0 : reinterpret_cast<std::uintptr_t>(spare.data());
    request.mode = mode;
    return dev_ioctl(fd, mtd::MEMWRITE, &request);
}

int query(int fd, std::int64_t offset)
{
    return dev_ioctl(fd, mtd::MEMGETBADBLOCK, &offset);
}

int mark(int fd, std::int64_t offset)
{
    return dev_ioctl(fd, mtd::MEMSETBADBLOCK, &offset);
}

TEST(MtdEmulation, EraseSetsABlockAndItsOutOfBandBytesTo0xFF)
{
    make_nand();
    int fd = dev_open("/dev/mtd0", O_RDWR | O_SYNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(erase(fd, block, block), 0) << std::strerror(errno);
    EXPECT_EQ(data_file(), std::string(block, '\0') + std::string(block, '\xFF') +
                               std::string(2 * block, '\0'));
    EXPECT_EQ(oob_file(), std::string(4 * oob, '\0') + std::string(4 * oob, '\xFF') +
                              std::string(8 * oob, '\0'));
    // Two blocks in one request.
    ASSERT_EQ(erase(fd, 2 * block, 2 * block), 0);
    EXPECT_EQ(data_file(), std::string(block, '\0') + std::string(3 * block, '\xFF'));
    dev_close(fd);
}

TEST(MtdEmulation, ProgrammingOnlyClearsBits)
{
    make_nand("", '\xFF');
    int fd = dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    const std::string spare_first(oob, '\xF0'), spare_second(oob, '\x3C');
    ASSERT_EQ(write_page(fd, page, std::string(page, '\xF0'), spare_first), 0);
    EXPECT_EQ(data_file().substr(page, page), std::string(page, '\xF0'));
    // Without an erase in between, the second write only clears more bits.
    ASSERT_EQ(write_page(fd, page, std::string(page, '\x3C'), spare_second), 0);
    EXPECT_EQ(data_file().substr(page, page), std::string(page, '\x30'));
    EXPECT_EQ(oob_file().substr(oob, oob), std::string(oob, '\x30'));
    // After an erase it takes the new bytes as they are.
    ASSERT_EQ(erase(fd, 0, block), 0);
    ASSERT_EQ(write_page(fd, page, std::string(page, '\x3C'), spare_second), 0);
    EXPECT_EQ(data_file().substr(page, page), std::string(page, '\x3C'));
    EXPECT_EQ(oob_file().substr(oob, oob), std::string(oob, '\x3C'));
    // Out-of-band bytes the request leaves out keep what they held.
    ASSERT_EQ(write_page(fd, 2 * page, std::string(page, 'p'), std::string(4, '\x0F')), 0);
    EXPECT_EQ(oob_file().substr(2 * oob, oob), std::string(4, '\x0F') + std::string(12, '\xFF'));
    // Several pages in one request, their out-of-band bytes page after page.
    ASSERT_EQ(erase(fd, block, block), 0);
    std::string two_spares = std::string(oob, 'a') + std::string(oob, 'b');
    ASSERT_EQ(write_page(fd, block, std::string(2 * page, 'd'), two_spares), 0);
    EXPECT_EQ(data_file().substr(block, 2 * page), std::string(2 * page, 'd'));
    EXPECT_EQ(oob_file().substr(4 * oob, 2 * oob), two_spares);
    dev_close(fd);
}

// A second descriptor's writes count: a page erased through one descriptor and written
// through another is no longer taken as erased by the first.
TEST(MtdEmulation, TwoDescriptorsOfOneFlashSeeEachOthersWrites)
{
    make_nand();
    int first = dev_open("/dev/mtd0", O_RDWR);
    int second = dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_EQ(erase(first, 0, block), 0);
    ASSERT_EQ(write_page(second, 0, std::string(page, '\x0F'), ""), 0);
    ASSERT_EQ(write_page(first, 0, std::string(page, '\xF3'), ""), 0);
    EXPECT_EQ(data_file().substr(0, page), std::string(page, '\x03'));
    dev_close(first);
    dev_close(second);
}

TEST(MtdEmulation, RequestsTheDriverRefusesLeaveTheFlashAsItWas)
{
    struct Case {
        const char* what;
        int (*call)(int fd);
        int error;
        int open_flags = O_RDWR;
    };
    static const std::string full(page, 'x');
    const Case cases[] = {
        {"erase from inside a block", [](int fd) { return erase(fd, 100, block); }, EINVAL},
        {"erase of part of a block", [](int fd) { return erase(fd, 0, block / 2); }, EINVAL},
        {"erase past the end", [](int fd) { return erase(fd, 3 * block, 2 * block); }, EINVAL},
        {"erase of a bad block", [](int fd) { return erase(fd, block, block); }, EIO},
        {"erase that fails", [](int fd) { return erase(fd, 2 * block, block); }, EIO},
        {"erase through a read-only descriptor", [](int fd) { return erase(fd, 0, block); },
         EPERM, O_RDONLY},
        {"page write off a page boundary", [](int fd) { return write_page(fd, 10, full, ""); },
         EINVAL},
        {"page write of part of a page",
         [](int fd) { return write_page(fd, 0, std::string(100, 'x'), ""); }, EINVAL},
        {"page write past the end", [](int fd) { return write_page(fd, size, full, ""); },
         EINVAL},
        {"out-of-band bytes alone, more than a page has",
         [](int fd) { return write_page(fd, 0, "", std::string(oob + 1, 'o')); }, EINVAL},
        {"out-of-band bytes alone, at the end",
         [](int fd) { return write_page(fd, size, "", std::string(oob, 'o')); }, EINVAL},
        {"page write in the automatic out-of-band mode",
         [](int fd) { return write_page(fd, 0, full, "", 1); }, EOPNOTSUPP},
        {"page write through a read-only descriptor",
         [](int fd) { return write_page(fd, 0, full, ""); }, EPERM, O_RDONLY},
        {"bad-block query before the start", [](int fd) { return query(fd, -1); }, EINVAL},
        {"bad-block query at the end", [](int fd) { return query(fd, size); }, EINVAL},
        {"plain write off a page boundary",
         [](int fd) {
             ::lseek(fd, 3, SEEK_SET);
             return static_cast<int>(platform::dev_write(fd, full.data(), page));
         },
         EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_nand("bad_blocks = 0x800\nerase_fails = 0x1000\n", '\x5A');
        int fd = dev_open("/dev/mtd0", c.open_flags);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(c.call(fd), -1);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
        dev_close(fd);
        EXPECT_EQ(data_file(), std::string(size, '\x5A'));
        EXPECT_EQ(oob_file(), std::string(size / page * oob, '\x5A'));
    }
}

// What the kernel's driver takes although the upgrade never asks for it, as the kernel's
// NAND simulator answered (tests/vm).
TEST(MtdEmulation, RequestsTheDriverTakesAsItDoes)
{
    make_nand("bad_blocks = 0x800\n", '\xFF');
    int fd = dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    // Nothing to erase is no error, wherever it starts in the partition.
    EXPECT_EQ(erase(fd, 100, 0), 0);
    // A bad block is programmed like any other: only the erase asks about it.
    EXPECT_EQ(write_page(fd, block + page, std::string(page, 'b'), std::string(oob, 'B')), 0);
    EXPECT_EQ(data_file().substr(block + page, page), std::string(page, 'b'));
    EXPECT_EQ(oob_file().substr(5 * oob, oob), std::string(oob, 'B'));
    // Out-of-band bytes past those of the pages written are left out.
    EXPECT_EQ(write_page(fd, 0, std::string(page, 'd'), std::string(oob, 'o') + std::string(oob, 'p')),
              0);
    EXPECT_EQ(oob_file().substr(0, 2 * oob), std::string(oob, 'o') + std::string(oob, '\xFF'));
    // Without data, the out-of-band bytes of the page that holds the start.
    EXPECT_EQ(write_page(fd, 2 * page + 100, "", "xyz"), 0);
    EXPECT_EQ(oob_file().substr(2 * oob, oob), "xyz" + std::string(oob - 3, '\xFF'));
    EXPECT_EQ(data_file().substr(2 * page, page), std::string(page, '\xFF'));
    // Neither data nor out-of-band bytes, or a data buffer of no bytes: nothing is done.
    EXPECT_EQ(write_page(fd, 3 * page, "", ""), 0);
    EXPECT_EQ(write_page(fd, size, "", ""), 0);
    const std::string spare(oob, 'n');
    mtd::mtd_write_req no_bytes {};
    no_bytes.start = 3 * page;
    no_bytes.ooblen = oob;
    no_bytes.usr_data = reinterpret_cast<std::uintptr_t>(spare.data());
    no_bytes.usr_oob = reinterpret_cast<std::uintptr_t>(spare.data());
    EXPECT_EQ(dev_ioctl(fd, mtd::MEMWRITE, &no_bytes), 0);
    dev_close(fd);
    EXPECT_EQ(oob_file().substr(3 * oob, oob), std::string(oob, '\xFF'));
}

// A chip whose pages take writes of their parts (sub-pages), as the kernel's NAND simulator
// does with 512-byte sub-pages of its 2 KiB pages.
TEST(MtdEmulation, SubPagesTakeWritesOfTheirOwn)
{
    world::make_dirs("/var/lib/flash");
    ::unlink("/var/lib/flash/sub.data");
    ::unlink("/var/lib/flash/sub.oob");
    world::write_file("/dev/mtd2", "device = mtd\ntype = nand\nsize = 8K\nerasesize = 2K\n"
                                   "writesize = 512\noobsize = 16\nsubpagesize = 128\n"
                                   "data = /var/lib/flash/sub.data\noob = /var/lib/flash/sub.oob\n");
    int fd = dev_open("/dev/mtd2", O_RDWR);
    ASSERT_GE(fd, 0);
    // From the second sub-page of page 0 into page 1: page 0 takes the out-of-band bytes.
    EXPECT_EQ(write_page(fd, 128, std::string(page, 's'), std::string(oob, 'o')), 0);
    EXPECT_EQ(write_page(fd, 64, std::string(page, 's'), ""), -1);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(platform::dev_lseek(fd, 3 * page, SEEK_SET), 3 * page);
    EXPECT_EQ(platform::dev_write(fd, std::string(256, 'w').data(), 256), 256);
    EXPECT_EQ(platform::dev_write(fd, std::string(100, 'w').data(), 100), -1);
    EXPECT_EQ(errno, EINVAL);
    dev_close(fd);
    const std::string flash = world::read_file("/var/lib/flash/sub.data");
    EXPECT_EQ(flash.substr(0, 2 * page),
              std::string(128, '\xFF') + std::string(page, 's') + std::string(384, '\xFF'));
    EXPECT_EQ(flash.substr(3 * page, page), std::string(256, 'w') + std::string(256, '\xFF'));
    EXPECT_EQ(world::read_file("/var/lib/flash/sub.oob").substr(0, 2 * oob),
              std::string(oob, 'o') + std::string(oob, '\xFF'));
    // A sub-page that does not divide the page is refused.
    world::write_file("/dev/mtd2", "device = mtd\ntype = nand\nsize = 8K\nerasesize = 2K\n"
                                   "writesize = 512\noobsize = 16\nsubpagesize = 200\n");
    EXPECT_EQ(dev_open("/dev/mtd2", O_RDWR), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(MtdEmulation, BadBlockQueriesAnswerFromTheDescription)
{
    struct Case {
        const char* extra;
        std::int64_t offset;
        int answer;
        int error;
    };
    const Case cases[] = {
        {"bad_blocks = 0x800, 0x1800\n", 0x800, 1, 0},
        {"bad_blocks = 0x800, 0x1800\n", 0x1a00, 1, 0},   // any offset inside the block
        {"bad_blocks = 0x800 0x1800\n", 0x1000, 0, 0},
        {"bad_blocks = 2K\n", 0x0, 0, 0},
        {"bad_blocks = 0x900\n", 0x800, 1, 0},            // names the block it lies in
        {"", 0x1800, 0, 0},
        {"bad_block_query = answers\nbad_blocks = 0x0\n", 0x0, 1, 0},
        {"bad_block_query = unsupported\n", 0x0, -1, EOPNOTSUPP},
        {"bad_block_query = fails\n", 0x0, -1, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        make_nand(c.extra);
        int fd = dev_open("/dev/mtd0", O_RDWR);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(query(fd, c.offset), c.answer);
        EXPECT_EQ(errno, c.error);
        dev_close(fd);
    }
    EXPECT_EQ(EOPNOTSUPP, 95);   // the number the upgrade program tells apart
    // NOR flash has no bad blocks.
    world::write_file("/dev/mtd1", "device = mtd\ntype = nor\nsize = 128K\nerasesize = 64K\n");
    int fd = dev_open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(query(fd, 0x10000), 0);
    dev_close(fd);
}

// A driver that stops answering: a process's first N bad-block queries of the partition are
// answered, counted across its opens, and the later ones fail with EIO; a mark still goes
// through.
TEST(MtdEmulation, BadBlockQueriesAfterTheFirstOnesFail)
{
    make_nand("bad_blocks = 0x800\nbad_block_query_fails_after = 3\n");
    int fd = dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(query(fd, 0x0), 0);
    EXPECT_EQ(query(fd, 0x800), 1);
    dev_close(fd);
    fd = dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(query(fd, 0x800), 1);
    for (std::int64_t offset : {0x0, 0x800}) {
        errno = 0;
        EXPECT_EQ(query(fd, offset), -1);
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(mark(fd, 0x1000), 0);
    dev_close(fd);
}

TEST(MtdEmulation, WriteFaultsFailOnceOrEveryTime)
{
    make_nand("write_fails = 0x400\nwrite_fails_once = 0x610\n", '\xFF');
    const std::string data(page, 'w');
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first open" : "opened again");
        int fd = dev_open("/dev/mtd0", O_RDWR);
        ASSERT_GE(fd, 0);
        for (int attempt = 0; attempt < 2; ++attempt) {
            errno = 0;
            EXPECT_EQ(write_page(fd, 0x400, data, ""), -1);
            EXPECT_EQ(errno, EIO);
        }
        // The page that holds the once-fault fails the first time only, in any process:
        // the faults state file remembers it.
        EXPECT_EQ(write_page(fd, 0x600, data, ""), run == 0 ? -1 : 0);
        EXPECT_EQ(write_page(fd, 0x600, data, ""), 0);
        EXPECT_EQ(write_page(fd, 0x200, data, ""), 0);
        dev_close(fd);
    }
    EXPECT_EQ(world::read_file("/var/lib/flash/nand.faults"), "0x610\n");
    std::string flash = data_file();
    EXPECT_EQ(flash.substr(0x400, page), std::string(page, '\xFF'));
    EXPECT_EQ(flash.substr(0x600, page), data);
    EXPECT_EQ(flash.substr(0x200, page), data);
}

TEST(MtdEmulation, PlainWritesProgramAtTheDescriptorsPosition)
{
    world::make_dirs("/var/lib/flash");
    ::unlink("/var/lib/flash/nor.data");
    world::write_file("/dev/mtd1", "device = mtd\ntype = nor\nsize = 128K\nerasesize = 64K\n"
                                   "data = /var/lib/flash/nor.data\nwrite_fails = 0x8000\n");
    int fd = dev_open("/dev/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::dev_lseek(fd, 0x1000, SEEK_SET), 0x1000);
    EXPECT_EQ(platform::dev_write(fd, "\x0F\x3C", 2), 2);
    ASSERT_EQ(platform::dev_lseek(fd, 0x1000, SEEK_SET), 0x1000);
    EXPECT_EQ(platform::dev_write(fd, "\xF3\xFF" "c", 3), 3);
    EXPECT_EQ(platform::dev_lseek(fd, 0, SEEK_CUR), 0x1003);
    // A failed write leaves the position where it was, as the driver does.
    ASSERT_EQ(platform::dev_lseek(fd, 0x7FFF, SEEK_SET), 0x7FFF);
    EXPECT_EQ(platform::dev_write(fd, "ab", 2), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(platform::dev_lseek(fd, 0, SEEK_CUR), 0x7FFF);
    // At the end the write is cut short, then refused.
    ASSERT_EQ(platform::dev_lseek(fd, 0x20000 - 2, SEEK_SET), 0x20000 - 2);
    EXPECT_EQ(platform::dev_write(fd, "xyz", 3), 2);
    EXPECT_EQ(platform::dev_write(fd, "xyz", 3), -1);
    EXPECT_EQ(errno, ENOSPC);
    dev_close(fd);

    std::string flash = world::read_file("/var/lib/flash/nor.data");
    EXPECT_EQ(flash.substr(0xFFF, 5), std::string("\xFF\x03\x3C" "c\xFF", 5));
    EXPECT_EQ(flash.substr(0x7FFF, 2), std::string(2, '\xFF'));
    EXPECT_EQ(flash.substr(0x20000 - 3), std::string("\xFFxy", 3));

    // A NAND page takes a plain write too; its out-of-band bytes stay as they are.
    make_nand("", '\xFF');
    fd = dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::dev_lseek(fd, page, SEEK_SET), page);
    EXPECT_EQ(platform::dev_write(fd, std::string(page, 'n').data(), page), page);
    dev_close(fd);
    EXPECT_EQ(data_file().substr(page, page), std::string(page, 'n'));
    EXPECT_EQ(oob_file(), std::string(size / page * oob, '\xFF'));
}

// The partition's block device: /dev/mtdblock0 over the NAND of /dev/mtd0.
void make_block_device(const std::string& description = "device = mtdblock\n")
{
    world::write_file("/dev/mtdblock0", description);
}

std::string read_device(const char* path, std::size_t count, off_t at = 0)
{
    int fd = dev_open(path, O_RDONLY);
    if (fd < 0)
        return "open failed";
    std::string out(count, '\0');
    platform::dev_lseek(fd, at, SEEK_SET);
    ssize_t got = platform::dev_read(fd, out.data(), count);
    dev_close(fd);
    out.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return out;
}

TEST(MtdBlockEmulation, TheBlockDeviceAndTheCharacterDeviceShowOneFlash)
{
    make_nand("", '\0');
    make_block_device();
    // A block-device write replaces the bytes (no AND with what the flash held), erases
    // and rewrites the blocks it touches, and leaves the rest of them as they were.
    int fd = dev_open("/dev/mtdblock0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(platform::dev_lseek(fd, block - 3, SEEK_SET), block - 3);
    EXPECT_EQ(platform::dev_write(fd, "\xF0\x0Fxyz", 5), 5);
    EXPECT_EQ(platform::dev_lseek(fd, 0, SEEK_CUR), block + 2);
    dev_close(fd);
    std::string expected = std::string(block - 3, '\0') + "\xF0\x0Fxyz" +
                           std::string(size - block - 2, '\0');
    EXPECT_EQ(data_file(), expected);
    EXPECT_EQ(read_device("/dev/mtd0", size), expected);
    // The block's out-of-band bytes went with its erase; the others are untouched.
    EXPECT_EQ(oob_file(), std::string(8 * oob, '\xFF') + std::string(8 * oob, '\0'));

    // What the character device programs, the block device reads.
    fd = dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(erase(fd, 2 * block, block), 0);
    ASSERT_EQ(write_page(fd, 2 * block, std::string(page, 'c'), ""), 0);
    dev_close(fd);
    EXPECT_EQ(read_device("/dev/mtdblock0", page, 2 * block), std::string(page, 'c'));

    // The partition may be named, relative to the block device's description.
    make_block_device("device = mtdblock\nmtd = mtd0\n");
    EXPECT_EQ(read_device("/dev/mtdblock0", page, 2 * block), std::string(page, 'c'));
}

TEST(MtdBlockEmulation, FaultsOfThePartitionFailTheBlockDevicesWrites)
{
    struct Case {
        const char* extra;
        off_t at;
        std::size_t length;
        ssize_t result;
        int error;
        std::string after;   // the flash afterwards
    };
    const std::string fill(block, 'f'), erased(block, '\xFF'), w(block, 'w');
    const Case cases[] = {
        {"", 0, block, block, 0, w + fill + fill + fill},
        {"bad_blocks = 0x800\n", block, 10, -1, EIO, fill + fill + fill + fill},
        {"erase_fails = 0x800\n", block, 10, -1, EIO, fill + fill + fill + fill},
        // The write fault shows after the erase: the block is left erased.
        {"write_fails = 0x810\n", block, 10, -1, EIO, fill + erased + fill + fill},
        {"", size - 4, 8, 4, 0, fill + fill + fill + fill.substr(4) + "wwww"},
        {"", size, 8, -1, ENOSPC, fill + fill + fill + fill},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.extra) + " at " + std::to_string(c.at));
        make_nand(c.extra, 'f');
        make_block_device();
        int fd = dev_open("/dev/mtdblock0", O_RDWR);
        ASSERT_GE(fd, 0);
        platform::dev_lseek(fd, c.at, SEEK_SET);
        errno = 0;
        EXPECT_EQ(platform::dev_write(fd, w.data(), c.length), c.result);
        EXPECT_EQ(errno, c.error);
        // Flash calls belong to the character device.
        mtd::mtd_info_user info {};
        EXPECT_EQ(dev_ioctl(fd, mtd::MEMGETINFO, &info), -1);
        EXPECT_EQ(errno, ENOTTY);
        dev_close(fd);
        EXPECT_EQ(data_file(), c.after);
    }
}

// A power cut kills the writer where it is: the bytes before it are programmed in order, but
// NAND programs a page in one operation, so the page the cut falls in stays as it was.
TEST(MtdBlockEmulation, APowerCutLeavesWholePagesOnNandAndBytesOnNor)
{
    struct Case {
        const char* what;
        bool nand;
        const char* device;
        std::uint64_t cut;   // changes before the power fails: the erase counts one
        std::string after;   // the flash afterwards
    };
    const std::string fill(block, 'f'), erased(block, '\xFF');
    const std::string w(2 * page, 'w');
    const Case cases[] = {
        {"NAND through the block device", true, "/dev/mtdblock0", 1 + page + 188,
         fill + w.substr(0, page) + erased.substr(page) + fill + fill},
        {"NAND on a page boundary", true, "/dev/mtdblock0", 1 + 2 * page,
         fill + w + erased.substr(2 * page) + fill + fill},
        {"NAND through the character device", true, "/dev/mtd0", page + 188,
         fill + w.substr(0, page) + erased.substr(page) + fill + fill},
        {"NOR through the block device", false, "/dev/mtdblock0", 1 + page + 188,
         fill + w.substr(0, page + 188) + erased.substr(page + 188) + fill + fill},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_nand("", 'f');
        const std::string description =
            c.nand ? std::string(nand_description)
                   : "device = mtd\ntype = nor\nsize = 8K\nerasesize = 2K\ndata = /var/lib/flash/nand.data\n"
                     "faults = /var/lib/flash/nand.faults\n";
        world::write_file("/dev/mtd0", description + "power_cut = " + std::to_string(c.cut) + "\n");
        make_block_device();
        // The character device programs only erased flash: its block is erased beforehand.
        if (std::string(c.device) == "/dev/mtd0") {
            std::string flash = data_file();
            flash.replace(block, block, erased);
            world::write_file("/var/lib/flash/nand.data", flash);
        }
        test::ChildResult child = test::run_child([&] {
            int fd = dev_open(c.device, O_RDWR);
            if (fd < 0 || platform::dev_lseek(fd, block, SEEK_SET) != block)
                return 2;
            return platform::dev_write(fd, w.data(), w.size()) == ssize_t(w.size()) ? 0 : 1;
        });
        EXPECT_EQ(child.status, 128 + SIGKILL);
        EXPECT_TRUE(data_file() == c.after);
    }
}

TEST(MtdBlockEmulation, ABlockDeviceWithoutAPartitionDoesNotOpen)
{
    world::write_file("/dev/mtd3", "not a description\n");
    struct Case {
        const char* path;
        const char* description;
        const char* message;
    };
    const Case cases[] = {
        {"/dev/mtdblock2", "device = mtdblock\n",
         "emulated device /dev/mtdblock2: /dev/mtd2 is not an emulated MTD partition\n"},
        {"/dev/mtdblock3", "device = mtdblock\n",
         "emulated device /dev/mtdblock3: /dev/mtd3 is not an emulated MTD partition\n"},
        {"/dev/mtdblock4", "device = mtdblock\nsize = 4K\n",
         "emulated device /dev/mtdblock4: unknown key 'size'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        world::write_file(c.path, c.description);
        test::CaptureOutput output;
        errno = 0;
        EXPECT_EQ(dev_open(c.path, O_RDWR), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(output.err(), c.message);
    }
}

// Unlocking: NOR takes it, NAND drivers lack the call.
TEST(MtdEmulation, UnlockAnswersAsTheFlashTypesDriver)
{
    world::write_file("/dev/mtd1", "device = mtd\ntype = nor\nsize = 128K\nerasesize = 64K\n"
                                   "data = /var/lib/flash/nor.data\n");
    make_nand();
    struct Case {
        const char* path;
        mtd::erase_info_user range;
        int open_flags;
        int result;
        int error;
    };
    const Case cases[] = {
        {"/dev/mtd1", {0, 0x20000}, O_RDWR, 0, 0},
        {"/dev/mtd1", {0x10000, 0x20000}, O_RDWR, -1, EINVAL},
        {"/dev/mtd1", {0, 0x20000}, O_RDONLY, -1, EPERM},
        {"/dev/mtd0", {0, size}, O_RDWR, -1, EOPNOTSUPP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " from " + std::to_string(c.range.start));
        int fd = dev_open(c.path, c.open_flags);
        ASSERT_GE(fd, 0);
        mtd::erase_info_user range = c.range;
        errno = 0;
        EXPECT_EQ(dev_ioctl(fd, mtd::MEMUNLOCK, &range), c.result);
        EXPECT_EQ(errno, c.error);
        dev_close(fd);
    }
}

// A block marked bad stays bad, as the kernel's NAND layer keeps it (tests/vm holds these
// answers and bytes to the kernel's NAND simulator): erased, the first out-of-band byte of
// its first page cleared as the marker, refused by erases, and listed in the state file that
// every later open reads. A block bad already is left as it is.
TEST(MtdEmulation, AMarkedBlockStaysBad)
{
    make_nand("marked_bad = /var/lib/flash/nand.bad\nbad_blocks = 0x1800\n");
    ::unlink("/var/lib/flash/nand.bad");
    int fd = dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(query(fd, block), 0);
    ASSERT_EQ(mark(fd, block), 0) << std::strerror(errno);
    EXPECT_EQ(data_file(), std::string(block, '\0') + std::string(block, '\xFF') +
                               std::string(2 * block, '\0'));
    EXPECT_EQ(oob_file(), std::string(4 * oob, '\0') + '\0' + std::string(4 * oob - 1, '\xFF') +
                              std::string(8 * oob, '\0'));
    EXPECT_EQ(query(fd, block), 1);
    errno = 0;
    EXPECT_EQ(erase(fd, block, block), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(mark(fd, block), 0);
    EXPECT_EQ(mark(fd, 3 * block), 0);   // bad from the description
    EXPECT_EQ(world::read_file("/var/lib/flash/nand.bad"), "0x800\n");
    dev_close(fd);

    fd = dev_open("/dev/mtd0", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(query(fd, block), 1);
    dev_close(fd);
}

TEST(MtdEmulation, MarksTheDriverRefuses)
{
    world::write_file("/dev/mtd1", "device = mtd\ntype = nor\nsize = 128K\nerasesize = 64K\n"
                                   "data = /var/lib/flash/nor.data\n");
    struct Case {
        const char* what;
        const char* path;
        const char* extra;
        int open_flags;
        std::int64_t offset;
        int error;
    };
    const Case cases[] = {
        {"a read-only descriptor", "/dev/mtd0", "", O_RDONLY, 0, EPERM},
        {"before the start", "/dev/mtd0", "", O_RDWR, -1, EINVAL},
        {"at the end", "/dev/mtd0", "", O_RDWR, size, EINVAL},
        {"NOR", "/dev/mtd1", "", O_RDWR, 0, EOPNOTSUPP},
        {"no bad-block support", "/dev/mtd0", "bad_block_query = unsupported\n", O_RDWR, 0, EOPNOTSUPP},
        {"a failing bad-block check", "/dev/mtd0", "bad_block_query = fails\n", O_RDWR, 0, EIO},
        {"a table that cannot be kept", "/dev/mtd0", "marked_bad = /proc/no-such-table\n", O_RDWR, 0, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make_nand(c.extra);
        ::unlink("/dev/mtd0.bad");
        int fd = dev_open(c.path, c.open_flags);
        ASSERT_GE(fd, 0);
        errno = 0;
        EXPECT_EQ(mark(fd, c.offset), -1);
        EXPECT_EQ(errno, c.error);
        dev_close(fd);
        // Nothing changed.
        EXPECT_EQ(data_file(), std::string(size, '\0'));
        EXPECT_EQ(::access("/dev/mtd0.bad", F_OK), -1);
    }
}

// Worn-out cells: bytes whose bits no erase sets, and neither the erase nor a write says so.
TEST(MtdEmulation, StuckBytesStayZeroThroughEraseAndWrite)
{
    make_nand("stuck_zero = 0x803\n", '\xFF');
    int fd = dev_open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(erase(fd, block, block), 0);
    EXPECT_EQ(data_file().substr(block, 8), std::string("\xFF\xFF\xFF\0\xFF\xFF\xFF\xFF", 8));
    ASSERT_EQ(write_page(fd, block, std::string(page, 'w'), ""), 0);
    std::string written(page, 'w');
    written[3] = '\0';
    EXPECT_EQ(data_file().substr(block, page), written);
    dev_close(fd);
}

// A partition whose driver let it go after the first opens: the node is there, the device
// is not (ENODEV). Counted per process, on the character device only.
TEST(MtdEmulation, OpensAfterTheFirstOnesFail)
{
    world::make_dirs("/var/lib/flash");
    world::write_file("/dev/mtd3", "device = mtd\ntype = nor\nsize = 128K\nerasesize = 64K\n"
                                   "data = /var/lib/flash/lost.data\nopen_fails_after = 2\n");
    world::write_file("/dev/mtdblock3", "device = mtdblock\n");
    for (int expected : {0, 0, -1}) {
        errno = 0;
        int fd = dev_open("/dev/mtd3", O_RDWR);
        EXPECT_EQ(fd < 0 ? -1 : 0, expected);
        if (fd >= 0)
            dev_close(fd);
        else
            EXPECT_EQ(errno, ENODEV);
    }
    int block_fd = dev_open("/dev/mtdblock3", O_RDWR);
    EXPECT_GE(block_fd, 0);
    dev_close(block_fd);
}

}  // namespace
}  // namespace dvr
