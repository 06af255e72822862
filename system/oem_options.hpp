// The default-option table behind oem_default_config_load.
#pragma once

#include "system/oem_options.h"

#include <span>

namespace dvr::oem {

// The rows in table order, without the null row that ends the table.
std::span<const oem_option> default_options();

// The number a value starts with (strtol, base 10), as the boards' 32-bit long holds it.
int number(const char* value);

}  // namespace dvr::oem
