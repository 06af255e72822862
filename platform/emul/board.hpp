// Settings of an emulated board, from the file /dev/emulation (a board description).
// On a real board the file does not exist and every setting has its real value.
#pragma once

#include <cstdint>

namespace dvr::emul {

inline constexpr const char* board_settings_path = "/dev/emulation";

// Factor applied to the fixed waits of the programs; 1 on a real board.
double wait_scale();

// Bytes of media memory the board has for canvases (platform/media_memory.hpp).
std::uint64_t media_memory_size();

}  // namespace dvr::emul
