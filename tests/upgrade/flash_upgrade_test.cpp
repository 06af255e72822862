// What fwkeeper leaves on the flash of a simulated recorder, with and without flash faults.
#include "tools/simrec/flash_check.hpp"
#include "tools/simrec/recorder.hpp"

#include "board_build.h"
#include "tests/support/build_paths.hpp"
#include "tests/upgrade/screen_text.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dvr {
namespace simrec {

void PrintTo(ImageCheck::Verdict v, std::ostream* os)
{
    const char* names[] = {"written", "same", "untouched", "wrong"};
    *os << names[static_cast<int>(v)];
}

}  // namespace simrec

namespace {

using simrec::Board;
using V = simrec::ImageCheck::Verdict;

constexpr Board this_board = DVR_BOARD_NEWER ? Board::newer : Board::older;

#if DVR_BOARD_NEWER
const std::vector<std::string> image_order = {"UBOOT", "KERNEL", "RAMDISK", "APPS", "LOGO"};
#else
const std::vector<std::string> image_order = {"UBOOT", "KERNEL", "BASE", "APPS",
                                              "OEM", "LOGO", "RAMDISK"};
#endif

simrec::Options options()
{
    simrec::Options o;
    o.board = this_board;
    o.fwkeeper = test::build::fwkeeper;
    return o;
}

simrec::Run run(const simrec::Options& o)
{
    simrec::Recorder recorder(o);
    recorder.lay_out();
    return recorder.run();
}

std::map<std::string, V> verdicts(const simrec::Run& r)
{
    std::map<std::string, V> by_image;
    for (const simrec::ImageCheck& c : r.images)
        by_image[c.image] = c.verdict;
    return by_image;
}

// Every image with `verdict`, but for the ones named.
std::map<std::string, V> all(V verdict, const std::map<std::string, V>& but = {})
{
    std::map<std::string, V> expected;
    for (const std::string& image : image_order)
        expected[image] = verdict;
    for (const auto& [image, v] : but)
        expected[image] = v;
    return expected;
}

[[maybe_unused]] const simrec::ImageCheck& check_of(const simrec::Run& r, const std::string& image)
{
    for (const simrec::ImageCheck& c : r.images)
        if (c.image == image)
            return c;
    throw std::logic_error("no check of " + image);
}

[[maybe_unused]] std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST(FlashUpgrade, EveryRewrittenImageMatchesThePackage)
{
    for (bool usb : {false, true}) {
        SCOPED_TRACE(usb ? "USB mode" : "normal mode");
        simrec::Options o = options();
        if (usb)
            o.args = {"usb"};
        simrec::Run r = run(o);
        ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
        EXPECT_EQ(verdicts(r), all(V::written)) << simrec::report(o, r);
        EXPECT_EQ(r.err, "");
    }
}

// An image whose installed version is the package's is left as it was: "Same", and its
// partition untouched. Newer boards rewrite APPS whatever its version; older ones compare
// its version files.
TEST(FlashUpgrade, ImagesWithTheInstalledVersionAreLeftAsTheyWere)
{
    simrec::Options o = options();
    o.same_versions = {"KERNEL", "APPS"};
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    std::map<std::string, V> but = {{"KERNEL", V::same}};
    if (this_board == Board::older)
        but["APPS"] = V::same;
    EXPECT_EQ(verdicts(r), all(V::written, but)) << simrec::report(o, r);
    EXPECT_NE(simrec::report(o, r).find("  KERNEL   3.18.20-r7 / 3.18.20-r7"), std::string::npos);
}

// A package table that opens but cannot be read (a directory in its place, a medium that
// fails) is a missing one: the images it versions are left as they are, the others are
// rewritten. An empty table would have said "Diff" for them against the installed versions.
TEST(FlashUpgrade, APackageTableThatCannotBeReadIsAMissingOne)
{
    for (simrec::PackageTable table : {simrec::PackageTable::directory, simrec::PackageTable::unreadable}) {
        SCOPED_TRACE(table == simrec::PackageTable::directory ? "a directory" : "a read error");
        simrec::Options o = options();
        o.package_table = table;
        simrec::Run r = run(o);
        ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
        EXPECT_EQ(count(r.out, "not find up_table\n"), 3u) << r.out;
        EXPECT_EQ(verdicts(r), all(V::written, {{"UBOOT", V::same}, {"KERNEL", V::same},
                                                {"RAMDISK", V::same}}))
            << simrec::report(o, r);
        EXPECT_EQ(r.err, "");
    }
}

// A case of a table, named for gtest after its description's letters and digits.
template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& param)
{
    std::string name;
    for (const char* c = param.param.what; *c; ++c)
        if (std::isalnum(static_cast<unsigned char>(*c)))
            name += *c;
    return name;
}

