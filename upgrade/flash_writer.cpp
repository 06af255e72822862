// Erase and write of one image: the whole partition is erased, then the image is copied
// from flash.bin. NAND (newer boards) is written page by page with out-of-band bytes and
// bad blocks are skipped; NOR (older boards) takes plain writes. An image counts as written
// only when the flash holds it as the package has it: a step that could not do its part says
// so, and the caller does not take the image for written. What the write put down is read
// back and compared with the package: a driver that took a page it did not keep is found
// before the board is reset into it. On NAND each block is read back as soon as its pages
// are down, so that a block that does not keep them is retired, and its pages go into the
// next good block, within the same attempt.
#include "upgrade/flash_writer.hpp"
#include "upgrade/image_table.hpp"
#include "upgrade/upgrade.h"

#include "platform/device.hpp"
#include "platform/file_io.hpp"
#include "platform/mtd_abi.hpp"
#include "system/board_traits.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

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

// The write's percentage, drawn only when its value changes. It counts in hundredths of the
// image; an image under 100 bytes has no hundredth, and is counted in its bytes.
class WriteProgress {
public:
    explicit WriteProgress(std::int32_t total) : total_(total), step_(total / 100) {}

    void show(std::int32_t remaining)
    {
        const std::int32_t done = total_ - remaining;
        const int percent = step_ > 0   ? done / step_
                            : total_ > 0 ? static_cast<int>(std::int64_t(done) * 100 / total_)
                                         : 100;
        if (percent != shown_) {
            shown_ = percent;
            show_write_percent(percent);
        }
    }

private:
    std::int32_t total_;
    std::int32_t step_;
    int shown_ = -1;
};

bool get_info(int fd, mtd::mtd_info_user& info)
{
    return dev_ioctl(fd, mtd::MEMGETINFO, &info) == 0;
}

}  // namespace

// The loops step through the partition in erase blocks (and NAND pages): sizes they cannot
// step by would divide by zero, never end, or put a page across two blocks.
bool dvr::up::usable_geometry(const mtd::mtd_info_user& info, const char* name)
{
    // A NAND page never straddles two blocks.
    const bool pages = !dvr::board::traits.flash_has_pages ||
                       (info.writesize != 0 && info.erasesize % info.writesize == 0);
    if (info.erasesize != 0 && info.size >= info.erasesize && pages)
        return true;
    std::fprintf(stderr,
                 "%s: flash geometry that cannot be worked with: partition size 0x%x, "
                 "erase size 0x%x, page size 0x%x\n",
                 name, info.size, info.erasesize, info.writesize);
    return false;
}

bool dvr::up::writable_geometry(const mtd::mtd_info_user& info, const char* name)
{
    if (!usable_geometry(info, name))
        return false;
    // The largest page and out-of-band sizes a board's NAND has.
    if (dvr::board::traits.flash_has_pages &&
        (info.writesize > page_buffer_bytes || info.oobsize > oob_buffer_bytes)) {
        std::fprintf(stderr, "%s: pages of %u bytes with %u out-of-band bytes are too large\n",
                     name, info.writesize, info.oobsize);
        return false;
    }
    return true;
}

int dvr::up::query_bad_block(int fd, std::uint32_t start, const char* name)
{
    std::int64_t offset = start;
    const int answer = dev_ioctl(fd, mtd::MEMGETBADBLOCK, &offset);
    if (answer >= 0)
        return answer > 0 ? 1 : 0;
    if (errno == EOPNOTSUPP)
        std::fprintf(stderr, "%s: Bad block check not available\n", name);
    else
        std::fprintf(stderr, "%s: MTD get bad block failed\n", name);
    return -1;
}

namespace {

void report_does_not_fit(const char* name)
{
    std::fprintf(stderr, "%s: the image does not fit the good blocks of its partition\n", name);
}

}  // namespace

bool dvr::up::fits_partition(const mtd::mtd_info_user& info, std::uint32_t good_blocks,
                             std::uint32_t region, std::uint32_t used, bool oob_in_package,
                             const char* name)
{
    // NOR takes the whole region in plain writes, which fail at the partition's end.
    std::uint64_t needed = region;
    std::uint64_t room = info.size;
    if (dvr::board::traits.flash_has_pages) {
        // Pages, each written whole with its out-of-band bytes; a last partial one is not
        // written at all.
        const std::uint64_t unit = info.writesize + (oob_in_package ? info.oobsize : 0);
        needed = std::min<std::uint64_t>(region / unit, (std::uint64_t(used) + unit - 1) / unit);
        room = std::uint64_t(good_blocks) * (info.erasesize / info.writesize);
    }
    if (needed <= room)
        return true;
    report_does_not_fit(name);
    return false;
}

