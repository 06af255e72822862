// The erase and write of one image on small emulated partitions: what lands on the flash,
// what is printed, and what the progress lines show. The screen calls are taken at link time
// (--wrap), so the texts and rectangles are seen exactly as the writer hands them over.
#include "upgrade/image_table.hpp"
#include "upgrade/upgrade.h"

#include "platform/device.hpp"
#include "platform/mtd_abi.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Drawn {
    int x, y;
    std::string text;
    bool operator==(const Drawn&) const = default;
};
struct Refreshed {
    int x, y, width, height;
    bool operator==(const Refreshed&) const = default;
};
std::vector<Drawn> drawn;
std::vector<Refreshed> refreshed;

}  // namespace

extern "C" void __wrap_up_draw_text(int x, int y, const char* text)
{
    drawn.push_back({x, y, text});
}

extern "C" void __wrap_up_fb_refresh(up_global_t*, int x, int y, int width, int height)
{
    refreshed.push_back({x, y, width, height});
}

namespace dvr {
namespace {

constexpr int line1_x = 155, line1_y = 360, line2_x = 155, line2_y = 380;
constexpr std::uint32_t package_offset = 0x400;   // the image's region starts here

// Byte i of package unit k's page, and of its out-of-band bytes: neither 0x00 nor 0xFF.
char page_byte(int k, std::size_t i)
{
    return static_cast<char>((k * 31 + static_cast<int>(i) * 7) % 254 + 1);
}
char oob_byte(int k, std::size_t j)
{
    return static_cast<char>(0x80 + (k + static_cast<int>(j)) % 64);
}

struct Geometry {
    std::uint32_t writesize, oobsize, erasesize, size;
    bool nand = true;
};

// One image's partition at /dev/mtd0 and its region in /tmp/flash.bin, in the image's slot.
class Fixture {
public:
    Fixture(int index, Geometry g, const std::string& extra_keys, char fill)
        : index_(index), g_(g)
    {
        world::make_dirs("/var/lib/flash");
        std::string d = "device = mtd\ntype = " + std::string(g.nand ? "nand" : "nor") +
                        "\nsize = " + std::to_string(g.size) +
                        "\nerasesize = " + std::to_string(g.erasesize) + "\n";
        if (g.nand)
            d += "writesize = " + std::to_string(g.writesize) + "\noobsize = " +
                 std::to_string(g.oobsize) + "\noob = /var/lib/flash/mtd0.oob\n";
        d += "data = /var/lib/flash/mtd0.data\nfaults = /var/lib/flash/mtd0.faults\n";
        if (extra_keys.find("marked_bad") == std::string::npos)
            d += "marked_bad = /var/lib/flash/mtd0.bad\n";
        world::write_file("/dev/mtd0", d + extra_keys);
        world::write_file("/var/lib/flash/mtd0.data", std::string(g.size, fill));
        if (g.nand)
            world::write_file("/var/lib/flash/mtd0.oob",
                              std::string(g.size / g.writesize * g.oobsize, fill));
        ::unlink("/var/lib/flash/mtd0.faults");
        ::unlink("/var/lib/flash/mtd0.bad");
        std::memset(&up_global, 0, sizeof up_global);
        up_global.fb_fd = -1;
        up_global.line1_x = line1_x, up_global.line1_y = line1_y;
        up_global.line2_x = line2_x, up_global.line2_y = line2_y;
        drawn.clear();
        refreshed.clear();
    }
    ~Fixture()
    {
        if (flash_fd_ >= 0)
            platform::dev_close(flash_fd_);
        if (up_global.package_fd > 0)
            ::close(up_global.package_fd);
    }

    // The package: junk before the region, then `units` whole units and `extra` bytes. Units
    // from `blank_from` on are 0xFF, as an image padded to its region.
    void package(int units, std::size_t extra, bool with_oob, int blank_from = -1)
    {
        std::string bytes(package_offset, 'J');
        for (int k = 0; k <= units; ++k) {
            const bool blank = blank_from >= 0 && k >= blank_from;
            std::size_t n = k < units ? g_.writesize : std::min<std::size_t>(extra, g_.writesize);
            for (std::size_t i = 0; i < n; ++i)
                bytes += blank ? '\xFF' : page_byte(k, i);
            if (with_oob && k < units)
                for (std::size_t j = 0; j < g_.oobsize; ++j)
                    bytes += blank ? '\xFF' : oob_byte(k, j);
        }
        world::write_file("/tmp/flash.bin", bytes);
        up_global.package_fd = ::open("/tmp/flash.bin", O_RDONLY | O_CLOEXEC);
    }

