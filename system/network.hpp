// The route table's hex text, for the network helpers and their tests.
#pragma once

#include <span>
#include <string_view>

namespace dvr::net {

// Hex text into bytes, two digits a byte, the first digit the high nibble: "0100A8C0" gives
// 01 00 A8 C0. A character that is no hex digit repeats the digit before it (0 at the
// start); an odd text ends with a byte whose low nibble is 0. Stops when `out` is full.
// Returns 1.
int hex_str_2_bytes(std::string_view text, std::span<unsigned char> out);

}  // namespace dvr::net
