// The device arguments of the disk operations that start tools or write to a disk. They come
// from the configuration's disk table, which a configuration image on a USB stick can
// replace: only a plain device name is taken, so that no text of a stick becomes a path
// elsewhere or an argument of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dvr::storage {

// "/dev/" followed by lower-case letters and digits only ("/dev/sda", "/dev/sda1").
bool is_device_path(std::string_view path);

// The path of partition n of a device ("%s%d"), when both are device paths as above.
std::optional<std::string> partition_path(const char* device, int n);

}  // namespace dvr::storage