    // A package that opens and cannot be read.
    void unreadable_package()
    {
        world::make_dirs("/tmp/flash.bin.d");
        up_global.package_fd = ::open("/tmp/flash.bin.d", O_RDONLY | O_CLOEXEC);
    }

    // The slot of the image as up_open_mtd_* fills it, with this fixture's region size.
    void open(std::uint32_t image_size, const char* device = "/dev/mtd0")
    {
        flash_fd_ = platform::dev_open(device, O_RDWR | O_SYNC);
        ASSERT_GE(flash_fd_, 0);
        const up::ImageRow* row = up::image_row(index_);
        ASSERT_NE(row, nullptr);
        up_global.slots[row->slot] = up_mtd_slot{flash_fd_, package_offset, image_size};
    }

    // The flash page by page: package unit k (>= 0), erased (-1) or as it was (-2, `fill`).
    struct Expected {
        std::string data, oob;
    };
    Expected expect(const std::vector<int>& pages, bool with_oob, char fill) const
    {
        Expected e;
        for (int k : pages) {
            for (std::size_t i = 0; i < g_.writesize; ++i)
                e.data += k >= 0 ? page_byte(k, i) : k == -1 ? '\xFF' : fill;
            for (std::size_t j = 0; j < g_.oobsize; ++j)
                e.oob += k >= 0 ? (with_oob ? oob_byte(k, j) : '\xFF') : k == -1 ? '\xFF' : fill;
        }
        return e;
    }
    std::string data() const { return world::read_file("/var/lib/flash/mtd0.data"); }
    std::string oob() const { return world::read_file("/var/lib/flash/mtd0.oob"); }

private:
    int index_;
    Geometry g_;
    int flash_fd_ = -1;
};

std::vector<std::string> second_line()
{
    std::vector<std::string> texts;
    for (const Drawn& d : drawn)
        if (d.x == line2_x && d.y == line2_y)
            texts.push_back(d.text);
    return texts;
}

std::string percent(int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "[%03d%%.]", value);
    return text;
}

// Why the boot loader's first block is not retired, and why its image is not written.
const std::string boot_block_kept =
    "UBOOT: the boot ROM reads the boot loader from the first block: it is not marked bad\n";
[[maybe_unused]] const std::string boot_block_bad =
    "UBOOT: the first block is bad, and the boot ROM reads the boot loader from there: the "
    "image cannot be written\n";

// A row of a failure table: one step on a fixture, its result and its messages.
enum Step { erase, write };
struct Failure {
    const char* what;
    Step step;
    std::string keys;
    int result;
    std::string out, err;
    bool plain_device = false;   // /dev/mtd1, a plain file: no MTD information
    bool unreadable = false;     // the package cannot be read
    bool cut = false;            // the package ends inside the image, after half its units
    int index = 0;               // the image: 0 the boot loader, 1 the kernel
};

void run_failure(const Failure& c, Fixture& f, int package_units, std::uint32_t image_size)
{
    if (c.unreadable)
        f.unreadable_package();
    else if (c.cut)
        f.package(package_units / 2, 100, false);
    else
        f.package(package_units, 0, false);
    if (c.plain_device) {
        world::write_file("/dev/mtd1", "not a flash partition\n");
        f.open(image_size, "/dev/mtd1");
    } else {
        f.open(image_size);
    }
    test::CaptureOutput output;
    EXPECT_EQ(c.step == erase ? up_erase_image(c.index) : up_write_image(c.index), c.result);
    EXPECT_EQ(output.out(), c.out);
    EXPECT_EQ(output.err(), c.err);
}

// 64 blocks of 128 KiB: NAND on the newer board, NOR on the older one.
#if DVR_BOARD_NEWER
constexpr Geometry big {2048, 64, 128 * 1024, 64 * 128 * 1024};
#else
constexpr Geometry big {1, 0, 128 * 1024, 64 * 128 * 1024, false};
#endif

TEST(FlashWriter, EraseShowsEachBlocksPercentageAndNever100)
{
    struct Case {
        Geometry g;
        const char* what;
    };
    const Case cases[] = {
        {big, "64 blocks of 128 KiB"},
        // Under 100 bytes there is no hundredth to divide by: every block shows 0.
        {{1, 0, 32, 64, false}, "a 64-byte partition"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(0, c.g, "", '\0');
        f.open(0x100000);
        test::CaptureOutput output;
        EXPECT_EQ(up_erase_image(0), 0);
        EXPECT_EQ(output.out(), "Erase size = 100000\n");
        EXPECT_EQ(output.err(), "");
        EXPECT_EQ(f.data(), std::string(c.g.size, '\xFF'));

        ASSERT_GE(drawn.size(), 2u);
        EXPECT_EQ(drawn[0], (Drawn{line1_x, line1_y, "Erase UBOOT Image...          "}));
        EXPECT_EQ(drawn[1], (Drawn{line2_x, line2_y, "[---%.]"}));
        std::vector<std::string> shown = second_line();
        shown.erase(shown.begin());
        std::vector<std::string> expected;
        for (std::uint32_t start = 0; start < c.g.size; start += c.g.erasesize)
            expected.push_back(percent(c.g.size >= 100 ? int(start / (c.g.size / 100)) : 0));
        EXPECT_EQ(shown, expected);
        // The first line is shown once, the second after every erased block.
        std::vector<Refreshed> rects = {{line1_x, line1_y, 300, 100}};
        rects.insert(rects.end(), expected.size() + 1, Refreshed{line2_x, line2_y, 100, 50});
        EXPECT_EQ(refreshed, rects);
    }
    // The 8 MiB partition's last percentage, spelled out.
    EXPECT_EQ(percent(int((63u * 128 * 1024) / (big.size / 100))), "[098%.]");

    // The write then starts again from "[---%.]".
    Fixture f(0, big, "", '\0');
    f.open(0x100000);
    f.package(0, 0, false);
    test::CaptureOutput quiet;
    up_erase_image(0);
    drawn.clear();
    up_write_image(0);
    ASSERT_GE(drawn.size(), 2u);
    EXPECT_EQ(drawn[0], (Drawn{line1_x, line1_y, "Write UBOOT Image...          "}));
    EXPECT_EQ(drawn[1], (Drawn{line2_x, line2_y, "[---%.]"}));
}

#if DVR_BOARD_NEWER
std::vector<int> units(int first, int count)
{
    std::vector<int> v;
    for (int k = 0; k < count; ++k)
        v.push_back(first + k);
    return v;
}
std::vector<int> pages_of(int what, int count)
{
    return std::vector<int>(static_cast<std::size_t>(count), what);
}
std::vector<int> operator+(std::vector<int> a, const std::vector<int>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
constexpr int erased = -1, old = -2;

std::string repeat(const std::string& line, int times)
{
    std::string text;
    for (int i = 0; i < times; ++i)
        text += line;
    return text;
}

// 8 blocks of 4 pages of 512 bytes, 16 out-of-band bytes a page.
constexpr Geometry small {512, 16, 2048, 8 * 2048};
constexpr std::uint32_t unit_oob = 512 + 16;

TEST(FlashWriter, PagesGoIntoTheGoodBlocksInPackageOrder)
{
    struct Case {
        const char* what;
        int index;                 // 0: UBOOT, plain pages; 2: RAMDISK, pages with oob
        std::string keys;
        std::uint32_t image_size;
        int package_units;
        std::vector<int> pages;    // what the 32 pages hold afterwards
        std::string out, err;
        int blank_from = -1;       // package units from here on are 0xFF
        int result = 1;
    };
    const Case cases[] = {
        {"a last partial page is not written; blank out-of-band bytes", 0, "", 5 * 512 + 256, 6,
         units(0, 5) + pages_of(erased, 27), "Write size = b00\n", ""},
        {"out-of-band bytes from the package after each page", 2, "", 6 * unit_oob + 100, 7,
         units(0, 6) + pages_of(erased, 26), "Write size = cc4\n", ""},
        {"a bad block in the middle takes no package bytes", 0, "bad_blocks = 0x800\n",
         10 * 512, 10, units(0, 4) + pages_of(old, 4) + units(4, 6) + pages_of(erased, 18),
         "Skipping bad block at 0x00000800\nWrite size = 1400\n",
         "Bad block at 800 block(s) from 800 will be skipped\n"},
        // What finds no good block is blank: an erased page holds it already.
        {"blank pages of an image past a bad last block", 2, "bad_blocks = 0x3800\n",
         40 * unit_oob, 40, units(0, 28) + pages_of(old, 4),
         "Skipping bad block at 0x00003800\nWrite size = 5280\n",
         "Bad block at 3800 block(s) from 3800 will be skipped\n", 28},
        {"blank pages of an image longer than the partition", 0, "bad_blocks = 0x1000\n",
         40 * 512, 40, units(0, 8) + pages_of(old, 4) + units(8, 20),
         "Skipping bad block at 0x00001000\nWrite size = 5000\n",
         "Bad block at 1000 block(s) from 1000 will be skipped\n", 28},
        // Data that finds no good block is not on the flash: the image is not written.
        {"data of an image past a bad last block", 2, "bad_blocks = 0x3800\n", 40 * unit_oob, 40,
         units(0, 28) + pages_of(old, 4), "Skipping bad block at 0x00003800\nWrite size = 5280\n",
         "Bad block at 3800 block(s) from 3800 will be skipped\n"
         "RAMDISK: the image does not fit the good blocks of its partition\n",
         30, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool with_oob = c.index == 2;
        Fixture f(c.index, small, c.keys, '\0');
        f.package(c.package_units, 0, with_oob, c.blank_from);
        f.open(c.image_size);
        test::CaptureOutput output;
        ASSERT_EQ(up_erase_image(c.index), UP_ERASED);
        EXPECT_EQ(up_write_image(c.index), c.result);
        std::string out = output.out();
        EXPECT_EQ(out.substr(out.find('\n') + 1), c.out);   // after "Erase size = ..."
        EXPECT_EQ(output.err(), c.err);
        Fixture::Expected e = f.expect(c.pages, with_oob, '\0');
        EXPECT_EQ(f.data(), e.data);
        EXPECT_EQ(f.oob(), e.oob);
        EXPECT_EQ(second_line().back() == "[100%.]", c.result == 1);
    }
}

// A block that does not take its pages is retired, as nandwrite retires one whose page the
// chip cannot program, ubiformat one whose erase fails, UBI one that does not read back: the
// block is marked bad (the driver answers so from then on, and its first out-of-band byte
// holds the marker) and its pages go into the next good block, from the block's first page
// on, in the same attempt.
TEST(FlashWriter, ABlockThatDoesNotTakeItsPagesIsMarkedBadAndItsPagesGoOn)
{
    struct Case {
        const char* what;
        std::string keys;
        std::string erase_out, erase_err;   // after "Erase size = ..."
        std::string write_out, err;         // after "Write size = ..."
        int block_2;                        // what block 2 holds: erased, or as it was
    };
    const Case cases[] = {
        {"a page program that fails", "write_fails = 0x1200\n", "", "",
         " --- writepage error\nMarking block at 00001000 bad\n",
         "Erasing failed write from 0x001000 to 0x0017ff\n", erased},
        {"a byte that does not read back", "stuck_zero = 0x1234\n", "", "",
         "Marking block at 00001000 bad\n",
         "%s: the flash differs from the package at 0x1234\n"
         "Erasing failed write from 0x001000 to 0x0017ff\n",
         erased},
        {"an erase that fails", "erase_fails = 0x1000\n", "Marking block at 00001000 bad\n",
         "%s: MTD Erase failure\n", "", "Bad block at 1000 block(s) from 1000 will be skipped\n",
         old},
    };
    for (const Case& c : cases) {
        for (int index : {0, 2}) {
            const bool with_oob = index == 2;
            const char* name = up_image_names[index];
            SCOPED_TRACE(std::string(c.what) + (with_oob ? ", pages with their out-of-band bytes"
                                                         : ", plain pages"));
            // Block 2 fails: units 8 and 9 go into block 3.
            Fixture f(index, small, c.keys, '\0');
            const std::uint32_t image = 10 * (with_oob ? unit_oob : 512);
            f.package(10, 0, with_oob);
            f.open(image);
            test::CaptureOutput output;
            ASSERT_EQ(up_erase_image(index), UP_ERASED);
            EXPECT_EQ(up_write_image(index), 1);
            char size_lines[64];
            std::snprintf(size_lines, sizeof size_lines, "Erase size = %x\n", image);
            std::string expected_out = size_lines + c.erase_out;
            std::snprintf(size_lines, sizeof size_lines, "Write size = %x\n", image);
            expected_out += size_lines + c.write_out;
            EXPECT_EQ(output.out(), expected_out);
            char err[256];
            std::snprintf(err, sizeof err, (c.erase_err + c.err).c_str(), name);
            EXPECT_EQ(output.err(), err);
            EXPECT_EQ(second_line().back(), "[100%.]");

            Fixture::Expected e = f.expect(units(0, 8) + pages_of(c.block_2, 4) + units(8, 2) +
                                               pages_of(erased, 18),
                                           with_oob, '\0');
            e.oob[8 * small.oobsize] = '\0';   // the bad-block marker of block 2's first page
            if (c.keys.rfind("stuck_zero", 0) == 0)
                e.data[0x1234] = '\0';
            EXPECT_EQ(f.data(), e.data);
            EXPECT_EQ(f.oob(), e.oob);
            int fd = platform::dev_open("/dev/mtd0", O_RDONLY);
            ASSERT_GE(fd, 0);
            std::int64_t offset = 0x1000;
            EXPECT_EQ(platform::dev_ioctl(fd, mtd::MEMGETBADBLOCK, &offset), 1);
            platform::dev_close(fd);
        }
    }
}

TEST(FlashWriter, WriteProgressIsRedrawnOnlyWhenItChanges)
{
    // Ten pages with their out-of-band bytes: 528 of 5,280 bytes a page, a step of 52.
    {
        Fixture f(2, small, "", '\xFF');
        f.package(10, 0, true);
        f.open(10 * unit_oob);
        test::CaptureOutput quiet;
        EXPECT_EQ(up_write_image(2), 1);
        std::vector<std::string> expected = {"[---%.]"};
        for (int p : {10, 20, 30, 40, 50, 60, 71, 81, 91, 100})
            expected.push_back(percent(p));
        EXPECT_EQ(second_line(), expected);
        // Each percentage refreshes the whole text area from the first line.
        std::vector<Refreshed> rects = {{line1_x, line1_y, 300, 100}, {line2_x, line2_y, 100, 50}};
        rects.insert(rects.end(), 10, Refreshed{line1_x, line1_y, 300, 100});
        EXPECT_EQ(refreshed, rects);
    }
    // 300 pages: a new value every third page, so 0 to 99 once each, then 100.
    {
        Fixture f(0, {512, 16, 2048, 80 * 2048}, "", '\xFF');
        f.package(300, 0, false);
        f.open(300 * 512);
        test::CaptureOutput quiet;
        EXPECT_EQ(up_write_image(0), 1);
        std::vector<std::string> expected = {"[---%.]"};
        for (int p = 0; p <= 100; ++p)
            expected.push_back(percent(p));
        EXPECT_EQ(second_line(), expected);
    }
}

TEST(FlashWriter, FailuresAreReportedAsTheTableHasThem)
{
    struct Case {
        Failure failure;
        std::vector<int> pages;    // empty: not looked at
        Geometry g = small;
    };
    const Case cases[] = {
        {{"MTD information unreadable, erase", erase, "", -1, "Erase size = 800\n",
          "unable to get MTD device info UBOOT \n", true}},
        {{"MTD information unreadable, write", write, "", 0,
          "Write size = 800\nMEMGETINFO error\n", "", true}},
        // A partition no block of which could be asked whether it is bad is as it was.
        {{"bad-block check not available, erase", erase, "bad_block_query = unsupported\n",
          UP_ERASE_NOTHING, "Erase size = 800\n",
          repeat("UBOOT: Bad block check not available\n", 8)},
         pages_of(old, 32)},
        {{"bad-block query fails, erase", erase, "bad_block_query = fails\n", UP_ERASE_NOTHING,
          "Erase size = 800\n", repeat("UBOOT: MTD get bad block failed\n", 8)},
         pages_of(old, 32)},
        // Blocks left unerased leave the erase incomplete: their pages hold old data.
        {{"bad-block query that fails after three blocks, erase", erase,
          "bad_block_query_fails_after = 3\n", UP_ERASE_INCOMPLETE, "Erase size = 800\n",
          repeat("UBOOT: MTD get bad block failed\n", 5)},
         pages_of(erased, 12) + pages_of(old, 20)},
        // A block whose erase fails is retired: marked bad, the write passes it over.
        {{"erase failure", erase, "erase_fails = 0x1000, 0x1800\n", UP_ERASED,
          "Erase size = 800\nMarking block at 00001000 bad\nMarking block at 00001800 bad\n",
          "UBOOT: MTD Erase failure\nUBOOT: MTD Erase failure\n"},
         pages_of(erased, 8) + pages_of(old, 8) + pages_of(erased, 16)},
        {{"erase failure whose block cannot be marked bad", erase,
          "erase_fails = 0x1000\nmarked_bad = /proc/no-such-table\n", UP_ERASE_INCOMPLETE,
          "Erase size = 800\nMarking block at 00001000 bad\n",
          "UBOOT: MTD Erase failure\nUBOOT: MTD Mark bad block failure: Input/output error\n"},
         pages_of(erased, 8) + pages_of(old, 4) + pages_of(erased, 20)},
        // The boot ROM reads the boot loader's first block, bad or not: it is never retired,
        // and a boot loader whose first block is bad is not written from a later one.
        {{"erase failure of the boot loader's first block", erase, "erase_fails = 0x0\n",
          UP_ERASE_INCOMPLETE, "Erase size = 800\n",
          "UBOOT: MTD Erase failure\n" + boot_block_kept},
         pages_of(old, 4) + pages_of(erased, 28)},
        {{"erase failure of the kernel's first block", erase, "erase_fails = 0x0\n", UP_ERASED,
          "Erase size = 800\nMarking block at 00000000 bad\n", "KERNEL: MTD Erase failure\n",
          false, false, false, 1},
         pages_of(old, 4) + pages_of(erased, 28)},
        {{"bad block, erase", erase, "bad_blocks = 0x0\n", 0,
          "Erase size = 800\nSkipping bad block at 0x00000000\n", "", false, false, false, 1},
         pages_of(old, 4) + pages_of(erased, 28)},
        {{"the boot loader's first block bad, erase", erase, "bad_blocks = 0x0\n",
          UP_ERASE_UNUSABLE, "Erase size = 800\nSkipping bad block at 0x00000000\n",
          boot_block_bad},
         pages_of(old, 32)},
        {{"the boot loader's first block bad, write", write, "bad_blocks = 0x0\n", -1,
          "Write size = 800\n", boot_block_bad},
         pages_of(old, 32)},
        {{"page write failure in the boot loader's first block", write, "write_fails = 0x200\n",
          0, "Write size = 800\n --- writepage error\n", boot_block_kept},
         units(0, 1) + pages_of(old, 31)},
        {{"bad-block query error, write", write, "bad_block_query = unsupported\n", 0,
          "Write size = 800\n", "ioctl(MEMGETBADBLOCK): Operation not supported\n"},
         pages_of(old, 32)},
        {{"package read error", write, "", 0, "Write size = 800\n",
          "File I/O error on input file: Is a directory\n", false, true},
         pages_of(old, 32)},
        // Two units and 100 bytes of the third: the third is not written.
        {{"package that ends inside the image", write, "", 0, "Write size = 800\n",
          "UBOOT: the package ends at offset 0x864, inside the image\n", false, false, true},
         units(0, 2) + pages_of(old, 30)},
        // A block whose mark cannot be kept would be met again: the attempt fails.
        {{"page write failure whose block cannot be marked bad", write,
          "write_fails = 0x200\nmarked_bad = /proc/no-such-table\n", 0,
          "Write size = 800\n --- writepage error\nMarking block at 00000000 bad\n",
          "Erasing failed write from 0x000000 to 0x0007ff\n"
          "KERNEL: MTD Mark bad block failure: Input/output error\n", false, false, false, 1},
         pages_of(erased, 4) + pages_of(old, 28)},
        // Larger than the writer's 8,192 + 512 byte buffers: refused before any read.
        {{"pages larger than the buffers", write, "", -1, "Write size = 800\n",
          "UBOOT: pages of 16384 bytes with 64 out-of-band bytes are too large\n"},
         {}, {16384, 64, 4 * 16384, 4 * 4 * 16384}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure.what);
        // An erase meets flash that holds 0x00, a write erased flash.
        const char fill = c.failure.step == erase ? '\0' : '\xFF';
        Fixture f(c.failure.index, c.g, c.failure.keys, fill);
        run_failure(c.failure, f, 4, 0x800);
        if (!c.pages.empty()) {
            Fixture::Expected e = f.expect(c.pages, false, fill);
            EXPECT_EQ(f.data(), e.data);
            EXPECT_EQ(f.oob(), e.oob);
        }
    }
}

#else  // older boards

TEST(FlashWriter, OlderBoardsWriteTheImageIn4KiBPlainWrites)
{
    // 40 KiB in ten reads; each percentage is taken before the bytes are counted.
    Fixture f(0, {1, 0, 0x10000, 0x20000, false}, "", '\0');
    f.package(10 * 4096, 0, false);   // one byte a unit on NOR
    f.open(10 * 4096);
    test::CaptureOutput output;
    ASSERT_EQ(up_erase_image(0), 0);
    drawn.clear();
    EXPECT_EQ(up_write_image(0), 1);
    EXPECT_EQ(output.out(), "Erase size = a000\nWrite size = a000\n");
    EXPECT_EQ(output.err(), "");
    std::vector<std::string> expected = {"[---%.]"};
    for (int p : {0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100})
        expected.push_back(percent(p));
    EXPECT_EQ(second_line(), expected);
    std::string flash = f.data();
    for (std::size_t at = 0; at < 10 * 4096; ++at)
        if (flash[at] != page_byte(static_cast<int>(at), 0)) {
            ADD_FAILURE() << "flash differs from the package at " << at;
            break;
        }
    EXPECT_EQ(flash.substr(10 * 4096), std::string(0x20000 - 10 * 4096, '\xFF'));
}

// The first `count` bytes of the package's region: on NOR a unit is a byte.
std::string package_bytes(std::size_t count)
{
    std::string bytes;
    for (std::size_t k = 0; k < count; ++k)
        bytes += page_byte(static_cast<int>(k), 0);
    return bytes;
}

TEST(FlashWriter, OlderFailuresAreReportedAsTheTableHasThem)
{
    const std::string block_erased(0x10000, '\xFF'), block_as_it_was(0x10000, '\0');
    struct Case {
        Failure failure;
        std::string flash;    // empty: not looked at
    };
    const Case cases[] = {
        {{"MTD information unreadable, erase", erase, "", -1, "Erase size = 4000\n",
          "unable to get MTD device info UBOOT \n", true}},
        {{"MTD information unreadable, write", write, "", 0, "Write size = 4000\n",
          "unable to get MTD device info UBOOT \n", true}},
        {{"erase failure", erase, "erase_fails = 0x10000\n", UP_ERASE_INCOMPLETE,
          "Erase size = 4000\n", "UBOOT: MTD Erase failure\n"},
         block_erased + block_as_it_was + block_erased},
        // NOR is erased without asking about bad blocks.
        {{"no bad-block query", erase, "bad_block_query = fails\n", 0, "Erase size = 4000\n", ""},
         block_erased + block_erased + block_erased},
        {{"package read error", write, "", 0, "Write size = 4000\n",
          "File I/O error on input file: Is a directory\n", false, true}},
        // Two 4 KiB reads and a byte of the third: the third is not written.
        {{"package that ends inside the image", write, "", 0, "Write size = 4000\n",
          "UBOOT: the package ends at offset 0x2401, inside the image\n", false, false, true},
         package_bytes(0x2000) + std::string(0x2E000, '\xFF')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure.what);
        // An erase meets flash that holds 0x00, a write erased flash.
        const char fill = c.failure.step == erase ? '\0' : '\xFF';
        Fixture f(0, {1, 0, 0x10000, 0x30000, false}, c.failure.keys, fill);
        run_failure(c.failure, f, 4 * 4096, 0x4000);
        if (!c.flash.empty()) {
            EXPECT_EQ(f.data(), c.flash);
        }
    }
}

// A write the NOR flash refuses fails the write: what came before it is on the flash, the
// rest stays erased, and the caller erases and writes again.
TEST(FlashWriter, OlderBoardsReportAWriteError)
{
    Fixture f(0, {1, 0, 0x10000, 0x20000, false}, "write_fails_once = 0x1000\n", '\xFF');
    f.package(4 * 4096, 0, false);
    f.open(4 * 4096);
    test::CaptureOutput output;
    EXPECT_EQ(up_write_image(0), 0);
    EXPECT_EQ(output.err(), "UBOOT: MTD write failure at 0x1000: Input/output error\n");
    EXPECT_NE(second_line().back(), "[100%.]");
    EXPECT_EQ(f.data(), package_bytes(0x1000) + std::string(0x1F000, '\xFF'));
}

#endif

// A partition of the board's flash type: 8 blocks of 4 NAND pages, or 3 NOR blocks.
#if DVR_BOARD_NEWER
constexpr Geometry board_flash {512, 16, 2048, 8 * 2048};
#else
constexpr Geometry board_flash {1, 0, 0x10000, 0x30000, false};
#endif

// Geometry from the driver that the loops cannot step by: the image fails with a line that
// names it, before anything is erased or written (and nothing divides by zero).
TEST(FlashWriter, GeometryTheLoopsCannotWorkWithFailsTheImage)
{
    constexpr Geometry g = board_flash;
    struct Case {
        const char* what;
        std::string keys;
        std::uint32_t size, erasesize, writesize;   // as MEMGETINFO gives them
    };
    const Case cases[] = {
        {"erase size 0", "reported_erasesize = 0\n", g.size, 0, g.writesize},
#if DVR_BOARD_NEWER
        {"page size 0", "reported_writesize = 0\n", g.size, g.erasesize, 0},
#endif
        {"a partition smaller than one block", "reported_size = 0x100\n", 0x100, g.erasesize,
         g.writesize},
        {"a partition of no bytes", "reported_size = 0\n", 0, g.erasesize, g.writesize},
    };
    for (const Case& c : cases) {
        for (Step step : {erase, write}) {
            SCOPED_TRACE(std::string(c.what) + (step == erase ? ", erase" : ", write"));
            Fixture f(0, g, c.keys, '\0');
            f.package(4, 0, false);
            f.open(0x800);
            test::CaptureOutput output;
            EXPECT_EQ(step == erase ? up_erase_image(0) : up_write_image(0),
                      step == erase ? UP_ERASE_UNUSABLE : -1);
            EXPECT_EQ(output.out(), step == erase ? "Erase size = 800\n" : "Write size = 800\n");
            char line[160];
            std::snprintf(line, sizeof line,
                          "UBOOT: flash geometry that cannot be worked with: partition size 0x%x, "
                          "erase size 0x%x, page size 0x%x\n",
                          c.size, c.erasesize, c.writesize);
            EXPECT_EQ(output.err(), line);
            EXPECT_EQ(f.data(), std::string(g.size, '\0'));
        }
    }
}

// What the write put down is read back and compared with the package: a byte whose bits
// the erase could not set (a worn-out cell; neither the erase nor the write says so) makes
// the image one that must be erased and written again. NAND is read back in its good blocks,
// NOR from the partition's start; on NAND the boot loader's first block, which cannot be
// retired, is the one where this happens.
TEST(FlashWriter, AnImageThatDoesNotReadBackAsWrittenFails)
{
    constexpr Geometry g = board_flash;
    const std::uint32_t image = DVR_BOARD_NEWER ? 0x800 : 0x4000;
    for (const char* stuck : {"", "stuck_zero = 0x345\n"}) {
        SCOPED_TRACE(*stuck ? "a stuck byte at 0x345" : "sound flash");
        Fixture f(0, g, stuck, '\0');
        f.package(DVR_BOARD_NEWER ? 4 : 0x4000, 0, false);
        f.open(image);
        test::CaptureOutput output;
        ASSERT_EQ(up_erase_image(0), UP_ERASED);
        EXPECT_EQ(up_write_image(0), *stuck ? UP_WRITE_DIFFERS : 1);
        // On NAND only the boot loader's first block fails so: another block is retired.
        const std::string kept = DVR_BOARD_NEWER ? boot_block_kept : "";
        EXPECT_EQ(output.err(),
                  *stuck ? "UBOOT: the flash differs from the package at 0x345\n" + kept : "");
        EXPECT_EQ(second_line().back() == "[100%.]", !*stuck);
    }
}

// The write's percentage counts hundredths of the image; an image under 100 bytes has none.
// On NAND such an image is less than a page, which is never written.
TEST(FlashWriter, AnImageUnder100BytesShowsItsProgressWithoutDividingByZero)
{
    constexpr Geometry g = board_flash;
    for (std::uint32_t size : {0u, 1u, 50u, 99u}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        Fixture f(0, g, "", '\xFF');
        f.package(DVR_BOARD_NEWER ? 1 : 100, 0, false);
        f.open(size);
        test::CaptureOutput output;
        EXPECT_EQ(up_write_image(0), 1);
        EXPECT_EQ(output.err(), "");
        std::vector<std::string> expected = {"[---%.]"};
        std::string flash(g.size, '\xFF');
#if DVR_BOARD_OLDER
        // One read of the whole image, counted before its bytes are.
        if (size > 0)
            expected.push_back(percent(0));
        flash.replace(0, size, package_bytes(size));
#endif
        expected.push_back(percent(100));
        EXPECT_EQ(second_line(), expected);
        EXPECT_EQ(f.data(), flash);
    }
}

}  // namespace
}  // namespace dvr
