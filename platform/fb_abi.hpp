// The framebuffer calls of the recorder's screen: the Linux framebuffer interface for the
// screen size (written from the kernel's ABI) and the HiFB driver's own calls for the layer,
// with the records they take. Every record is made of 32-bit words, so it has the same
// layout on the 32-bit ARM recorders and on x86_64.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dvr::fb {

// Linux: variable screen information.
struct fb_bitfield {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t msb_right;
};

struct fb_var_screeninfo {
    std::uint32_t xres;            // visible size
    std::uint32_t yres;
    std::uint32_t xres_virtual;    // size of the layer's display buffer
    std::uint32_t yres_virtual;
    std::uint32_t xoffset;
    std::uint32_t yoffset;
    std::uint32_t bits_per_pixel;
    std::uint32_t grayscale;
    fb_bitfield red;
    fb_bitfield green;
    fb_bitfield blue;
    fb_bitfield transp;
    std::uint32_t nonstd;
    std::uint32_t activate;
    std::uint32_t height;          // picture size in millimetres
    std::uint32_t width;
    std::uint32_t accel_flags;
    std::uint32_t pixclock;
    std::uint32_t left_margin;
    std::uint32_t right_margin;
    std::uint32_t upper_margin;
    std::uint32_t lower_margin;
    std::uint32_t hsync_len;
    std::uint32_t vsync_len;
    std::uint32_t sync;
    std::uint32_t vmode;
    std::uint32_t rotate;
    std::uint32_t colorspace;
    std::uint32_t reserved[4];
};
static_assert(sizeof(fb_var_screeninfo) == 160);
static_assert(offsetof(fb_var_screeninfo, bits_per_pixel) == 24);
static_assert(offsetof(fb_var_screeninfo, nonstd) == 80);

inline constexpr unsigned long FBIOGET_VSCREENINFO = 0x4600;
inline constexpr unsigned long FBIOPUT_VSCREENINFO = 0x4601;

// HiFB. Each call takes a pointer to its record; the size field of the request numbers is
// the driver's and does not give the record's size.
inline constexpr unsigned long FBIOPUT_COMPRESSION_HIFB = 0x40044685;  // u32 switch word
inline constexpr unsigned long FBIOPUT_SHOW_HIFB = 0x40044665;         // u32: 1 shows the layer
inline constexpr unsigned long set_layer_info = 0x40044678;            // layer_info
inline constexpr unsigned long refresh_rect = 0x4004467C;              // refresh_request

// Layer settings. Only the fields whose bit is set in `mask` are applied.
struct layer_info {
    std::uint32_t buffer_mode;
    std::uint32_t other[10];       // settings the upgrade leaves alone (mask bits clear)
    std::uint32_t mask;
};
static_assert(sizeof(layer_info) == 48);
static_assert(offsetof(layer_info, mask) == 11 * 4);

inline constexpr std::uint32_t buffer_mode_none = 0;    // no display buffer (power-on state)
inline constexpr std::uint32_t buffer_mode_single = 1;  // one display buffer
inline constexpr std::uint32_t buffer_mode_double = 2;  // two, flipped
inline constexpr std::uint32_t mask_buffer_mode = 1;

// A canvas in media memory and the rectangle of it to show.
struct canvas {
    std::uint32_t phys;            // physical address
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t pitch;           // bytes per row
    std::uint32_t format;
};
struct rect {
    std::int32_t x;
    std::int32_t y;
    std::int32_t width;
    std::int32_t height;
};
struct refresh_request {
    fb::canvas canvas;
    fb::rect rect;
};
static_assert(sizeof(refresh_request) == 36);

inline constexpr std::uint32_t format_argb1555 = 6;

}  // namespace dvr::fb
