#include "upgrade/image_table.hpp"

#include "upgrade/flash_writer.hpp"

#include "platform/device.hpp"
#include "platform/mtd_abi.hpp"
#include "system/board_traits.hpp"

#include <fcntl.h>

#include <array>
#include <cstdio>
#include <string_view>

namespace dvr::up {
namespace {

#if DVR_BOARD_NEWER
// NAND: the RAM-disk and application regions carry each page's out-of-band bytes.
constexpr ImageRow rows[] = {
    {0, "UBOOT", "/dev/mtd0", 0, 0x0, 0x100000, false, "open uboot device error"},
    {1, "KERNEL", "/dev/mtd2", 1, 0x100000, 0x400000, false, "open kernel device error"},
    {2, "RAMDISK", "/dev/mtd3", 2, 0x500000, 0x3200000, true, "open ramdisk device error"},
    {3, "APPS", "/dev/mtd4", 4, 0x3700000, 0x4200000, true, "open jffs device error"},
    {4, "LOGO", "/dev/mtd5", 6, 0x7900000, 0x400000, false, "open logo device error"},
};
constexpr std::uint32_t package_end = 0x7D00000;
#else
// NOR: the RAM disk sits in the third partition but is written last.
constexpr ImageRow rows[] = {
    {0, "UBOOT", "/dev/mtd0", 0, 0x0, 0x80000, false, "open uboot device error"},
    {1, "KERNEL", "/dev/mtd2", 1, 0x80000, 0x360000, false, "open kernel device error"},
    {6, "RAMDISK", "/dev/mtd3", 2, 0x3E0000, 0x800000, false, "open ramdisk device error"},
    {2, "BASE", "/dev/mtd4", 3, 0xBE0000, 0x840000, false, "open jffs device error"},
    {3, "APPS", "/dev/mtd5", 4, 0x1420000, 0x830000, false, "open jffs device error"},
    {4, "OEM", "/dev/mtd6", 5, 0x1C50000, 0x230000, false, "open jffs device error"},
    {5, "LOGO", "/dev/mtd7", 6, 0x1E80000, 0x80000, false, "open logo device error"},
};
// The two splash pictures follow the last region.
constexpr std::uint32_t package_end = 0x1F00000;
#endif

constexpr bool regions_follow_each_other()
{
    std::uint32_t next = 0;
    for (const ImageRow& row : rows) {
        if (row.offset != next)
            return false;
        next = row.offset + row.size;
    }
    return next == package_end;
}
static_assert(std::size(rows) == UP_IMAGE_COUNT);
static_assert(std::string_view(rows[boot_loader_index].name) == "UBOOT" &&
              rows[boot_loader_index].index == boot_loader_index);
static_assert(regions_follow_each_other());

constexpr auto names_by_index()
{
    std::array<const char*, UP_IMAGE_COUNT> names {};
    for (const ImageRow& row : rows)
        names[static_cast<std::size_t>(row.index)] = row.name;
    return names;
}
constexpr auto names = names_by_index();

constexpr int open_flags = O_RDWR | O_SYNC;

int open_devices(up_global_t* g)
{
    for (const ImageRow& row : rows)
        g->slots[row.slot] = up_mtd_slot{-1, row.offset, row.size};
    for (const ImageRow& row : rows) {
        int fd = platform::dev_open(row.device, open_flags);
        if (fd < 0) {
            std::puts(row.open_error);
            return 0;
        }
        g->slots[row.slot].fd = fd;
    }
    return 1;
}

// The device of one row, checked as the run will use it.
bool check_device(const ImageRow& row, std::uint32_t used, bool rewritten)
{
    platform::UniqueDevice fd(platform::dev_open(row.device, open_flags));
    if (!fd) {
        std::puts(row.open_error);
        return false;
    }
    mtd::mtd_info_user info {};
    if (platform::dev_ioctl(fd.get(), mtd::MEMGETINFO, &info) != 0) {
        std::fprintf(stderr, "unable to get MTD device info %s \n", row.name);
        return false;
    }
    if (!writable_geometry(info, row.name))
        return false;
    // NOR has no bad blocks: all of it is good.
    std::uint32_t good_blocks = info.size / info.erasesize;
    if (board::traits.flash_has_pages) {
        // A driver that cannot say which blocks are bad would leave the erase nothing it may
        // erase, once the recorder is stopped.
        good_blocks = 0;
        for (std::uint64_t at = 0; at < info.size; at += info.erasesize) {
            const int bad = query_bad_block(fd.get(), static_cast<std::uint32_t>(at), row.name);
            if (bad < 0)
                return false;
            if (bad > 0 && at == 0 && rewritten && row.index == boot_loader_index) {
                report_bad_boot_block(row.name);
                return false;
            }
            good_blocks += bad == 0;
        }
    }
    return fits_partition(info, good_blocks, row.size, used, row.oob_in_package, row.name);
}

}  // namespace

bool check_devices(const ImageExtents& images, const int (&rewrite)[UP_IMAGE_COUNT])
{
    for (const ImageRow& row : rows)
        if (!check_device(row, images.used[row.index], rewrite[row.index] == 1))
            return false;
    return true;
}

void report_bad_boot_block(const char* name)
{
    std::fprintf(stderr,
                 "%s: the first block is bad, and the boot ROM reads the boot loader from there: "
                 "the image cannot be written\n",
                 name);
}

std::uint32_t package_layout_size()
{
    return package_end;
}

std::span<const ImageRow> image_rows()
{
    return rows;
}

const ImageRow* image_row(int index)
{
    for (const ImageRow& row : rows)
        if (row.index == index)
            return &row;
    return nullptr;
}

}  // namespace dvr::up

extern "C" {

const char* const up_image_names[UP_IMAGE_COUNT] = {
#if DVR_BOARD_NEWER
    dvr::up::names[0], dvr::up::names[1], dvr::up::names[2], dvr::up::names[3], dvr::up::names[4],
#else
    dvr::up::names[0], dvr::up::names[1], dvr::up::names[2], dvr::up::names[3], dvr::up::names[4],
    dvr::up::names[5], dvr::up::names[6],
#endif
};

#if DVR_BOARD_NEWER
int up_open_mtd_nand(up_global_t* g)
{
    return dvr::up::open_devices(g);
}
#else
int up_open_mtd_nor(up_global_t* g)
{
    return dvr::up::open_devices(g);
}
#endif

void up_get_image_slot(int index, int* fd, uint32_t* offset, uint32_t* size)
{
    const dvr::up::ImageRow* row = dvr::up::image_row(index);
    if (!row)
        return;
    const up_mtd_slot& slot = up_global.slots[row->slot];
    *fd = slot.fd;
    *offset = slot.offset;
    *size = slot.size;
}

}  // extern "C"
