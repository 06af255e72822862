// Pieces of the factory defaults that the OEM options apply again.
#pragma once

#include "system/system_global.hpp"

#include <string_view>

namespace dvr::defaults {

// Every camera title: the prefix and the camera's number in two digits, "CAM01" ...
void set_camera_titles(rec::View<sg::record> record, std::string_view prefix);

}  // namespace dvr::defaults
