// The watchdog as the upgrade program needs it: gpio_ctrl tells nobody whether it was armed.
#pragma once

#include <cstdint>

namespace dvr::gpio {

// A watchdog command of gpio_ctrl (2 to 5) with its value: false when the device could not be
// opened or one of the command's register writes failed. Any other command does nothing and
// gives false.
bool watchdog_command(int command, std::uint32_t value);

}  // namespace dvr::gpio
