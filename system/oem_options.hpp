// The default-option table behind oem_default_config_load.
#pragma once

#include "system/oem_options.h"

#include <span>

namespace dvr::oem {

// The rows in table order, without the null row that ends the table.
std::span<const oem_option> default_options();

}  // namespace dvr::oem