// A package, or a flash device, the check refuses: the run ends before anything of the
// recorder is touched.
struct RefusedPackage {
    const char* what;
    void (*make)(simrec::Options&);
    std::string line;      // on standard output, after "Upgrade machine info init"
    std::string err = {};  // standard error, whole
};

const simrec::Layout& board_layout()
{
    return simrec::layout(this_board);
}

// The bytes the images take: the newer package ends with its last image, the older one
// carries its splash pictures behind.
std::uint64_t images_end()
{
    const simrec::Region& last = board_layout().regions.back();
    return last.offset + last.size;
}

std::string short_by(std::uint64_t has)
{
    return "upgrade file error: flash.bin is short by " + std::to_string(images_end() - has) +
           " bytes (" + std::to_string(has) + " of the " + std::to_string(images_end()) +
           " its images take)";
}

// Inside the kernel's region, in both packages.
constexpr std::uint64_t unreadable_at = 0x123456;

const RefusedPackage refused_packages[] = {
    {"missing", [](simrec::Options& o) { o.package = false; }, "open upgrade file error"},
    {"empty", [](simrec::Options& o) { o.package_bytes = 0; }, short_by(0)},
    {"one byte short, inside the last image",
     [](simrec::Options& o) { o.package_bytes = images_end() - 1; }, short_by(images_end() - 1)},
    {"a directory", [](simrec::Options& o) { o.package_unreadable = true; },
     "upgrade file error: flash.bin is not a regular file"},
    {"unreadable at an offset",
     [](simrec::Options& o) { o.package_read_fault = simrec::PackageReadFault{unreadable_at, 0}; },
     "upgrade file error: flash.bin read error at offset 0x123456: Input/output error"},
    // A flash device that the run could not erase or write.
    {"partition information that cannot be read", [](simrec::Options& o) { o.plain_devices = {2}; },
     "", "unable to get MTD device info KERNEL \n"},
#if DVR_BOARD_NEWER
    {"an erase size of 0",
     [](simrec::Options& o) { o.flash_faults[3].description = {"reported_erasesize = 0"}; }, "",
     "RAMDISK: flash geometry that cannot be worked with: partition size 0x3200000, erase size "
     "0x0, page size 0x800\n"},
    // A driver that cannot say which blocks are bad would leave the erase nothing it may erase.
    {"a bad-block query that fails",
     [](simrec::Options& o) { o.flash_faults[3].bad_block_query = "fails"; }, "",
     "RAMDISK: MTD get bad block failed\n"},
    {"a bad-block check that is not available",
     [](simrec::Options& o) { o.flash_faults[4].bad_block_query = "unsupported"; }, "",
     "APPS: Bad block check not available\n"},
    // Two bad blocks at the end push a block of the logo's data past its partition.
    {"image data that does not fit the good blocks",
     [](simrec::Options& o) { o.flash_faults[5].bad_blocks = {0x3C0000, 0x3E0000}; }, "",
     "LOGO: the image does not fit the good blocks of its partition\n"},
    {"an image longer than its partition",
     [](simrec::Options& o) { o.flash_faults[5].description = {"reported_size = 0x3C0000"}; }, "",
     "LOGO: the image does not fit the good blocks of its partition\n"},
    // The boot ROM reads the boot loader from that block, bad or not.
    {"a boot loader whose first block is bad",
     [](simrec::Options& o) { o.flash_faults[0].bad_blocks = {0x0}; }, "",
     "UBOOT: the first block is bad, and the boot ROM reads the boot loader from there: the "
     "image cannot be written\n"},
#else
    {"an erase size of 0",
     [](simrec::Options& o) { o.flash_faults[6].description = {"reported_erasesize = 0"}; }, "",
     "OEM: flash geometry that cannot be worked with: partition size 0x230000, erase size 0x0, "
     "page size 0x1\n"},
    // NOR takes the whole region: its plain writes would fail at the partition's end.
    {"an image longer than its partition",
     [](simrec::Options& o) { o.flash_faults[6].description = {"reported_size = 0x220000"}; }, "",
     "OEM: the image does not fit the good blocks of its partition\n"},
#endif
};

