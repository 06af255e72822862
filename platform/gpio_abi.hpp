// The board's GPIO driver (/dev/higpio): its request numbers and the record every request
// passes. Three 32-bit words, so the layout is the same on the 32-bit ARM recorders and on
// x86_64.
#pragma once

#include <cstdint>

namespace dvr::gpio {

struct gpio_data {
    std::uint32_t group;   // pin group; 4 for a register write
    std::uint32_t bit;     // pin in its group; the register offset for a register write
    std::uint32_t value;   // direction, level, or the register's new value
};
static_assert(sizeof(gpio_data) == 12);

inline constexpr unsigned long GPIO_SET_DIR = 0x4004F504;    // value: 1 output, 0 input
inline constexpr unsigned long GPIO_READ_BIT = 0x8004F502;   // the driver fills in the level
inline constexpr unsigned long GPIO_WRITE_BIT = 0x4004F505;  // value: the level to drive
inline constexpr unsigned long GPIO_WRITE_REG = 0x4004F507;  // watchdog register write

// The first word of a register write.
inline constexpr std::uint32_t register_group = 4;

}  // namespace dvr::gpio
