// The screen's font: the table is what the readable source says, and its glyphs are shared
// as the screen needs them.
#include "upgrade/font.hpp"

#include "tests/support/build_paths.hpp"
#include "tests/world/world.hpp"
#include "tools/fontgen/font_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>

namespace dvr {
namespace {

TEST(Font, TheTableIsWhatFontgenMakesOfTheSource)
{
    const std::string source = world::read_file(std::string(test::build::source_dir) + "/upgrade/font.txt");
    const std::string table = world::read_file(std::string(test::build::source_dir) + "/upgrade/font_glyphs.cpp");
    // On failure: build/tools/fontgen upgrade/font.txt > upgrade/font_glyphs.cpp
    EXPECT_TRUE(fontgen::table_source(fontgen::parse(source)) == table);
}

TEST(Font, GlyphsAreSharedAsTheScreenNeeds)
{
    const auto& table = up::glyph_table;
    const unsigned char* empty = table[0];
    for (int v : {0, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 32, 92})
        EXPECT_EQ(table[std::size_t(v)], empty) << v;
    EXPECT_TRUE(std::all_of(empty, empty + up::glyph_bytes, [](unsigned char b) { return b == 0; }));
    EXPECT_EQ(table[96], table[39]);

    std::set<const unsigned char*> distinct(table.begin(), table.end());
    EXPECT_EQ(distinct.size(), 114u);
    std::set<std::string> shapes;
    for (const unsigned char* g : distinct) {
        shapes.insert(std::string(g, g + up::glyph_bytes));
        EXPECT_EQ((g - empty) % std::ptrdiff_t(up::glyph_spacing), 0);
        for (unsigned r = 0; r < up::glyph_height; ++r)
            for (unsigned c = 0; c < up::glyph_width; ++c)
                ASSERT_NE(up::glyph_pixel(g, c, r), 3u);
    }
    EXPECT_EQ(shapes.size(), 114u);

    // Every printable character but the backslash has a glyph that shows something.
    for (int v = 33; v < 127; ++v) {
        if (v == 92)
            continue;
        bool body = false;
        for (unsigned r = 0; r < up::glyph_height; ++r)
            for (unsigned c = 0; c < up::glyph_width; ++c)
                body = body || up::glyph_pixel(table[std::size_t(v)], c, r) == up::pixel_body;
        EXPECT_TRUE(body) << char(v);
    }

    // 127 and 128: a bar of two rows at the top and at the bottom, nothing between.
    for (int v : {127, 128})
        for (unsigned r = 0; r < up::glyph_height; ++r) {
            bool bar = r < 2 || r >= 16;
            EXPECT_EQ(up::glyph_pixel(table[std::size_t(v)], 3, r) == up::pixel_body, bar)
                << v << " row " << r;
        }
}

TEST(Font, FontgenRefusesAnIncompleteSource)
{
    const std::string row = "............\n";
    std::string glyph;
    for (int r = 0; r < 18; ++r)
        glyph += row;
    struct Case {
        std::string source;
        const char* message;
    };
    const Case cases[] = {
        {"empty 0-128\nempty 7\n", "font.txt:2: byte value 7 already given on line 1"},
        {"empty 0-127\n", "font.txt: byte value 128 has no glyph"},
        {"empty 0-127\n= 128\n" + glyph.substr(0, 5 * row.size()) + "..#..\n" + glyph,
         "font.txt:8: a row is 12 of \".\" and \"#\""},
        {"empty 0-126\nsame 128 127\n= 127\n" + glyph, "font.txt:3: byte value 127 looks"},
    };
    for (const Case& c : cases) {
        try {
            fontgen::parse(c.source);
            ADD_FAILURE() << "accepted: " << c.source;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
    }
}

}  // namespace
}  // namespace dvr
