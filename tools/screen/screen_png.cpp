/*
 * Turns an emulated framebuffer layer into a PNG file. save_png reads the screen description, and
 * rgb expands each shown 15-bit pixel into three 8-bit channels. write_png then points one row
 * pointer per virtual line into that buffer and hands the open file to libpng through encode; the
 * buffer must stay alive for the whole encode call because libpng reads the pixels through those
 * pointers.
 */
#include "tools/screen/screen_png.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace dvr::screen {
namespace {

// libpng reports errors by a long jump, so nothing with a destructor may live in here.
bool encode(std::FILE* file, std::uint32_t width, std::uint32_t height, png_bytepp rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Either creation can fail; the info struct is only asked for once the write struct exists.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // setjmp returns non-zero when a libpng error jumps back here; both structs are freed and
    // false means the file holds no complete picture.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

std::uint8_t eight_bits(unsigned five)
{
    // Copies the top bits into the low ones so the range spans end to end: 31 becomes 0xF8 | 0x07
    // = 255, 16 becomes 0x80 | 0x04 = 132, and 0 stays 0.
    return static_cast<std::uint8_t>(five << 3 | five >> 2);
}

}  // namespace

std::vector<std::uint8_t> rgb(const emul::Screen& screen)
{
    std::vector<std::uint8_t> out(screen.pixels.size() * 3, 0);
    if (!screen.shown)
        return out;
    for (std::size_t i = 0; i < screen.pixels.size(); ++i) {
        const std::uint16_t p = screen.pixels[i];
        // Bit 15 marks a pixel as opaque, and bits 14..10, 9..5 and 4..0 hold red, green and blue;
        // 0xFC00, for example, gives red 255, green 0, blue 0.
        if (!(p & 0x8000))
            continue;  // transparent: nothing behind the layer
        out[3 * i] = eight_bits(p >> 10 & 31);
        out[3 * i + 1] = eight_bits(p >> 5 & 31);
        out[3 * i + 2] = eight_bits(p & 31);
    }
    return out;
}

bool write_png(const emul::Screen& screen, const std::string& png, std::string& error)
{
    std::vector<std::uint8_t> pixels = rgb(screen);
    // Each row pointer steps xres_virtual * 3 bytes further, so the RGB buffer is read as
    // yres_virtual rows of xres_virtual pixels.
    std::vector<png_bytep> rows(screen.yres_virtual);
    for (std::size_t y = 0; y < rows.size(); ++y)
        rows[y] = pixels.data() + y * screen.xres_virtual * 3;

    std::FILE* file = std::fopen(png.c_str(), "wbe");
    if (!file) {
        error = "cannot write " + png + ": " + std::strerror(errno);
        return false;
    }
    bool written = encode(file, screen.xres_virtual, screen.yres_virtual, rows.data());
    // fclose always runs, even after a failed encode, so the handle is not left open; a failing
    // close also counts as a failed write because buffered bytes can be lost there.
    if (std::fclose(file) != 0 || !written) {
        error = "cannot write " + png;
        return false;
    }
    return true;
}

bool save_png(const std::string& device, const std::string& png, std::string& error)
{
    std::optional<emul::Screen> screen = emul::read_screen(device, error);
    return screen && write_png(*screen, png, error);
}

}  // namespace dvr::screen
