// Emulated framebuffer layers as another process sees them: what a layer shows and how it
// is set up, read from its state files (platform/README.md). For tests and tools.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dvr::emul {

struct Screen {
    std::uint32_t xres = 0, yres = 0;                  // visible size
    std::uint32_t xres_virtual = 0, yres_virtual = 0;  // display buffer
    std::uint32_t bits_per_pixel = 0;
    std::uint32_t buffer_mode = 0;
    bool compression = false;
    bool shown = false;
    // The display buffer: xres_virtual x yres_virtual ARGB1555 pixels, rows from the top.
    std::vector<std::uint16_t> pixels;

    std::uint16_t at(std::uint32_t x, std::uint32_t y) const
    {
        return pixels[std::size_t(y) * xres_virtual + x];
    }
};

// The layer whose description is at `device` (e.g. "/dev/fb0"). Nothing, with the reason in
// `error`, when that is no emulated framebuffer or its state cannot be read.
std::optional<Screen> read_screen(const std::string& device, std::string& error);

}  // namespace dvr::emul