namespace {

using dvr::up::usable_geometry;
using dvr::up::writable_geometry;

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
    dvr::platform::dev_lseek(up_global.package_fd, slot.offset, SEEK_SET);
    return slot;
}

void report_no_info(int index)
{
    std::fprintf(stderr, "unable to get MTD device info %s \n", up_image_names[index]);
}

void report_read_error(int error)
{
    errno = error;
    std::perror("File I/O error on input file");
}

// The flash's bytes at `at` on, from the image's partition: false after the line that says
// why they could not be had.
bool read_flash(int fd, std::uint64_t at, unsigned char* out, std::size_t count, const char* name)
{
    dvr::platform::Transfer read;
    if (dvr::platform::dev_lseek(fd, static_cast<off_t>(at), SEEK_SET) >= 0)
        read = dvr::platform::read_all(fd, out, count, dvr::platform::dev_read);
    else
        read.error = errno;
    if (read.whole)
        return true;
    std::fprintf(stderr, "%s: the flash cannot be read back at 0x%llx: %s\n", name,
                 static_cast<unsigned long long>(at + read.done),
                 std::strerror(read.error ? read.error : EIO));
    return false;
}

// False after the line that names the first byte where the flash differs from the package.
bool same_bytes(const unsigned char* flash, const unsigned char* package, std::size_t count,
                std::uint64_t at, const char* name)
{
    const auto differs = std::mismatch(flash, flash + count, package);
    if (differs.first == flash + count)
        return true;
    std::fprintf(stderr, "%s: the flash differs from the package at 0x%llx\n", name,
                 static_cast<unsigned long long>(at + std::uint64_t(differs.first - flash)));
    return false;
}

// The package was whole when it was checked: it was cut since.
void report_package_end(const char* name)
{
    const off_t at = dvr::platform::dev_lseek(up_global.package_fd, 0, SEEK_CUR);
    std::fprintf(stderr, "%s: the package ends at offset 0x%llx, inside the image\n", name,
                 static_cast<unsigned long long>(at));
}

#if DVR_BOARD_OLDER
// The older build's writes of at most 4 KiB, and their read-back: no allocation during the
// write.
unsigned char package_buffer[4096];
unsigned char flash_buffer[4096];

// The next `count` bytes of the package into package_buffer, read until they are all in. A
// read error, or a package that ends here (it was whole when it was checked), is reported.
bool read_package(std::size_t count, const char* name)
{
    const dvr::platform::Transfer read = dvr::platform::read_all(
        up_global.package_fd, package_buffer, count, dvr::platform::dev_read);
    if (read.error)
        report_read_error(read.error);
    else if (!read.whole)
        report_package_end(name);
    return read.whole;
}
#endif

#if DVR_BOARD_NEWER
unsigned char blank_oob[dvr::up::oob_buffer_bytes];

// The NAND image is read from the package a window of whole pages (with their out-of-band
// bytes) at a time: a read per page would cost the largest images a system call per page,
// more than their write needs. The pages are written straight from the window.
class PackageWindow {
public:
    // `bytes` of the image, whole units of `unit` bytes, are read from the package's position.
    void begin(std::size_t unit, std::uint64_t bytes)
    {
        unit_ = unit;
        left_ = bytes;
        have_ = used_ = 0;
        error_ = 0;
        ended_ = false;
    }

    // The next unit, or nullptr after the line that says why there is none: the package could
    // not be read, or it ended (it was whole when it was checked). Units read before either
    // come first.
    const unsigned char* next(const char* name)
    {
        if (have_ - used_ < unit_ && !error_ && !ended_)
            refill();
        if (have_ - used_ >= unit_) {
            const unsigned char* unit = window_ + used_;
            used_ += unit_;
            return unit;
        }
        if (error_)
            report_read_error(error_);
        else
            report_package_end(name);
        return nullptr;
    }

private:
    void refill()
    {
        const std::size_t kept = have_ - used_;
        std::memmove(window_, window_ + used_, kept);
        have_ = kept;
        used_ = 0;
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(sizeof window_ / unit_ * unit_ - kept, left_));
        const dvr::platform::Transfer read = dvr::platform::read_all(
            up_global.package_fd, window_ + have_, want, dvr::platform::dev_read);
        have_ += read.done;
        left_ -= read.done;
        error_ = read.error;
        ended_ = !read.error && (!read.whole || want == 0);
    }

    // Room for many of the largest units (page and out-of-band buffers' sizes).
    static unsigned char window_[256 * 1024];
    std::size_t unit_ = 0;
    std::uint64_t left_ = 0;
    std::size_t have_ = 0, used_ = 0;
    int error_ = 0;
    bool ended_ = false;
};
unsigned char PackageWindow::window_[256 * 1024];

