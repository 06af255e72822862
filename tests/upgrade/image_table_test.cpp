// The image tables of both builds and the opening of the flash devices.
#include "upgrade/image_table.hpp"
#include "upgrade/upgrade.h"

#include "platform/device.hpp"
#include "platform/mtd_abi.hpp"
#include "tests/support/output.hpp"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

namespace dvr {
namespace {

struct Expected {
    const char* name;
    const char* device;
    int slot;
    std::uint32_t offset;
    std::uint32_t size;
    const char* open_error;
};

// By image index, as the upgrade loop goes.
#if DVR_BOARD_NEWER
const Expected images[] = {
    {"UBOOT", "/dev/mtd0", 0, 0x0, 0x100000, "open uboot device error"},
    {"KERNEL", "/dev/mtd2", 1, 0x100000, 0x400000, "open kernel device error"},
    {"RAMDISK", "/dev/mtd3", 2, 0x500000, 0x3200000, "open ramdisk device error"},
    {"APPS", "/dev/mtd4", 4, 0x3700000, 0x4200000, "open jffs device error"},
    {"LOGO", "/dev/mtd5", 6, 0x7900000, 0x400000, "open logo device error"},
};
const int unused_slots[] = {3, 5};
#else
const Expected images[] = {
    {"UBOOT", "/dev/mtd0", 0, 0x0, 0x80000, "open uboot device error"},
    {"KERNEL", "/dev/mtd2", 1, 0x80000, 0x360000, "open kernel device error"},
    {"BASE", "/dev/mtd4", 3, 0xBE0000, 0x840000, "open jffs device error"},
    {"APPS", "/dev/mtd5", 4, 0x1420000, 0x830000, "open jffs device error"},
    {"OEM", "/dev/mtd6", 5, 0x1C50000, 0x230000, "open jffs device error"},
    {"LOGO", "/dev/mtd7", 6, 0x1E80000, 0x80000, "open logo device error"},
    {"RAMDISK", "/dev/mtd3", 2, 0x3E0000, 0x800000, "open ramdisk device error"},
};
const int unused_slots[] = {-1};
#endif

// An emulated partition per image whose size tells the devices apart.
void make_devices(const std::vector<std::string>& skip = {})
{
    world::make_dirs("/var/lib/flash");
    for (const Expected& e : images) {
        bool skipped = false;
        for (const std::string& s : skip)
            skipped = skipped || s == e.device;
        if (skipped) {
            ::unlink(e.device);
            continue;
        }
        std::string name = std::string(e.device).substr(5);
        world::write_file(e.device, "device = mtd\ntype = nor\nerasesize = 64K\nsize = " +
                                        std::to_string(64 * 1024 * (e.slot + 1)) +
                                        "\ndata = /var/lib/flash/" + name + ".data\n");
    }
}

int open_flash(up_global_t* g)
{
#if DVR_BOARD_NEWER
    return up_open_mtd_nand(g);
#else
    return up_open_mtd_nor(g);
#endif
}

TEST(ImageTable, NamesAndRegionsByImageIndex)
{
    ASSERT_EQ(std::size(images), static_cast<std::size_t>(UP_IMAGE_COUNT));
    for (int i = 0; i < UP_IMAGE_COUNT; ++i) {
        const up::ImageRow* row = up::image_row(i);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(up_image_names[i], images[i].name);
        EXPECT_STREQ(row->device, images[i].device);
        EXPECT_EQ(row->slot, images[i].slot);
        EXPECT_EQ(row->offset, images[i].offset);
        EXPECT_EQ(row->size, images[i].size);
        EXPECT_STREQ(row->open_error, images[i].open_error);
        // Only the newer RAM-disk and application images carry out-of-band bytes.
        EXPECT_EQ(row->oob_in_package,
                  DVR_BOARD_NEWER && (std::string(row->name) == "RAMDISK" ||
                                      std::string(row->name) == "APPS"));
    }
    // /dev/mtd1 is never part of an upgrade.
    for (const up::ImageRow& row : up::image_rows())
        EXPECT_STRNE(row.device, "/dev/mtd1");
}

TEST(ImageTable, OpensEveryDeviceAndMapsIndexesToTheirSlots)
{
    make_devices();
    std::memset(&up_global, 0, sizeof up_global);
    ASSERT_EQ(open_flash(&up_global), 1);
    for (int i = 0; i < UP_IMAGE_COUNT; ++i) {
        SCOPED_TRACE(images[i].name);
        int fd = -7;
        std::uint32_t offset = 1, size = 1;
        up_get_image_slot(i, &fd, &offset, &size);
        EXPECT_EQ(offset, images[i].offset);
        EXPECT_EQ(size, images[i].size);
        ASSERT_GE(fd, 0);
        // The slot's descriptor is that image's device ...
        mtd::mtd_info_user info {};
        ASSERT_EQ(platform::dev_ioctl(fd, mtd::MEMGETINFO, &info), 0);
        EXPECT_EQ(info.size, 64u * 1024 * static_cast<unsigned>(images[i].slot + 1));
        // ... opened read-write with synchronous writes.
        int flags = ::fcntl(fd, F_GETFL);
        EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
        EXPECT_EQ(flags & O_SYNC, O_SYNC);
    }
    for (int slot : unused_slots) {
        if (slot >= 0) {
            EXPECT_EQ(up_global.slots[slot].fd, 0) << "slot " << slot;
        }
    }
}

TEST(ImageTable, AnUnknownIndexLeavesTheOutputsAlone)
{
    for (int index : {-1, UP_IMAGE_COUNT, 1000}) {
        int fd = -7;
        std::uint32_t offset = 11, size = 13;
        up_get_image_slot(index, &fd, &offset, &size);
        EXPECT_EQ(fd, -7);
        EXPECT_EQ(offset, 11u);
        EXPECT_EQ(size, 13u);
    }
}

#if DVR_BOARD_NEWER
TEST(ImageTable, IndexThreeIsTheApplicationSlot)
{
    make_devices();
    ASSERT_EQ(open_flash(&up_global), 1);
    int fd = -1;
    std::uint32_t offset = 0, size = 0;
    up_get_image_slot(3, &fd, &offset, &size);
    EXPECT_EQ(fd, up_global.slots[4].fd);
    EXPECT_EQ(offset, 0x3700000u);
    EXPECT_EQ(size, 0x4200000u);
}
#endif

// The caller decides what a device that cannot be opened ends in (fwkeeper: the watchdog's
// reset, nothing being erased yet); the slots of the devices not opened hold no descriptor.
TEST(ImageTable, AMissingDeviceIsReportedBeforeTheNextOneIsTried)
{
#if DVR_BOARD_NEWER
    const char* missing = "/dev/mtd4";
    const char* next = "/dev/mtd5";
    const int not_opened[] = {4, 6};
#else
    const char* missing = "/dev/mtd6";
    const char* next = "/dev/mtd7";
    const int not_opened[] = {5, 6};
#endif
    make_devices({missing});
    // Were the next device tried, its broken description would be reported.
    world::write_file(next, "device = mtd\ntype = nor\nbroken\n");
    up_global_t g {};
    test::CaptureOutput output;
    EXPECT_EQ(open_flash(&g), 0);
    EXPECT_EQ(output.out(), "open jffs device error\n");
    EXPECT_EQ(output.err(), "");
    for (int slot : not_opened)
        EXPECT_EQ(g.slots[slot].fd, -1) << "slot " << slot;
    EXPECT_GE(g.slots[0].fd, 0);
}

}  // namespace
}  // namespace dvr
