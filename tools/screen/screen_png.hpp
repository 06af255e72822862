// Pictures of an emulated screen: what a framebuffer layer shows, as a PNG file.
#pragma once

#include "platform/emul/framebuffer.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace dvr::screen {

// 8-bit RGB of what the layer shows: its display buffer, black where a pixel is transparent
// and everywhere while the layer is hidden.
std::vector<std::uint8_t> rgb(const emul::Screen& screen);

// Writes the layer's picture to `png`; false with the reason in `error`.
bool write_png(const emul::Screen& screen, const std::string& png, std::string& error);

// The same for the emulated device described at `device` (e.g. "/dev/fb0").
bool save_png(const std::string& device, const std::string& png, std::string& error);

}  // namespace dvr::screen
