// The upgrade screen's built-in font: one glyph per byte value 0 to 128, each a cell of
// 12 x 18 pixels with 2 bits per pixel (0 background, 1 outline, 2 body). The glyphs are data
// generated from upgrade/font.txt (upgrade/font_glyphs.cpp).
#pragma once

#include <array>
#include <cstddef>

namespace dvr::up {

inline constexpr unsigned glyph_width = 12;
inline constexpr unsigned glyph_height = 18;
inline constexpr unsigned glyph_row_bytes = 3;
inline constexpr std::size_t glyph_bytes = glyph_height * glyph_row_bytes;  // 54
inline constexpr std::size_t glyph_spacing = 56;  // glyphs lie this far apart in the table
inline constexpr std::size_t glyph_slots = 129;

inline constexpr unsigned pixel_background = 0;
inline constexpr unsigned pixel_outline = 1;
inline constexpr unsigned pixel_body = 2;

// Glyph addresses by byte value; several byte values share a glyph.
extern const std::array<const unsigned char*, glyph_slots> glyph_table;

// The value of pixel (column, row): the leftmost pixel of a row sits in the two most
// significant bits of its first byte.
constexpr unsigned glyph_pixel(const unsigned char* glyph, unsigned column, unsigned row)
{
    return (glyph[row * glyph_row_bytes + column / 4] >> (6 - 2 * (column % 4))) & 3u;
}

}  // namespace dvr::up