// 1 for a bad block, 0 for a good one, -1 when the query fails (errno set).
int block_is_bad(int fd, std::uint32_t start)
{
    std::int64_t offset = start;
    int answer = dev_ioctl(fd, mtd::MEMGETBADBLOCK, &offset);
    return answer > 0 ? 1 : answer;
}

// A bad block is passed over, with its line; -1 when the driver could not answer.
int may_erase(int fd, std::uint32_t start, const char* name)
{
    const int bad = dvr::up::query_bad_block(fd, start, name);
    if (bad > 0)
        std::printf("Skipping bad block at 0x%08x\n", start);
    return bad;
}

// The boot ROM reads the boot loader from the first block of its partition and skips no bad
// block: that block is never retired, and the boot loader is written there or not at all.
bool boot_block(int index, std::uint32_t block)
{
    return index == dvr::up::boot_loader_index && block == 0;
}

void report_boot_block_kept(const char* name)
{
    std::fprintf(stderr,
                 "%s: the boot ROM reads the boot loader from the first block: it is not "
                 "marked bad\n",
                 name);
}

// Marks a block bad, as the driver keeps it from then on. False when the mark failed: the
// block would be met again.
bool mark_bad(int fd, std::uint32_t block, const char* name)
{
    std::printf("Marking block at %08x bad\n", block);
    std::int64_t offset = block;
    if (dev_ioctl(fd, mtd::MEMSETBADBLOCK, &offset) == 0)
        return true;
    const int error = errno;
    std::fprintf(stderr, "%s: MTD Mark bad block failure: %s\n", name, std::strerror(error));
    return false;
}

// The image's whole pages that found no good block, read from the package: an erased page
// holds 0xFF already, so a tail of 0xFF is on the flash as it is. 1 when they are blank, 0
// on a package error, -1 when they hold data.
int rest_is_blank(PackageWindow& package, std::int32_t remaining, std::int32_t unit,
                  const char* name)
{
    for (; remaining >= unit; remaining -= unit) {
        const unsigned char* bytes = package.next(name);
        if (!bytes)
            return 0;
        if (std::any_of(bytes, bytes + unit, [](unsigned char b) { return b != 0xFF; })) {
            report_does_not_fit(name);
            return -1;
        }
    }
    return 1;
}
#endif

}  // namespace

// The whole partition is erased, not only the image's part of it. Bad blocks exist only on
// NAND; NOR blocks are all erased. A NAND block whose erase fails (EIO) is retired, as
// ubiformat does: marked bad, so that the write passes it over.
extern "C" int up_erase_image(int index)
{
    const Slot slot = slot_of(index);
    const char* name = up_image_names[index];
    std::printf("Erase size = %x\n", slot.size);
    show_step("Erase", index);

    mtd::mtd_info_user info {};
    if (!get_info(slot.fd, info)) {
        report_no_info(index);
        return UP_ERASE_NO_INFO;
    }
    if (!usable_geometry(info, name))
        return UP_ERASE_UNUSABLE;
    // Pages of a block left unerased would be programmed over old data.
    bool complete = true;
    // Whether a block was changed (erased, or marked bad, which erases it): a partition
    // nothing was done to still holds the firmware the board runs.
    bool changed = false;
    for (std::uint64_t at = 0; at < info.size; at += info.erasesize) {
        const auto start = static_cast<std::uint32_t>(at);
#if DVR_BOARD_NEWER
        if (int bad = may_erase(slot.fd, start, name); bad != 0) {
            if (bad > 0 && boot_block(index, start)) {
                dvr::up::report_bad_boot_block(name);
                return UP_ERASE_UNUSABLE;
            }
            complete = complete && bad > 0;
            continue;
        }
#endif
        changed = true;
        if (!erase_block(slot.fd, start, info.erasesize)) {
            [[maybe_unused]] const int error = errno;
            std::fprintf(stderr, "%s: MTD Erase failure\n", name);
#if DVR_BOARD_NEWER
            if (error == EIO && boot_block(index, start))
                report_boot_block_kept(name);
            else if (error == EIO && mark_bad(slot.fd, start, name))
                continue;
#endif
            complete = false;
            continue;
        }
        show_erase_percent(start, info.size);
    }
    if (complete)
        return UP_ERASED;
    return changed ? UP_ERASE_INCOMPLETE : UP_ERASE_NOTHING;
}