class PackageCheck : public testing::TestWithParam<RefusedPackage> {};

// In USB mode, where a package that passed would be removed at the end.
TEST_P(PackageCheck, WhatFailsItChangesNothing)
{
    const RefusedPackage& c = GetParam();
    simrec::Options o = options();
    o.args = {"usb"};
    c.make(o);
    simrec::Run r = run(o);
    ASSERT_TRUE(r.exited) << simrec::report(o, r);
    EXPECT_EQ(r.exit_status, 1);
    const std::string tail = "Upgrade machine info init\n" + (c.line.empty() ? "" : c.line + "\n");
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), tail.size())), tail) << r.out;
    EXPECT_EQ(r.err, c.err);
    // The recorder goes on as it was: its programs run, nothing is erased or rebooted.
    EXPECT_TRUE(r.commands.empty());
    EXPECT_TRUE(r.stopped.empty());
    EXPECT_EQ(r.left_running.size(), 10u);
    EXPECT_EQ(verdicts(r), all(V::untouched)) << simrec::report(o, r);
    EXPECT_TRUE(r.register_writes.empty());
    if (o.package) {
        EXPECT_EQ(r.package_left.front(), "flash.bin");
    }
    if (this_board == Board::newer) {
        EXPECT_EQ(r.gc_control_after, "1\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Refused, PackageCheck, testing::ValuesIn(refused_packages),
                         case_name<RefusedPackage>);

// An image that is not on the flash as the package has it: reported for what it is, no
// "upgrade complete", the failure text where the completion text would be, the package kept
// (USB mode) and no reboot: the board waits for a technician.
struct FailedImage {
    const char* what;
    void (*make)(simrec::Options&);
    std::string err;                 // standard error, whole
    std::map<std::string, V> but;    // images that are not written
    std::string out_has = {};        // a part of standard output
};

std::string times(int count, const std::string& line)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += line;
    return text;
}

// The package passed its check, then its medium failed inside the kernel's image.
const FailedImage unreadable_during_write = {
    "a package that becomes unreadable during the write",
    [](simrec::Options& o) { o.package_read_fault = simrec::PackageReadFault{0x300000, 1}; },
    times(3, "File I/O error on input file: Input/output error\n") +
        "KERNEL image erased but not written\n",
    {{"KERNEL", V::wrong}}};

#if DVR_BOARD_NEWER
// The boot ROM reads the boot loader from its partition's first block, bad or not: that block
// is never retired, and a failure there fails the boot loader's image.
const std::string boot_block_kept =
    "UBOOT: the boot ROM reads the boot loader from the first block: it is not marked bad\n";

