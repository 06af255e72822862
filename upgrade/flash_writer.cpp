// Erase and write of one image: the whole partition is erased, then the image is copied
// from flash.bin. NAND (newer boards) is written page by page with out-of-band bytes and
// bad blocks are skipped; NOR (older boards) takes plain writes.
#include "upgrade/image_table.hpp"
#include "upgrade/upgrade.h"

#include "platform/device.hpp"
#include "platform/mtd_abi.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

namespace mtd = dvr::mtd;
using dvr::platform::dev_ioctl;

struct Slot {
    int fd = -1;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
};

Slot slot_of(int index)
{
    Slot s;
    up_get_image_slot(index, &s.fd, &s.offset, &s.size);
    return s;
}

// "Erase KERNEL Image..." on the first line, "[---%.]" on the second, both shown.
void show_step(const char* step, int index)
{
    char phrase[48];
    char line[48];
    std::snprintf(phrase, sizeof phrase, "%s %s Image...", step, up_image_names[index]);
    std::snprintf(line, sizeof line, "%-30s", phrase);
    up_draw_text(up_global.line1_x, up_global.line1_y, line);
    up_draw_text(up_global.line2_x, up_global.line2_y, "[---%.]");
    up_fb_refresh(&up_global, up_global.line1_x, up_global.line1_y, 300, 100);
    up_fb_refresh(&up_global, up_global.line2_x, up_global.line2_y, 100, 50);
}

void draw_percent(int percent)
{
    char text[16];
    std::snprintf(text, sizeof text, "[%03d%%.]", percent);
    up_draw_text(up_global.line2_x, up_global.line2_y, text);
}

// During a write the whole text area is refreshed, the first line with it.
void show_write_percent(int percent)
{
    draw_percent(percent);
    up_fb_refresh(&up_global, up_global.line1_x, up_global.line1_y, 300, 100);
}

bool get_info(int fd, mtd::mtd_info_user& info)
{
    return dev_ioctl(fd, mtd::MEMGETINFO, &info) == 0;
}

bool erase_block(int fd, std::uint32_t start, std::uint32_t length)
{
    mtd::erase_info_user request {start, length};
    return dev_ioctl(fd, mtd::MEMERASE, &request) == 0;
}

// The erase percentage comes from the block's start, so the last one shown stays below 100;
// a partition under 100 bytes shows 0.
void show_erase_percent(std::uint32_t start, std::uint32_t size)
{
    std::uint32_t hundredth = size / 100;
    draw_percent(static_cast<int>(hundredth ? start / hundredth : 0));
    up_fb_refresh(&up_global, up_global.line2_x, up_global.line2_y, 100, 50);
}

// The start of a write: its texts, and the flash and the package at the image's start.
Slot begin_write(int index)
{
    const Slot slot = slot_of(index);
    std::printf("Write size = %x\n", slot.size);
    show_step("Write", index);
    dvr::platform::dev_lseek(slot.fd, 0, SEEK_SET);
    ::lseek(up_global.package_fd, slot.offset, SEEK_SET);
    return slot;
}

void report_no_info(int index)
{
    std::fprintf(stderr, "unable to get MTD device info %s \n", up_image_names[index]);
}

#if DVR_BOARD_NEWER
// The largest page and out-of-band sizes the writer takes: no allocation during the write.
unsigned char page_buffer[8192];
unsigned char oob_buffer[512];

// Reads a page and then `oob_count` out-of-band bytes until both are full or the package
// ends, in one call where the file allows: a read per buffer costs the largest images a
// system call per page more than the kernel's nandwrite makes. A package that ends inside
// the image leaves the rest as 0xFF, which programs nothing: those pages stay erased rather
// than taking stale bytes of the page before.
bool read_package(int fd, std::size_t page_count, std::size_t oob_count)
{
    const std::size_t count = page_count + oob_count;
    std::size_t got = 0;
    while (got < count) {
        iovec parts[2];
        int n_parts = 0;
        if (got < page_count)
            parts[n_parts++] = {page_buffer + got, page_count - got};
        const std::size_t oob_got = got > page_count ? got - page_count : 0;
        if (oob_count)
            parts[n_parts++] = {oob_buffer + oob_got, oob_count - oob_got};
        ssize_t n = ::readv(fd, parts, n_parts);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            std::perror("File I/O error on input file");
            return false;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got < page_count)
        std::memset(page_buffer + got, 0xFF, page_count - got);
    const std::size_t oob_got = got > page_count ? got - page_count : 0;
    std::memset(oob_buffer + oob_got, 0xFF, oob_count - oob_got);
    return true;
}

// 1 for a bad block, 0 for a good one, -1 when the query fails (errno set).
int block_is_bad(int fd, std::uint32_t start)
{
    std::int64_t offset = start;
    int answer = dev_ioctl(fd, mtd::MEMGETBADBLOCK, &offset);
    return answer > 0 ? 1 : answer;
}

// NAND blocks are erased only when they are known to be good.
bool may_erase(int fd, std::uint32_t start, const char* name)
{
    int bad = block_is_bad(fd, start);
    if (bad > 0) {
        std::printf("Skipping bad block at 0x%08x\n", start);
        return false;
    }
    if (bad < 0) {
        if (errno == EOPNOTSUPP)
            std::fprintf(stderr, "%s: Bad block check not available\n", name);
        else
            std::fprintf(stderr, "%s: MTD get bad block failed\n", name);
        return false;
    }
    return true;
}
#endif

}  // namespace

