// The readable form of the upgrade screen's font (upgrade/font.txt) and the C++ table made
// from it (upgrade/font_glyphs.cpp).
#pragma once

#include "upgrade/font.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace dvr::fontgen {

using Glyph = std::array<unsigned char, up::glyph_bytes>;

struct Font {
    std::vector<Glyph> glyphs;                     // distinct glyphs, in order of first use
    std::array<std::size_t, up::glyph_slots> slot; // glyph of each byte value
};

// Reads the source text; throws std::runtime_error naming the line of the first fault.
Font parse(std::string_view source);

// The C++ table of upgrade/font_glyphs.cpp.
std::string table_source(const Font& font);

}  // namespace dvr::fontgen
