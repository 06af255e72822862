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

}  // namespace

int open_checked_package()
{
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
