// The device arguments of the disk operations that start tools or write to a disk.
#include "storage/disk/device_args.hpp"

namespace dvr::storage {

bool is_device_path(std::string_view path)
{
    constexpr std::string_view prefix = "/dev/";
    if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix)
        return false;
    for (const char c : path.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

std::optional<std::string> partition_path(const char* device, int n)
{
    if (!device || !is_device_path(device))
        return std::nullopt;
    std::string path = std::string(device) + std::to_string(n);
    if (!is_device_path(path))
        return std::nullopt;
    return path;
}

}  // namespace dvr::storage
