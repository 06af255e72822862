// The progress screen: a splash picture with a warning, and the progress texts, drawn into a
// 1920 x 1080 ARGB1555 canvas in media memory and shown a rectangle at a time through the
// HiFB framebuffer driver. The upgrade needs no screen: without one nothing is drawn.
#include "upgrade/font.hpp"
#include "upgrade/image_table.hpp"
#include "upgrade/upgrade.h"

#include "platform/device.hpp"
#include "platform/fb_abi.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/media_memory.hpp"
#include "system/board_traits.hpp"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace {

using dvr::platform::dev_ioctl;

constexpr std::uint32_t canvas_width = 1920;
constexpr std::uint32_t canvas_height = 1080;
constexpr std::uint32_t canvas_bytes = canvas_width * canvas_height * 2;

constexpr std::uint16_t background = 0x8000;  // opaque black behind every character
constexpr std::uint16_t red = 0xFC00;
constexpr std::uint16_t white = 0xFFFF;

constexpr const char* resolution_marker = "/tmp/resolution-1024_768";
constexpr std::size_t splash_header = 12;

// The cursor layer, shown along with the picture's layer.
int fb2_fd = -1;

const char* framebuffer_for(std::string_view cpu)
{
    if (cpu == "HI3531")
        return "/dev/fb1";
    if (cpu == "HI3521A" && dvr::board::traits.hi3521a_screen_on_fb0)
        return "/dev/fb0";
    if (cpu == "HI3521" || cpu == "HI3520A" || cpu == "HI3520D")
        return "/dev/fb0";
    return nullptr;
}

// A screen whose set-up failed is no screen: nothing may be drawn into a canvas that was
// never allocated.
int no_screen(up_global_t* g)
{
    dvr::platform::dev_close(g->fb_fd);
    g->fb_fd = -1;
    return -1;
}

std::span<unsigned char> canvas_of(const up_global_t& g)
{
    return {static_cast<unsigned char*>(g.canvas), std::size_t(g.stride) * g.height};
}

// Pixels are little-endian on the canvas whatever the processor.
void put_pixel(std::span<unsigned char> canvas, std::size_t at, std::uint16_t colour)
{
    canvas[at] = static_cast<unsigned char>(colour & 0xFF);
    canvas[at + 1] = static_cast<unsigned char>(colour >> 8);
}

// A splash picture: a header that means nothing to us, then the pixels straight into the
// canvas. A missing or short picture leaves the canvas as it was.
void load_splash(int fd, up_global_t& g)
{
    unsigned char header[splash_header];
    dvr::platform::read_all(fd, header, sizeof header);
    dvr::platform::read_all(fd, g.canvas, canvas_bytes);
}

}  // namespace

extern "C" int up_fb_init(up_global_t* g)
{
    g->fb_fd = -1;
    std::string_view cpu = dvr::rec::get(dvr::mi::view(*machine_info_pointer), dvr::mi::cpu);
    std::printf("CPU Model = <%.*s>\n", int(cpu.size()), cpu.data());

    const char* device = framebuffer_for(cpu);
    if (device)
        g->fb_fd = dvr::platform::dev_open(device, O_RDWR);
    else
        errno = ENODEV;
    if (g->fb_fd < 0) {
        std::fprintf(stderr, "open framebuffer - %s\n", std::strerror(errno));
        return -1;
    }
    fb2_fd = dvr::platform::dev_open("/dev/fb2", O_RDWR);

    if (cpu == "HI3531") {
        // The layer shows the canvas as it is: compression off.
        std::uint32_t compression = 0;
        if (dev_ioctl(g->fb_fd, dvr::fb::FBIOPUT_COMPRESSION_HIFB, &compression) < 0) {
            std::puts("FBIOPUT_COMPRESSION_HIFB failed!");
            return no_screen(g);
        }
    }

    const bool small = ::access(resolution_marker, F_OK) == 0;
    std::printf("resolution = %s\n", small ? "1024*768" : "1920*1080");
    ::unlink(resolution_marker);

    dvr::fb::fb_var_screeninfo var {};
    dev_ioctl(g->fb_fd, dvr::fb::FBIOGET_VSCREENINFO, &var);
    var.xres = small ? 1024 : 1920;
    var.yres = small ? 768 : 1080;
    var.xres_virtual = canvas_width;
    var.yres_virtual = canvas_height;
    var.bits_per_pixel = 16;
    dev_ioctl(g->fb_fd, dvr::fb::FBIOPUT_VSCREENINFO, &var);
    g->width = canvas_width;
    g->height = canvas_height;

    dvr::fb::layer_info layer {};
    layer.buffer_mode = dvr::fb::buffer_mode_single;
    layer.mask = dvr::fb::mask_buffer_mode;
    if (dev_ioctl(g->fb_fd, dvr::fb::set_layer_info, &layer) < 0) {
        std::puts("PUT_LAYER_INFO failed!");
        return no_screen(g);
    }

    std::uint32_t show = 1;
    if (dev_ioctl(g->fb_fd, dvr::fb::FBIOPUT_SHOW_HIFB, &show) < 0) {
        std::puts("FBIOPUT_SHOW_HIFB failed!");
        return no_screen(g);
    }
    if (dev_ioctl(fb2_fd, dvr::fb::FBIOPUT_SHOW_HIFB, &show) < 0)
        std::puts("FBIOPUT_SHOW_HIFB failed!");

    g->stride = canvas_width * 2;
    if (dvr::platform::media_memory_alloc(&g->canvas_phys, &g->canvas, nullptr, nullptr,
                                          canvas_bytes) != 0) {
        g->canvas = nullptr;
        std::puts("allocate memory (maxW*maxH*2 bytes) failed");
        return no_screen(g);
    }

    g->line1_x = 155;
    g->line1_y = 360;
    g->line2_x = 155;
    g->line2_y = 380;
    return 1;
}

