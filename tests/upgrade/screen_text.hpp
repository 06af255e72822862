// A text of the upgrade program as the simulated recorder's screen shows it.
#pragma once

#include "platform/emul/framebuffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace dvr::test {

// The cells of `text` at (x, y): body pixels in `colour`, the rest black; blanks empty.
inline void expect_text(const emul::Screen& s, std::uint32_t x, std::uint32_t y,
                        const std::string& text, std::uint16_t colour)
{
    for (std::size_t k = 0; k < text.size(); ++k) {
        int body = 0;
        for (std::uint32_t r = 0; r < 18; ++r)
            for (std::uint32_t c = 0; c < 12; ++c) {
                std::uint16_t p = s.at(x + 12 * std::uint32_t(k) + c, y + r);
                ASSERT_TRUE(p == colour || p == 0x8000) << "'" << text[k] << "' " << c << "," << r;
                body += p == colour;
            }
        EXPECT_EQ(body > 0, text[k] != ' ') << "character " << k << " '" << text[k] << "'";
    }
}

}  // namespace dvr::test