const FailedImage failed_images[] = {
    // Each attempt's read-back finds the byte that the erase could not set.
    {"flash of the boot loader's first block that does not read back as written",
     [](simrec::Options& o) { o.flash_faults[0].description = {"stuck_zero = 0x123"}; },
     times(3, "UBOOT: the flash differs from the package at 0x123\n" + boot_block_kept) +
         "UBOOT image written, but it does not read back as the package has it\n",
     {{"UBOOT", V::wrong}},
     "UBOOT  Diff\n" + times(3, "Erase size = 100000\nWrite size = 100000\n") +
         "KERNEL  Diff\n"},
    {"an erase that fails in the boot loader's first block",
     [](simrec::Options& o) { o.flash_faults[0].erase_fails = {0x0}; },
     times(3, "UBOOT: MTD Erase failure\n" + boot_block_kept) +
         "UBOOT image not written, its partition not completely erased\n",
     {{"UBOOT", V::wrong}}},
    // The boot loader is never written from a later block.
    {"a page program that fails in the boot loader's first block",
     [](simrec::Options& o) { o.flash_faults[0].write_fails = {0x800}; },
     times(3, boot_block_kept) + "UBOOT image erased but not written\n",
     {{"UBOOT", V::wrong}},
     "UBOOT  Diff\n" +
         times(3, "Erase size = 100000\nWrite size = 100000\n --- writepage error\n") +
         "KERNEL  Diff\n"},
    // The check found room for the logo in the good blocks; the erase retires one more.
    {"image data that no longer fits once a block is retired",
     [](simrec::Options& o) {
         o.flash_faults[5].bad_blocks = {0x3C0000};
         o.flash_faults[5].erase_fails = {0x3E0000};
     },
     "LOGO: MTD Erase failure\n"
     "Bad block at 3c0000 block(s) from 3c0000 will be skipped\n"
     "Bad block at 3e0000 block(s) from 3e0000 will be skipped\n"
     "LOGO: the image does not fit the good blocks of its partition\n"
     "LOGO image erased but not written\n",
     {{"LOGO", V::wrong}}},
    unreadable_during_write,
};
#else
const FailedImage failed_images[] = {
    {"a write that always fails",
     [](simrec::Options& o) { o.flash_faults[5].write_fails = {0x10000}; },
     times(3, "APPS: MTD write failure at 0x10000: Input/output error\n") +
         "APPS image erased but not written\n",
     {{"APPS", V::wrong}}},
    {"an erase that fails",
     [](simrec::Options& o) { o.flash_faults[4].erase_fails = {0x20000}; },
     times(3, "BASE: MTD Erase failure\n") +
         "BASE image not written, its partition not completely erased\n",
     {{"BASE", V::wrong}}},
    // NOR has no bad blocks: the image is read back from its partition's start.
    {"flash that does not read back as written",
     [](simrec::Options& o) { o.flash_faults[4].description = {"stuck_zero = 0x10001"}; },
     times(3, "BASE: the flash differs from the package at 0x10001\n") +
         "BASE image written, but it does not read back as the package has it\n",
     {{"BASE", V::wrong}}},
    unreadable_during_write,
};
#endif

class FailedImages : public testing::TestWithParam<FailedImage> {};

TEST_P(FailedImages, AreReportedAndTheBoardWaits)
{
    const FailedImage& c = GetParam();
    simrec::Options o = options();
    o.args = {"usb"};
    // The board waits: no reset within the board's period after "upgrade failed", and the
    // screen says so by then.
    o.hardware_watchdog = true;
    c.make(o);
    simrec::Run r = run(o);
    ASSERT_TRUE(r.waiting) << simrec::report(o, r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out.find("upgrade complete"), std::string::npos);
    EXPECT_EQ(r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 15)), "upgrade failed\n");
    if (!c.out_has.empty()) {
        EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    EXPECT_EQ(verdicts(r), all(V::written, c.but)) << simrec::report(o, r);
    EXPECT_TRUE(r.register_writes.empty());
    std::vector<std::string> package = {"flash.bin", "fwkeeper", "up_table"};
    if (this_board == Board::older)
        package.push_back("version");
    EXPECT_EQ(r.package_left, package);
    ASSERT_TRUE(r.screen) << r.screen_error;
    test::expect_text(*r.screen, 155, 422, "Upgrade failed!!! Don't POWER OFF.", 0xFC00);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailedImages, testing::ValuesIn(failed_images),
                         case_name<FailedImage>);

// The monotonic clock's time at which the watchdog's count started, from its state file; -1
// while it has not started.
double watchdog_since()
{
    const std::string path = std::string(simrec::gpio_state_dir) + "/watchdog";
    if (::access(path.c_str(), F_OK) != 0)
        return -1;
    const std::string state = world::read_file(path);
    const std::size_t at = state.find("since = ");
    return at == std::string::npos ? -1 : std::stod(state.substr(at + 8));
}