extern "C" void up_fb_refresh(up_global_t* g, int x, int y, int width, int height)
{
    if (g->fb_fd < 0)
        return;
    dvr::fb::refresh_request request {};
    request.canvas = {g->canvas_phys, g->width, g->height, g->stride, dvr::fb::format_argb1555};
    request.rect = {x, y, width, height};
    dev_ioctl(g->fb_fd, dvr::fb::refresh_rect, &request);
}

extern "C" void up_draw_text(int x, int y, const char* text)
{
    const up_global_t& g = up_global;
    if (g.fb_fd < 0 || !text || !*text)
        return;
    std::span<unsigned char> canvas = canvas_of(g);
    const auto colour = static_cast<std::uint16_t>(g.text_colour);
    const auto& glyphs = dvr::up::glyph_table;

    for (std::size_t k = 0; text[k]; ++k) {
        // Byte values past the font's last glyph draw an empty cell.
        const auto byte = static_cast<unsigned char>(text[k]);
        const unsigned char* glyph = glyphs[byte < glyphs.size() ? byte : 0];
        for (unsigned row = 0; row < dvr::up::glyph_height; ++row)
            for (unsigned column = 0; column < dvr::up::glyph_width; ++column) {
                const std::int64_t px = std::int64_t(x) + dvr::up::glyph_width * k + column;
                const std::int64_t py = std::int64_t(y) + row;
                // Every text of the program lies inside the canvas; a cell that would not
                // is cut off rather than written past the canvas.
                if (px < 0 || py < 0 || px >= g.width || py >= g.height)
                    continue;
                const bool body = dvr::up::glyph_pixel(glyph, column, row) == dvr::up::pixel_body;
                put_pixel(canvas, std::size_t(py) * g.stride + 2 * std::size_t(px),
                          body ? colour : background);
            }
    }
}

extern "C" void up_show_logo(int usb_mode)
{
    up_global_t& g = up_global;
    if (g.fb_fd < 0)
        return;
#if DVR_BOARD_NEWER
    dvr::UniqueFd picture(::open(usb_mode ? "/root/application/oem_data/logo/usb_up.bmp"
                                          : "/root/application/oem_data/logo/up.bmp",
                                 O_RDWR | O_CLOEXEC));
    if (picture)
        load_splash(picture.get(), g);
#else
    // The older package carries both pictures behind its last image, the logo.
    std::uint32_t logo_offset = 0;
    for (const dvr::up::ImageRow& row : dvr::up::image_rows())
        if (std::string_view(row.name) == "LOGO")
            logo_offset = g.slots[row.slot].offset;
    const off_t at = off_t(logo_offset) + (usb_mode ? 0x474C00 : 0x80000);
    if (::lseek(g.package_fd, at, SEEK_SET) == at)
        load_splash(g.package_fd, g);
#endif

    // The pictures are stored with the opposite alpha bit: a stored 0 shows opaque.
    std::span<unsigned char> canvas = canvas_of(g);
    for (std::uint32_t y = 0; y < g.height; ++y)
        for (std::uint32_t x = 0; x < g.width; ++x)
            canvas[std::size_t(y) * g.stride + 2 * x + 1] ^= 0x80;

    g.text_colour = red;
    up_draw_text(g.line1_x, g.line2_y + 42, "Please... Don't POWER OFF. ");
    g.text_colour = white;
    up_fb_refresh(&g, 0, 0, int(canvas_width), int(canvas_height));
}
