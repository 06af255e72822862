// The board's I2C driver (/dev/i2c): its request numbers and the record every request passes.
// Five 32-bit words, so the layout is the same on the 32-bit ARM recorders and on x86_64.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dvr::i2c {

struct iic_data {
    std::uint32_t chip;          // bus address in 8-bit form (0xDE) in the low byte, the rest 0
    std::uint32_t reg;           // register address
    std::uint32_t reg_width;     // bytes of the register address: 1 or 4
    std::uint32_t value;         // data to write, or what the driver read back
    std::uint32_t value_width;   // bytes of data: 1 or 4
};
static_assert(sizeof(iic_data) == 20);
static_assert(offsetof(iic_data, value) == 12 && offsetof(iic_data, value_width) == 16);

// The driver's commands are plain numbers, not encoded requests.
inline constexpr unsigned long IIC_WRITE = 1;            // 1-byte register and data
inline constexpr unsigned long IIC_READ = 3;
inline constexpr unsigned long IIC_READ_WIDE = 9;        // 4-byte register and data
inline constexpr unsigned long IIC_WRITE_WIDE = 11;
inline constexpr unsigned long IIC_EXPANDER_READ = 13;   // 8-bit port expander, register 0
inline constexpr unsigned long IIC_EXPANDER_WRITE = 15;

}  // namespace dvr::i2c