// The whole partition is erased, not only the image's part of it. Bad blocks exist only on
// NAND; NOR blocks are all erased.
extern "C" int up_erase_image(int index)
{
    const Slot slot = slot_of(index);
    const char* name = up_image_names[index];
    std::printf("Erase size = %x\n", slot.size);
    show_step("Erase", index);

    mtd::mtd_info_user info {};
    if (!get_info(slot.fd, info)) {
        report_no_info(index);
        return -1;
    }
    for (std::uint32_t start = 0; start < info.size; start += info.erasesize) {
#if DVR_BOARD_NEWER
        if (!may_erase(slot.fd, start, name))
            continue;
#endif
        if (!erase_block(slot.fd, start, info.erasesize)) {
            std::fprintf(stderr, "%s: MTD Erase failure\n", name);
            continue;
        }
        show_erase_percent(start, info.size);
    }
    return 0;
}

#if DVR_BOARD_NEWER

extern "C" int up_write_image(int index)
{
    const Slot slot = begin_write(index);
    const dvr::up::ImageRow* row = dvr::up::image_row(index);

    mtd::mtd_info_user info {};
    if (!get_info(slot.fd, info)) {
        std::puts("MEMGETINFO error");
        return 0;
    }
    // A page the buffers cannot hold would be read past their end.
    if (info.writesize > sizeof page_buffer || info.oobsize > sizeof oob_buffer) {
        std::fprintf(stderr, "%s: pages of %u bytes with %u out-of-band bytes are too large\n",
                     up_image_names[index], info.writesize, info.oobsize);
        return 0;
    }
    // Images without out-of-band bytes in the package are written with blank ones.
    const bool oob_in_package = row && row->oob_in_package;
    std::memset(oob_buffer, 0xFF, sizeof oob_buffer);
    const std::int32_t unit =
        static_cast<std::int32_t>(info.writesize + (oob_in_package ? info.oobsize : 0));

    std::int32_t remaining = static_cast<std::int32_t>(slot.size);
    const std::int32_t total = remaining;
    const std::int32_t step = total / 100;
    int shown = -1;
    std::uint32_t position = 0;
    std::int64_t current_block = -1;

    while (remaining >= 0 && position < info.size) {
        // Bad blocks take no package bytes: the data goes into the next good block.
        bool partition_full = false;
        while (position - position % info.erasesize != current_block) {
            current_block = position - position % info.erasesize;
            int bad = block_is_bad(slot.fd, static_cast<std::uint32_t>(current_block));
            if (bad < 0) {
                std::perror("ioctl(MEMGETBADBLOCK)");
                return 0;
            }
            if (bad > 0) {
                std::fprintf(stderr, "Bad block at %x block(s) from %x will be skipped\n",
                             static_cast<unsigned>(current_block),
                             static_cast<unsigned>(current_block));
                position = static_cast<std::uint32_t>(current_block) + info.erasesize;
                if (position >= info.size) {
                    partition_full = true;
                    break;
                }
            }
        }
        if (partition_full)
            break;

        if (!read_package(up_global.package_fd, info.writesize, oob_in_package ? info.oobsize : 0))
            return 0;

        mtd::mtd_write_req request {};
        request.start = position;
        request.len = info.writesize;
        request.ooblen = info.oobsize;
        request.usr_data = reinterpret_cast<std::uintptr_t>(page_buffer);
        request.usr_oob = reinterpret_cast<std::uintptr_t>(oob_buffer);
        request.mode = mtd::MTD_OPS_PLACE_OOB;
        if (dev_ioctl(slot.fd, mtd::MEMWRITE, &request) != 0) {
            std::puts(" --- writepage error");
            return 0;
        }

        remaining -= unit;
        position += info.writesize;
        if (remaining < unit)
            break;   // a last partial page is not written

        int percent = (total - remaining) / step;
        if (percent != shown) {
            shown = percent;
            show_write_percent(percent);
        }
    }
    show_write_percent(100);
    return 1;
}

#else  // older boards: NOR

extern "C" int up_write_image(int index)
{
    const Slot slot = begin_write(index);
    // Only a check: NOR takes its bytes without pages.
    mtd::mtd_info_user info {};
    if (!get_info(slot.fd, info)) {
        report_no_info(index);
        return 0;
    }

    // Every image of the older package is a whole number of these.
    static unsigned char chunk[4096];
    std::int32_t remaining = static_cast<std::int32_t>(slot.size);
    const std::int32_t total = remaining;
    const std::int32_t step = total / 100;
    int shown = -1;
    for (;;) {
        ssize_t got = ::read(up_global.package_fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            break;
        if (got < 0) {
            std::perror("File I/O error on input file");
            return 0;
        }
        // NOR takes the bytes as they come; a failed write is passed over.
        (void)dvr::platform::dev_write(slot.fd, chunk, static_cast<std::size_t>(got));

        int percent = (total - remaining) / step;
        if (percent != shown) {
            shown = percent;
            show_write_percent(percent);
        }
        remaining -= static_cast<std::int32_t>(got);
        if (remaining <= 0)
            break;
    }
    show_write_percent(100);
    return 1;
}

#endif
