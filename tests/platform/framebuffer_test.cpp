// The emulated framebuffer layer and its media-memory canvas, and pictures of what it shows.
#include "platform/device.hpp"
#include "platform/emul/framebuffer.hpp"
#include "platform/fb_abi.hpp"
#include "platform/emul/media_memory.hpp"
#include "platform/media_memory.hpp"

#include "tests/support/output.hpp"
#include "tests/world/world.hpp"
#include "tools/screen/screen_png.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace dvr {
namespace {

using platform::dev_close;
using platform::dev_ioctl;
using platform::dev_open;

constexpr const char* layer =
    "device = fb\nmemory = 64K\nxres = 64\nyres = 48\ncompression = no\n"
    "pixels = /var/lib/fb.pixels\nstate = /var/lib/fb.state\n";

int open_layer(const char* description = layer)
{
    ::unlink("/var/lib/fb.pixels");
    ::unlink("/var/lib/fb.state");
    world::write_file("/dev/fb0", description);
    int fd = dev_open("/dev/fb0", O_RDWR);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
}

emul::Screen screen()
{
    std::string error;
    std::optional<emul::Screen> s = emul::read_screen("/dev/fb0", error);
    EXPECT_TRUE(s) << error;
    return s ? *s : emul::Screen {};
}

// A canvas of media memory: `width` x `height` ARGB1555 pixels, pixel (x, y) = x + 256 y.
struct Canvas {
    fb::canvas canvas {};
    explicit Canvas(std::uint32_t width, std::uint32_t height)
    {
        void* memory = nullptr;
        canvas = {0, width, height, width * 2, fb::format_argb1555};
        EXPECT_EQ(platform::media_memory_alloc(&canvas.phys, &memory, nullptr, nullptr,
                                               width * height * 2),
                  0);
        auto* p = static_cast<unsigned char*>(memory);
        for (std::uint32_t y = 0; y < height; ++y)
            for (std::uint32_t x = 0; x < width; ++x) {
                std::uint16_t v = static_cast<std::uint16_t>(x + 256 * y);
                p[2 * (y * width + x)] = static_cast<unsigned char>(v & 0xFF);
                p[2 * (y * width + x) + 1] = static_cast<unsigned char>(v >> 8);
            }
    }
};

int ioctl_word(int fd, unsigned long request, std::uint32_t word)
{
    return dev_ioctl(fd, request, &word);
}

int set_buffer_mode(int fd, std::uint32_t mode, std::uint32_t mask = fb::mask_buffer_mode)
{
    fb::layer_info info {};
    info.buffer_mode = mode;
    info.mask = mask;
    return dev_ioctl(fd, fb::set_layer_info, &info);
}

TEST(EmulatedFramebuffer, SettingsLastFromOneOpenToTheNext)
{
    int fd = open_layer();
    fb::fb_var_screeninfo var {};
    ASSERT_EQ(dev_ioctl(fd, fb::FBIOGET_VSCREENINFO, &var), 0);
    EXPECT_EQ(var.xres, 64u);
    EXPECT_EQ(var.yres, 48u);
    EXPECT_EQ(var.xres_virtual, 64u);
    EXPECT_EQ(var.bits_per_pixel, 16u);
    EXPECT_EQ(var.transp.offset, 15u);
    EXPECT_EQ(var.red.offset, 10u);
    EXPECT_EQ(var.red.length, 5u);

    var.xres = 32;
    var.yres = 24;
    var.xres_virtual = 128;
    var.yres_virtual = 100;
    ASSERT_EQ(dev_ioctl(fd, fb::FBIOPUT_VSCREENINFO, &var), 0);
    ASSERT_EQ(set_buffer_mode(fd, fb::buffer_mode_single), 0);
    ASSERT_EQ(ioctl_word(fd, fb::FBIOPUT_SHOW_HIFB, 1), 0);
    dev_close(fd);

    // Another open, as another program would.
    fd = dev_open("/dev/fb0", O_RDONLY);
    ASSERT_GE(fd, 0);
    fb::fb_var_screeninfo again {};
    ASSERT_EQ(dev_ioctl(fd, fb::FBIOGET_VSCREENINFO, &again), 0);
    EXPECT_EQ(again.xres, 32u);
    EXPECT_EQ(again.xres_virtual, 128u);
    EXPECT_EQ(again.yres_virtual, 100u);
    dev_close(fd);
    emul::Screen s = screen();
    EXPECT_TRUE(s.shown);
    EXPECT_EQ(s.buffer_mode, 1u);
    EXPECT_EQ(s.pixels.size(), 128u * 100u);
}

TEST(EmulatedFramebuffer, TheRefreshCopiesTheRectangleFromTheCanvas)
{
    int fd = open_layer();
    ASSERT_EQ(set_buffer_mode(fd, fb::buffer_mode_single), 0);
    Canvas c(80, 60);   // wider and taller than the display buffer (64 x 48)
    fb::refresh_request r {c.canvas, {10, 20, 5, 3}};
    ASSERT_EQ(dev_ioctl(fd, fb::refresh_rect, &r), 0);
    r.rect = {60, 40, 20, 20};   // beyond the display buffer: cut at its edge
    ASSERT_EQ(dev_ioctl(fd, fb::refresh_rect, &r), 0);
    dev_close(fd);

    emul::Screen s = screen();
    for (std::uint32_t y = 0; y < 48; ++y)
        for (std::uint32_t x = 0; x < 64; ++x) {
            bool first = x >= 10 && x < 15 && y >= 20 && y < 23;
            bool second = x >= 60 && y >= 40;
            std::uint16_t expected = first || second ? std::uint16_t(x + 256 * y) : 0;
            ASSERT_EQ(s.at(x, y), expected) << x << "," << y;
        }
    EXPECT_FALSE(s.shown);   // refreshed, but never switched on
}

TEST(EmulatedFramebuffer, CallsTheDriverWouldRefuseFail)
{
    Canvas c(64, 48);
    fb::fb_var_screeninfo good {};
    good.xres = good.xres_virtual = 64;
    good.yres = good.yres_virtual = 48;
    good.bits_per_pixel = 16;

    struct Case {
        const char* what;
        unsigned long request;
        std::function<void(std::vector<unsigned char>&)> fill;
        int error;
    };
    auto var = [good](auto change) {
        return [good, change](std::vector<unsigned char>& arg) {
            fb::fb_var_screeninfo v = good;
            change(v);
            std::memcpy(arg.data(), &v, sizeof v);
        };
    };
    auto layer_info = [](std::uint32_t mode, std::uint32_t mask) {
        return [mode, mask](std::vector<unsigned char>& arg) {
            fb::layer_info l {};
            l.buffer_mode = mode;
            l.mask = mask;
            std::memcpy(arg.data(), &l, sizeof l);
        };
    };
    auto refresh = [&c](auto change) {
        return [&c, change](std::vector<unsigned char>& arg) {
            fb::refresh_request r {c.canvas, {0, 0, 8, 8}};
            change(r);
            std::memcpy(arg.data(), &r, sizeof r);
        };
    };
    const Case cases[] = {
        {"32 bits per pixel", fb::FBIOPUT_VSCREENINFO,
         var([](fb::fb_var_screeninfo& v) { v.bits_per_pixel = 32; }), EINVAL},
        {"a display buffer larger than the memory", fb::FBIOPUT_VSCREENINFO,
         var([](fb::fb_var_screeninfo& v) { v.xres_virtual = v.yres_virtual = 256; }), EINVAL},
        {"visible larger than virtual", fb::FBIOPUT_VSCREENINFO,
         var([](fb::fb_var_screeninfo& v) { v.xres = 100; }), EINVAL},
        {"compression on a layer without it", fb::FBIOPUT_COMPRESSION_HIFB,
         [](std::vector<unsigned char>&) {}, EPERM},
        {"a layer setting that is not emulated", fb::set_layer_info, layer_info(1, 3), EINVAL},
        {"an unknown buffer mode", fb::set_layer_info, layer_info(3, 1), EINVAL},
        {"another pixel format", fb::refresh_rect,
         refresh([](fb::refresh_request& r) { r.canvas.format = 5; }), EINVAL},
        {"a rectangle outside the canvas", fb::refresh_rect,
         refresh([](fb::refresh_request& r) { r.rect = {60, 0, 8, 8}; }), EINVAL},
        {"a negative rectangle", fb::refresh_rect,
         refresh([](fb::refresh_request& r) { r.rect = {-1, 0, 8, 8}; }), EINVAL},
        {"a canvas that is no media memory", fb::refresh_rect,
         refresh([](fb::refresh_request& r) { r.canvas.phys += 0x100000; }), EFAULT},
        {"a canvas larger than its memory", fb::refresh_rect,
         refresh([](fb::refresh_request& r) { r.canvas.height = 49; }), EFAULT},
        {"a call the driver lacks", 0x4602, [](std::vector<unsigned char>&) {}, ENOTTY},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        int fd = open_layer();
        ASSERT_EQ(set_buffer_mode(fd, fb::buffer_mode_single), 0);
        std::vector<unsigned char> arg(256, 0);
        k.fill(arg);
        errno = 0;
        EXPECT_EQ(dev_ioctl(fd, k.request, arg.data()), -1);
        EXPECT_EQ(errno, k.error);
        dev_close(fd);
        // Nothing changed.
        emul::Screen s = screen();
        EXPECT_EQ(s.xres_virtual, 64u);
        EXPECT_EQ(s.buffer_mode, 1u);
        EXPECT_FALSE(s.compression);
        for (std::uint16_t p : s.pixels)
            ASSERT_EQ(p, 0u);
    }

    // Without a display buffer there is nothing to refresh into.
    int fd = open_layer();
    fb::refresh_request r {c.canvas, {0, 0, 8, 8}};
    EXPECT_EQ(dev_ioctl(fd, fb::refresh_rect, &r), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dev_ioctl(fd, fb::FBIOGET_VSCREENINFO, nullptr), -1);
    EXPECT_EQ(errno, EFAULT);
    dev_close(fd);
}

TEST(EmulatedFramebuffer, ABrokenDescriptionIsRefused)
{
    struct Case {
        const char* description;
        const char* reason;
    };
    const Case cases[] = {
        {"device = fb\ndepth = 16\n", "unknown key 'depth'"},
        {"device = fb\ncompression = maybe\n", "compression must be yes or no"},
        {"device = fb\nmemory = 1K\nxres = 64\nyres = 48\n",
         "the visible size must be set and fit the memory"},
        {"device = fb\nxres = 0\n", "the visible size must be set and fit the memory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        world::write_file("/dev/fb1", c.description);
        test::CaptureOutput output;
        errno = 0;
        EXPECT_EQ(dev_open("/dev/fb1", O_RDWR), -1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(output.err(), std::string("emulated device /dev/fb1: ") + c.reason + "\n");
    }
}

TEST(MediaMemory, TheZoneRunsOut)
{
    std::uint32_t phys = 0;
    void* memory = nullptr;
    // The board's zone (64 MiB unless the board settings say otherwise).
    ASSERT_EQ(platform::media_memory_alloc(&phys, &memory, nullptr, nullptr, 48u << 20), 0);
    EXPECT_NE(phys, 0u);
    EXPECT_EQ(emul::media_memory_at(phys, 48u << 20).data(), memory);
    EXPECT_TRUE(emul::media_memory_at(phys, (48u << 20) + 1).empty());
    EXPECT_EQ(platform::media_memory_alloc(&phys, &memory, nullptr, nullptr, 17u << 20), -1);
    EXPECT_EQ(platform::media_memory_alloc(&phys, &memory, nullptr, "video", 4096), -1);
    EXPECT_EQ(platform::media_memory_alloc(&phys, &memory, "canvas", nullptr, 4096), 0);
}

// Decodes a PNG with libpng into 8-bit RGB rows.
std::vector<unsigned char> decode_png(const std::string& path, png_uint_32& width,
                                      png_uint_32& height)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    EXPECT_NE(file, nullptr);
    if (!file)
        return {};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<unsigned char> pixels;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
        width = png_get_image_width(png, info);
        height = png_get_image_height(png, info);
        EXPECT_EQ(png_get_color_type(png, info), PNG_COLOR_TYPE_RGB);
        png_bytepp rows = png_get_rows(png, info);
        for (png_uint_32 y = 0; y < height; ++y)
            pixels.insert(pixels.end(), rows[y], rows[y] + 3 * width);
    } else {
        ADD_FAILURE() << "cannot decode " << path;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return pixels;
}

TEST(ScreenPicture, APngShowsWhatTheLayerShows)
{
    int fd = open_layer();
    ASSERT_EQ(set_buffer_mode(fd, fb::buffer_mode_single), 0);
    Canvas c(64, 48);
    // Opaque white, red and a grey; a transparent pixel; black.
    auto* p = static_cast<unsigned char*>(emul::media_memory_at(c.canvas.phys, 64 * 48 * 2).data());
    const std::uint16_t colours[] = {0xFFFF, 0xFC00, 0xC210, 0x7FFF, 0x8000};
    for (int i = 0; i < 5; ++i) {
        p[2 * i] = static_cast<unsigned char>(colours[i] & 0xFF);
        p[2 * i + 1] = static_cast<unsigned char>(colours[i] >> 8);
    }
    fb::refresh_request r {c.canvas, {0, 0, 64, 48}};
    ASSERT_EQ(dev_ioctl(fd, fb::refresh_rect, &r), 0);

    for (bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "shown" : "hidden");
        ASSERT_EQ(ioctl_word(fd, fb::FBIOPUT_SHOW_HIFB, shown), 0);
        std::string error;
        ASSERT_TRUE(screen::save_png("/dev/fb0", "/tmp/screen.png", error)) << error;
        png_uint_32 width = 0, height = 0;
        std::vector<unsigned char> rgb = decode_png("/tmp/screen.png", width, height);
        ASSERT_EQ(width, 64u);
        ASSERT_EQ(height, 48u);
        const std::vector<unsigned char> expected =
            shown ? std::vector<unsigned char>{255, 255, 255, 255, 0, 0, 132, 132, 132, 0, 0, 0, 0, 0, 0}
                  : std::vector<unsigned char>(15, 0);
        EXPECT_EQ(std::vector<unsigned char>(rgb.begin(), rgb.begin() + 15), expected);
        // x = 5: the canvas's own pattern, 5 + 0 * 256, is transparent.
        EXPECT_EQ(rgb[15], 0);
    }
    dev_close(fd);

    // A device that is no framebuffer gives no picture, and says why.
    world::write_file("/dev/fb3", "device = mtd\ntype = nor\nsize = 64K\nerasesize = 64K\n");
    std::string error;
    EXPECT_FALSE(screen::save_png("/dev/fb3", "/tmp/none.png", error));
    EXPECT_EQ(error, "/dev/fb3 is no emulated framebuffer");
}

}  // namespace
}  // namespace dvr
