// What fwkeeper leaves on the flash of a simulated recorder, with and without flash faults.
#include "tools/simrec/flash_check.hpp"
#include "tools/simrec/recorder.hpp"

#include "board_build.h"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <map>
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
    o.fwkeeper = DVR_FWKEEPER;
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

const simrec::ImageCheck& check_of(const simrec::Run& r, const std::string& image)
{
    for (const simrec::ImageCheck& c : r.images)
        if (c.image == image)
            return c;
    throw std::logic_error("no check of " + image);
}

std::size_t count(const std::string& text, const std::string& what)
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

// The package is a directory: it opens, and every read fails.
TEST(FlashUpgrade, AnUnreadablePackageLeavesEachImageAfterThreeAttempts)
{
    simrec::Options o = options();
    o.package_unreadable = true;
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    std::string expected_err;
    for (const std::string& image : image_order) {
        for (int attempt = 0; attempt < 3; ++attempt)
            expected_err += "File I/O error on input file: Is a directory\n";
        expected_err += image + " image not written after 3 attempts, left as it is\n";
    }
    EXPECT_EQ(r.err, expected_err);
    EXPECT_NE(r.out.find("upgrade complete\n"), std::string::npos);
    // Erased and never written: each partition differs from the package at its start.
    EXPECT_EQ(verdicts(r), all(V::wrong)) << simrec::report(o, r);
    for (const simrec::ImageCheck& c : r.images) {
        EXPECT_EQ(c.first_difference, 0u) << c.image;
        EXPECT_FALSE(c.difference_in_oob) << c.image;
    }
}

// /dev/mtd2 (the kernel's) is a plain file: the erase step cannot read its MTD information
// and the image loop ends there.
TEST(FlashUpgrade, UnreadableMtdInformationAtTheSecondImageEndsTheImageLoop)
{
    simrec::Options o = options();
    o.plain_devices = {2};
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    EXPECT_EQ(r.err, "unable to get MTD device info KERNEL \n");
    std::size_t kernel = r.out.find("KERNEL  Diff\n");
    ASSERT_NE(kernel, std::string::npos);
    EXPECT_EQ(r.out.substr(kernel), "KERNEL  Diff\nErase size = " +
                                        std::string(DVR_BOARD_NEWER ? "400000" : "360000") +
                                        "\nupgrade complete\n");
    EXPECT_EQ(verdicts(r), all(V::untouched, {{"UBOOT", V::written}})) << simrec::report(o, r);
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

TEST(FlashUpgrade, AWriteThatFailsOnceIsErasedAndWrittenAgain)
{
    simrec::Options o = options();
    o.flash_faults[4].write_fails_once = {0x100000};
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    EXPECT_EQ(count(r.out, "Erase size = 4200000\n"), 2u);
    EXPECT_EQ(count(r.out, "Write size = 4200000\n"), 2u);
    EXPECT_EQ(count(r.out, " --- writepage error\n"), 1u);
    EXPECT_NE(r.out.find(" --- writepage error\nErase size = 4200000\n"), std::string::npos);
    EXPECT_NE(r.out.find("LOGO  Diff\n"), std::string::npos);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(verdicts(r), all(V::written)) << simrec::report(o, r);
}

TEST(FlashUpgrade, AWriteThatAlwaysFailsIsTriedThreeTimesAndLeft)
{
    simrec::Options o = options();
    o.flash_faults[2].write_fails = {0x200000};
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    const std::string attempt = "Erase size = 400000\nWrite size = 400000\n --- writepage error\n";
    EXPECT_NE(r.out.find("KERNEL  Diff\n" + attempt + attempt + attempt + "RAMDISK  Diff\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "KERNEL image not written after 3 attempts, left as it is\n");
    EXPECT_EQ(verdicts(r), all(V::written, {{"KERNEL", V::wrong}})) << simrec::report(o, r);
    // Written up to the failing page, erased from there.
    EXPECT_EQ(check_of(r, "KERNEL").first_difference, 0x200000u);
    EXPECT_FALSE(check_of(r, "KERNEL").difference_in_oob);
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

// The older writer does not look at its writes' results: the image counts as written, so it
// is neither erased nor written again, and the loop goes on with the next image.
TEST(FlashUpgrade, OlderBoardsPassOverAWriteError)
{
    simrec::Options o = options();
    o.flash_faults[5].write_fails_once = {0x10000};   // APPS
    simrec::Run r = run(o);
    ASSERT_TRUE(r.watchdog_reset) << simrec::report(o, r);
    EXPECT_EQ(count(r.out, "Erase size = 830000\n"), 1u);
    EXPECT_NE(r.out.find("APPS  Diff\nErase size = 830000\nWrite size = 830000\nOEM  Diff\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(verdicts(r), all(V::written, {{"APPS", V::wrong}})) << simrec::report(o, r);
    // The write that failed left its 4 KiB as they were erased; the next one took its place.
    EXPECT_GE(check_of(r, "APPS").first_difference, 0x10000u);
    EXPECT_LT(check_of(r, "APPS").first_difference, 0x11000u);
}

#endif

}  // namespace
}  // namespace dvr