double monotonic_now()
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// A stick that keeps the package (write-protected, or a FAT the kernel turned read-only after
// an error) would start the upgrade again at every boot: the board says so, on standard
// output and on the screen, and is reset only once the stick is pulled. The stick is a
// tmpfs made read-only after the package was laid out; pulling it unmounts it.
TEST(FlashUpgrade, APackageTheStickKeepsHoldsTheResetUntilTheStickIsPulled)
{
    world::mount_tmpfs("/usba");
    simrec::Options o = options();
    o.args = {"usb"};
    double pulled_at = -1;
    o.events = {{"remove the USB stick\n", [&] {
        // Not reset yet, and the screen says what to do.
        EXPECT_EQ(watchdog_since(), -1);
        std::string error;
        std::optional<emul::Screen> screen = emul::read_screen(simrec::screen_device, error);
        if (screen)
            test::expect_text(*screen, 155, 422, "Upgrade complete!!! Remove the USB stick.",
                              0xFC00);
        else
            ADD_FAILURE() << error;
        pulled_at = monotonic_now();
        EXPECT_EQ(::umount2("/usba", MNT_DETACH), 0);
    }}};
    simrec::Recorder recorder(o);
    recorder.lay_out();
    ASSERT_EQ(::mount(nullptr, "/usba", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    simrec::Run r = recorder.run();
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    ASSERT_GT(pulled_at, 0) << r.out;
    EXPECT_GT(watchdog_since(), pulled_at);
    EXPECT_NE(r.out.find("upgrade complete\n"
                         "the package is still on the USB stick: remove the USB stick\n"
                         "USB stick removed: reboot now\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("cannot remove 'flash.bin': Read-only file system"), std::string::npos)
        << r.err;
    EXPECT_EQ(verdicts(r), all(V::written)) << simrec::report(o, r);
    ASSERT_TRUE(r.screen) << r.screen_error;
    // The longer text's tail is blanked.
    test::expect_text(*r.screen, 155, 422, "Upgrade complete!!! reboot now.          ", 0xFC00);
}

#if DVR_BOARD_NEWER
TEST(FlashUpgrade, BadBlocksAreSkippedAndTheImagesStillMatch)
{
    simrec::Options o = options();
    o.flash_faults[0].bad_blocks = {0x40000};     // in the middle; the boot loader fills it
    o.flash_faults[3].bad_blocks = {0x140000};    // in the middle of the RAM disk's
    o.flash_faults[5].bad_blocks = {0x3E0000};    // the logo partition's last block
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    EXPECT_EQ(verdicts(r), all(V::written)) << simrec::report(o, r);
    // The images that fill their partitions lose the block's worth of pages at the end.
    EXPECT_EQ(check_of(r, "UBOOT").pages_cut, 64u);
    EXPECT_EQ(check_of(r, "RAMDISK").pages_cut, 0u);
    EXPECT_EQ(check_of(r, "LOGO").pages_cut, 64u);

    for (const char* skipped : {"Skipping bad block at 0x00040000\n",
                                "Skipping bad block at 0x00140000\n",
                                "Skipping bad block at 0x003e0000\n"})
        EXPECT_EQ(count(r.out, skipped), 1u) << skipped;
    EXPECT_EQ(r.err, "Bad block at 40000 block(s) from 40000 will be skipped\n"
                     "Bad block at 140000 block(s) from 140000 will be skipped\n"
                     "Bad block at 3e0000 block(s) from 3e0000 will be skipped\n");
}

// A block that does not take its pages costs the image that block, in the same attempt: one
// whose page the chip cannot program, as nandwrite deals with it, one whose erase fails (EIO),
// as ubiformat does, and one whose pages do not read back as written, as UBI does. The block
// is marked bad and the image goes on in the next good block, its pages from that block's
// first on. Each image is erased and written once, and is whole on the flash (the marked
// block skipped) and was read back.
TEST(FlashUpgrade, BlocksThatDoNotTakeTheirPagesAreMarkedBadAndTheImageGoesOn)
{
    struct Case {
        const char* what;
        void (*make)(simrec::Options&);
        std::vector<std::string> out_has;
        std::string err;
        std::map<int, std::string> marked;   // by mtd number, the driver's bad-block table
    };
    const Case cases[] = {
        {"page programs that fail",
         [](simrec::Options& o) {
             o.flash_faults[2].write_fails = {0x200800};   // the kernel's, inside block 0x200000
             o.flash_faults[4].write_fails_once = {0x100000};
         },
         {"KERNEL  Diff\nErase size = 400000\nWrite size = 400000\n"
          " --- writepage error\nMarking block at 00200000 bad\nRAMDISK  Diff\n",
          "APPS  Diff\nErase size = 4200000\nWrite size = 4200000\n"
          " --- writepage error\nMarking block at 00100000 bad\nLOGO  Diff\n"},
         "Erasing failed write from 0x200000 to 0x21ffff\n"
         "Erasing failed write from 0x100000 to 0x11ffff\n",
         {{2, "0x200000\n"}, {4, "0x100000\n"}}},
        {"an erase that fails and a byte that does not read back",
         [](simrec::Options& o) {
             o.flash_faults[2].erase_fails = {0x200000};
             o.flash_faults[3].description = {"stuck_zero = 0x100123"};
         },
         {"KERNEL  Diff\nErase size = 400000\nMarking block at 00200000 bad\n"
          "Write size = 400000\nRAMDISK  Diff\nErase size = 3200000\n"
          "Write size = 3200000\nMarking block at 00100000 bad\nAPPS  Diff\n"},
         "KERNEL: MTD Erase failure\n"
         "Bad block at 200000 block(s) from 200000 will be skipped\n"
         "RAMDISK: the flash differs from the package at 0x100123\n"
         "Erasing failed write from 0x100000 to 0x11ffff\n",
         {{2, "0x200000\n"}, {3, "0x100000\n"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        simrec::Options o = options();
        c.make(o);
        simrec::Run r = run(o);
        ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
        EXPECT_EQ(verdicts(r), all(V::written)) << simrec::report(o, r);
        for (const std::string& part : c.out_has)
            EXPECT_NE(r.out.find(part), std::string::npos) << part << "\nin:\n" << r.out;
        EXPECT_NE(r.out.find("upgrade complete\n"), std::string::npos);
        EXPECT_EQ(r.err, c.err);
        for (const auto& [mtd, blocks] : c.marked)
            EXPECT_EQ(world::read_file(simrec::flash_state_path(mtd, "bad")), blocks) << mtd;
        // The kernel's image has lost its last block's worth of (blank) pages past the
        // partition's end.
        EXPECT_EQ(check_of(r, "KERNEL").pages_cut, 64u);
    }
}

// A boot loader that is not rewritten may lie in a bad first block: the board starts from it
// as it does now, and the other images are written.
TEST(FlashUpgrade, ABootLoaderThatStaysAsItWasMayHaveABadFirstBlock)
{
    simrec::Options o = options();
    o.same_versions = {"UBOOT"};
    o.flash_faults[0].bad_blocks = {0x0};
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    EXPECT_EQ(verdicts(r), all(V::written, {{"UBOOT", V::same}})) << simrec::report(o, r);
    EXPECT_EQ(r.err, "");
}

// A driver that answered the check and then stops answering bad-block questions: the erase
// erases no block it could not ask about, says that it erased nothing, and a run that erased
// nothing anywhere resets the board, which comes back with its firmware as it was.
TEST(FlashUpgrade, AnEraseThatCouldAskNoBlockLeavesThePartitionAndTheBoardAsTheyWere)
{
    simrec::Options o = options();
    o.args = {"usb"};
    // The check asks each block once; every later question fails.
    std::map<std::string, std::uint32_t> blocks;
    for (const simrec::Partition& p : board_layout().partitions)
        if (p.image) {
            blocks[p.image] = p.size / board_layout().erasesize;
            o.flash_faults[p.mtd].description = {"bad_block_query_fails_after = " +
                                                 std::to_string(blocks[p.image])};
        }
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    EXPECT_NE(r.out.find("upgrade failed, nothing erased: reboot now\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Write size"), std::string::npos);
    EXPECT_EQ(verdicts(r), all(V::untouched)) << simrec::report(o, r);
    // Three attempts, each asking every block.
    for (const auto& [image, count_of_blocks] : blocks) {
        EXPECT_EQ(count(r.err, image + ": MTD get bad block failed\n"), 3u * count_of_blocks)
            << image;
        EXPECT_EQ(count(r.err, image + " image not written, its partition left as it was\n"), 1u)
            << image;
    }
    EXPECT_EQ(std::count(r.package_left.begin(), r.package_left.end(), "flash.bin"), 1);
}

// The simulator's own check: a changed byte, in the data or in the out-of-band bytes, is
// found at its place, and an image the program called "Same" must be as it was.
TEST(FlashUpgrade, TheFlashCheckFindsTheFirstDifference)
{
    simrec::Options o = options();
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    const simrec::FlashDigests before = simrec::flash_digests(o);
    std::string out = r.out;
    for (const char* image : {"KERNEL", "RAMDISK"})
        out.replace(out.find(std::string(image) + "  Diff"), std::string(image).size() + 6,
                    std::string(image) + "  Same");
    auto flip = [](const std::string& path, off_t at) {
        int fd = ::open(path.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        unsigned char b = 0;
        ASSERT_EQ(::pread(fd, &b, 1, at), 1);
        b ^= 0x01;
        ASSERT_EQ(::pwrite(fd, &b, 1, at), 1);
        ::close(fd);
    };
    flip(simrec::flash_state_path(3, "data"), 0x12345);
    flip(simrec::flash_state_path(4, "oob"), 5 * 64 + 3);
    std::vector<simrec::ImageCheck> checks = simrec::check_flash(o, before, out);
    std::map<std::string, const simrec::ImageCheck*> by_image;
    for (const simrec::ImageCheck& c : checks)
        by_image[c.image] = &c;
    ASSERT_EQ(by_image.size(), 5u);
    EXPECT_EQ(by_image["KERNEL"]->verdict, V::same);
    EXPECT_EQ(by_image["RAMDISK"]->verdict, V::wrong);
    EXPECT_EQ(by_image["RAMDISK"]->first_difference, 0x12345u);
    EXPECT_FALSE(by_image["RAMDISK"]->difference_in_oob);
    EXPECT_EQ(by_image["APPS"]->verdict, V::wrong);
    EXPECT_EQ(by_image["APPS"]->first_difference, 5u * 2048);
    EXPECT_TRUE(by_image["APPS"]->difference_in_oob);
    EXPECT_EQ(by_image["LOGO"]->verdict, V::written);
}

#else

// A write the NOR flash refuses fails the image's attempt: it is erased and written again.
TEST(FlashUpgrade, OlderBoardsWriteAgainAfterAWriteError)
{
    simrec::Options o = options();
    o.flash_faults[5].write_fails_once = {0x10000};   // APPS
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    EXPECT_NE(r.out.find("APPS  Diff\nErase size = 830000\nWrite size = 830000\n"
                         "Erase size = 830000\nWrite size = 830000\nOEM  Diff\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "APPS: MTD write failure at 0x10000: Input/output error\n");
    EXPECT_EQ(verdicts(r), all(V::written)) << simrec::report(o, r);
}

// The splash pictures behind the older package's images only decorate the screen: a package
// whose images are whole is flashed without them.
TEST(FlashUpgrade, OlderPackageWithoutItsPicturesIsFlashed)
{
    simrec::Options o = options();
    o.package_bytes = images_end();
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("upgrade complete\n"), std::string::npos);
    EXPECT_EQ(verdicts(r), all(V::written)) << simrec::report(o, r);
}

#endif

}  // namespace
}  // namespace dvr
