// Settings of an emulated board, from the file /dev/emulation (a board description).
// On a real board the file does not exist and every setting has its real value.
#pragma once

namespace dvr::emul {

inline constexpr const char* board_settings_path = "/dev/emulation";

// Factor applied to the fixed waits of the programs; 1 on a real board.
double wait_scale();

}  // namespace dvr::emul
