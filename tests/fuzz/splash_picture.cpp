// The splash picture loader of the upgrade screen, on an emulated framebuffer layer. The
// input's first byte chooses the mode (bit 0: USB mode), the rest is the picture: newer
// boards read it from "up.bmp" or "usb_up.bmp" (an input of no bytes: no picture at all),
// older boards from the package "flash.bin" behind its last image.
// Beyond not crashing: each pixel the picture holds reaches the canvas with its alpha bit
// turned, outside the cells of the warning text drawn over it.
#include "tests/fuzz/support.hpp"

#include "board_build.h"
#include "system/machine_info.h"
#include "system/shared_segment.h"
#include "tests/world/world.hpp"
#include "upgrade/upgrade.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

using dvr::fuzz::require;

constexpr std::size_t header_bytes = 12;
constexpr std::size_t canvas_bytes = 1920 * 1080 * 2;

// The warning "Please... Don't POWER OFF. ": 27 cells of 12 x 18 pixels at (155, 422).
constexpr std::size_t text_left = 155;
constexpr std::size_t text_right = text_left + 27 * 12;
constexpr std::size_t text_top = 422;
constexpr std::size_t text_bottom = text_top + 18;

bool set_up_screen()
{
    static machine_info board;
    std::memcpy(board.bytes + MACHINE_INFO_OFF_cpu, "HI3521", 6);
    machine_info_pointer = &board;
    dvr::world::make_dirs("/var/lib/screen");
    dvr::world::write_file("/dev/fb0", "device = fb\nmemory = 8M\n");
    dvr::world::write_file("/dev/fb2", "device = fb\nxres = 64\nyres = 64\n");
#if DVR_BOARD_OLDER
    // The pictures lie in the package: its flash devices give the image regions.
    for (int n = 0; n < 8; ++n)
        dvr::world::write_file("/dev/mtd" + std::to_string(n), "");
    up_open_mtd_nor(&up_global);
    up_global.package_fd = ::open("/tmp/flash.bin", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (up_global.package_fd < 0)
        return false;
#endif
    dvr::world::make_dirs("/root/application/oem_data/logo");
    return up_fb_init(&up_global) == 1;
}

void store_picture(bool usb_mode, const std::optional<std::string_view>& picture)
{
#if DVR_BOARD_NEWER
    ::unlink("/root/application/oem_data/logo/up.bmp");
    ::unlink("/root/application/oem_data/logo/usb_up.bmp");
    dvr::fuzz::lay_out(usb_mode ? "/root/application/oem_data/logo/usb_up.bmp"
                                : "/root/application/oem_data/logo/up.bmp",
                       picture ? std::optional<std::string>(*picture) : std::nullopt);
#else
    const int index = [] {
        for (int i = 0; i < UP_IMAGE_COUNT; ++i)
            if (std::string_view(up_image_names[i]) == "LOGO")
                return i;
        return -1;
    }();
    int fd = -1;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    up_get_image_slot(index, &fd, &offset, &size);
    require(::ftruncate(up_global.package_fd, 0) == 0, "the package can be emptied");
    if (picture) {
        const off_t at = off_t(offset) + (usb_mode ? 0x474C00 : 0x80000);
        require(::pwrite(up_global.package_fd, picture->data(), picture->size(), at) == ssize_t(picture->size()),
                "the package takes the picture");
    }
#endif
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = set_up_screen();
    require(ready, "the emulated screen is set up");

    const bool usb_mode = size > 0 && (data[0] & 1) != 0;
    std::optional<std::string_view> picture;
    if (size > 0)
        picture = std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1);
    store_picture(usb_mode, picture);

    up_show_logo(usb_mode ? 1 : 0);

    if (!picture || picture->size() <= header_bytes)
        return 0;
    const auto* canvas = static_cast<const unsigned char*>(up_global.canvas);
    const std::size_t loaded = std::min(picture->size() - header_bytes, canvas_bytes);
    const std::size_t stride = up_global.stride;
    for (std::size_t i = 0; i < loaded; ++i) {
        const std::size_t y = i / stride;
        const std::size_t x = i % stride / 2;
        if (y >= text_top && y < text_bottom && x >= text_left && x < text_right)
            continue;
        const auto stored = static_cast<unsigned char>((*picture)[header_bytes + i]);
        require(canvas[i] == (i % 2 == 1 ? stored ^ 0x80 : stored), "the picture's pixels reach the canvas");
    }
    return 0;
}
