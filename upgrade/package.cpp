// A package cut short or on a failing stick must be found before the recorder is stopped and
// its partitions erased: a board rebooted into half-written images does not come back.
//
// The length the package must have is that of its fixed image layout. The older package
// carries its two splash pictures behind the last image; they only decorate the screen (a
// picture that is not there leaves the canvas as it was), so a package whose images are whole
// is flashed even when the pictures are cut off. Every byte the file has is read, pictures
// included: a medium that fails anywhere is not trusted with the images.
#include "upgrade/package.hpp"

#include "upgrade/image_table.hpp"

#include "platform/device.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace dvr::up {
namespace {

void report_short(std::uint64_t has)
{
    const std::uint64_t needed = package_layout_size();
    std::printf("upgrade file error: flash.bin is short by %llu bytes (%llu of the %llu its "
                "images take)\n",
                static_cast<unsigned long long>(needed - has), static_cast<unsigned long long>(has),
                static_cast<unsigned long long>(needed));
}

// The length of `bytes` without its tail of 0xFF, looked at a block of bytes at a time: a
// region can be megabytes of it.
std::size_t without_blank_tail(const unsigned char* bytes, std::size_t count)
{
    static constexpr auto blank = [] {
        std::array<unsigned char, 64> b {};
        b.fill(0xFF);
        return b;
    }();
    while (count >= blank.size() &&
           std::memcmp(bytes + count - blank.size(), blank.data(), blank.size()) == 0)
        count -= blank.size();
    while (count > 0 && bytes[count - 1] == 0xFF)
        --count;
    return count;
}

// The bytes at `offset` of the package, against the image regions they fall into: a region
// whose bytes here are not all blank is used up to its last one that is not.
void note_extents(const unsigned char* bytes, std::size_t count, std::uint64_t offset,
                  ImageExtents& images)
{
    for (const ImageRow& row : image_rows()) {
        const std::uint64_t from = std::max<std::uint64_t>(offset, row.offset);
        const std::uint64_t to =
            std::min<std::uint64_t>(offset + count, std::uint64_t(row.offset) + row.size);
        if (from >= to)
            continue;
        const std::size_t used = without_blank_tail(bytes + (from - offset), to - from);
        if (used > 0)
            images.used[row.index] = static_cast<std::uint32_t>(from + used - row.offset);
    }
}

}  // namespace

int open_checked_package(ImageExtents& images)
{
    images = ImageExtents {};
    // Not blocking: a FIFO in the package's place would hold the open for good. It is no
    // regular file and is refused below.
    UniqueFd fd(platform::dev_open("flash.bin", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        std::puts("open upgrade file error");
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::puts("upgrade file error: flash.bin is not a regular file");
        return -1;
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    if (static_cast<std::uint64_t>(st.st_size) < package_layout_size()) {
        report_short(static_cast<std::uint64_t>(st.st_size));
        return -1;
    }

    std::vector<unsigned char> buffer(256 * 1024);
    std::uint64_t offset = 0;
    for (;;) {
        const platform::Transfer read =
            platform::read_all(fd.get(), buffer.data(), buffer.size(), platform::dev_read);
        note_extents(buffer.data(), read.done, offset, images);
        offset += read.done;
        if (read.error) {
            std::printf("upgrade file error: flash.bin read error at offset 0x%llx: %s\n",
                        static_cast<unsigned long long>(offset), std::strerror(read.error));
            return -1;
        }
        if (!read.whole)
            break;
    }
    // The file was cut while it was read.
    if (offset < package_layout_size()) {
        report_short(offset);
        return -1;
    }
    return fd.release();
}

}  // namespace dvr::up