#if DVR_BOARD_NEWER

namespace {

// Whole units of an image: a last partial page is never read, as it is not written.
std::uint64_t whole_units(std::int32_t remaining, std::int32_t unit)
{
    return remaining > 0 ? std::uint64_t(remaining / unit) * std::uint64_t(unit) : 0;
}

// A block that did not take its pages is dealt with as nandwrite deals with one whose program
// failed: erased (its pages written so far go with it), marked bad, and its pages left to the
// next good block. False when the mark failed: the block would be met again.
bool retire_block(int fd, std::uint32_t block, std::uint32_t erasesize, const char* name)
{
    std::fprintf(stderr, "Erasing failed write from 0x%06x to 0x%06x\n", block,
                 block + erasesize - 1);
    if (!erase_block(fd, block, erasesize))
        std::fprintf(stderr, "%s: MTD Erase failure\n", name);
    return mark_bad(fd, block, name);
}

// The data of the first `count` bytes of pages of `block` as the flash gives them back,
// against `written`, what the write handed over for them. Out-of-band bytes are not compared:
// the flash controller's ECC owns some of them. 1 when they are the same; else 0 after the
// line that says the flash could not be read, or UP_WRITE_DIFFERS after the line that says
// where it differs.
int read_back(int fd, std::uint32_t block, const unsigned char* written, unsigned char* flash,
              std::size_t count, const char* name)
{
    if (!read_flash(fd, block, flash, count, name))
        return 0;
    return same_bytes(flash, written, count, block, name) ? 1 : UP_WRITE_DIFFERS;
}

}  // namespace

extern "C" int up_write_image(int index)
{
    const Slot slot = begin_write(index);
    const char* name = up_image_names[index];
    const dvr::up::ImageRow* row = dvr::up::image_row(index);

    mtd::mtd_info_user info {};
    if (!get_info(slot.fd, info)) {
        std::puts("MEMGETINFO error");
        return 0;
    }
    if (!writable_geometry(info, name))
        return -1;
    // Images without out-of-band bytes in the package are written with blank ones.
    const bool oob_in_package = row && row->oob_in_package;
    std::memset(blank_oob, 0xFF, sizeof blank_oob);
    const std::int32_t unit =
        static_cast<std::int32_t>(info.writesize + (oob_in_package ? info.oobsize : 0));

    std::int32_t remaining = static_cast<std::int32_t>(slot.size);
    WriteProgress progress(remaining);
    PackageWindow package;
    package.begin(static_cast<std::size_t>(unit), whole_units(remaining, unit));
    std::uint64_t position = 0;
    std::int64_t current_block = -1;
    // What was left to write when the current block was reached: the pages that a retired
    // block takes with it are written again from there.
    std::int32_t remaining_at_block = remaining;
    // The pages written into the current block, as they were handed over, for its read-back.
    std::vector<unsigned char> written(info.erasesize), flash(info.erasesize);
    std::size_t written_bytes = 0;

    // The image goes on in the block after `block`, which no longer holds its pages.
    auto go_on_after = [&](std::uint32_t block) {
        remaining = remaining_at_block;
        position = std::uint64_t(block) + info.erasesize;
        written_bytes = 0;
        dvr::platform::dev_lseek(up_global.package_fd,
                                 static_cast<off_t>(slot.offset) + (slot.size - remaining),
                                 SEEK_SET);
        package.begin(static_cast<std::size_t>(unit), whole_units(remaining, unit));
    };

    // A last partial page is not written.
    for (;;) {
        // A block is read back once the write leaves it, before the next one is written.
        const bool leaving = remaining < unit || position >= info.size ||
                             static_cast<std::int64_t>(position - position % info.erasesize) !=
                                 current_block;
        if (written_bytes > 0 && leaving) {
            const auto block = static_cast<std::uint32_t>(current_block);
            const int same =
                read_back(slot.fd, block, written.data(), flash.data(), written_bytes, name);
            written_bytes = 0;
            if (same == UP_WRITE_DIFFERS && !boot_block(index, block)) {
                if (!retire_block(slot.fd, block, info.erasesize, name))
                    return 0;
                go_on_after(block);
                continue;
            }
            if (same == UP_WRITE_DIFFERS)
                report_boot_block_kept(name);
            if (same != 1)
                return same;
        }
        if (remaining < unit)
            break;

        // Bad blocks take no package bytes: the data goes into the next good block.
        while (position < info.size &&
               static_cast<std::int64_t>(position - position % info.erasesize) != current_block) {
            current_block = static_cast<std::int64_t>(position - position % info.erasesize);
            remaining_at_block = remaining;
            const auto block = static_cast<std::uint32_t>(current_block);
            int bad = block_is_bad(slot.fd, block);
            if (bad < 0) {
                std::perror("ioctl(MEMGETBADBLOCK)");
                return 0;
            }
            if (bad > 0 && boot_block(index, block)) {
                dvr::up::report_bad_boot_block(name);
                return -1;
            }
            if (bad > 0) {
                std::fprintf(stderr, "Bad block at %x block(s) from %x will be skipped\n",
                             block, block);
                position = std::uint64_t(block) + info.erasesize;
            }
        }
        if (position >= info.size) {
            if (int rest = rest_is_blank(package, remaining, unit, name); rest != 1)
                return rest;
            break;
        }

        const unsigned char* page = package.next(name);
        if (!page)
            return 0;
        const auto block = static_cast<std::uint32_t>(current_block);
        mtd::mtd_write_req request {};
        request.start = position;
        request.len = info.writesize;
        request.ooblen = info.oobsize;
        request.usr_data = reinterpret_cast<std::uintptr_t>(page);
        request.usr_oob =
            reinterpret_cast<std::uintptr_t>(oob_in_package ? page + info.writesize : blank_oob);
        request.mode = mtd::MTD_OPS_PLACE_OOB;
        if (dev_ioctl(slot.fd, mtd::MEMWRITE, &request) != 0) {
            const int error = errno;
            std::puts(" --- writepage error");
            // A page the chip could not program (EIO) costs its block; any other refusal
            // fails this attempt.
            if (error != EIO)
                return 0;
            if (boot_block(index, block)) {
                report_boot_block_kept(name);
                return 0;
            }
            if (!retire_block(slot.fd, block, info.erasesize, name))
                return 0;
            go_on_after(block);
            continue;
        }
        std::memcpy(written.data() + (position - block), page, info.writesize);
        written_bytes = static_cast<std::size_t>(position - block) + info.writesize;

        remaining -= unit;
        position += info.writesize;
        if (remaining >= unit)
            progress.show(remaining);
    }
    show_write_percent(100);
    return 1;
}

#else  // older boards: NOR

namespace {

// NOR has no bad blocks: the image lies at the start of its partition as it was written, and
// is read back from there.
int read_back(const Slot& slot, const char* name)
{
    dvr::platform::dev_lseek(up_global.package_fd, slot.offset, SEEK_SET);
    for (std::uint32_t at = 0; at < slot.size;) {
        const std::size_t count = std::min<std::uint32_t>(slot.size - at, sizeof flash_buffer);
        if (!read_package(count, name) || !read_flash(slot.fd, at, flash_buffer, count, name))
            return 0;
        if (!same_bytes(flash_buffer, package_buffer, count, at, name))
            return UP_WRITE_DIFFERS;
        at += static_cast<std::uint32_t>(count);
    }
    return 1;
}

}  // namespace

extern "C" int up_write_image(int index)
{
    const Slot slot = begin_write(index);
    const char* name = up_image_names[index];
    // Only a check: NOR takes its bytes without pages.
    mtd::mtd_info_user info {};
    if (!get_info(slot.fd, info)) {
        report_no_info(index);
        return 0;
    }
    if (!usable_geometry(info, name))
        return -1;

    // Every image of the older package is a whole number of 4 KiB; a read never takes bytes
    // of the next image.
    std::int32_t remaining = static_cast<std::int32_t>(slot.size);
    WriteProgress progress(remaining);
    std::uint32_t at = 0;
    while (remaining > 0) {
        const auto count = static_cast<std::size_t>(std::min<std::int32_t>(remaining, 4096));
        if (!read_package(count, name))
            return 0;
        const dvr::platform::Transfer put =
            dvr::platform::write_all(slot.fd, package_buffer, count, dvr::platform::dev_write);
        if (!put.whole) {
            std::fprintf(stderr, "%s: MTD write failure at 0x%x: %s\n", name,
                         at + static_cast<std::uint32_t>(put.done), std::strerror(put.error));
            return 0;
        }
        // Counted before the bytes are.
        progress.show(remaining);
        remaining -= static_cast<std::int32_t>(count);
        at += static_cast<std::uint32_t>(count);
    }
    if (int same = read_back(slot, name); same != 1)
        return same;
    show_write_percent(100);
    return 1;
}

#endif
