// The hidden marker files the library puts on disks: the file-system marker in a disk's root
// and the aging marker in its directory "aging".
#include "storage/usb/usb_memory.h"

#include "platform/disk_tree.hpp"
#include "platform/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using namespace dvr;

constexpr const char* fs_marker = ".qmz_file_system";
constexpr const char* aging_dir = "aging";
constexpr const char* aging_marker = ".qmz_aging_hdd";
// The longest marker paths.
constexpr std::size_t fs_marker_path_max = 1023;
constexpr std::size_t aging_marker_path_max = 99;

std::string fs_marker_path(const char* directory)
{
    return std::string(directory) + "/" + fs_marker;
}

std::string aging_marker_path(const char* directory)
{
    return std::string(directory) + "/" + aging_dir + "/" + aging_marker;
}

// Makes or empties the marker `name` in the directory `dir`. A link in its place would carry
// the truncation to a file elsewhere (a stick is anyone's): it is not followed.
bool create_marker(int dir, const char* name)
{
    return static_cast<bool>(platform::open_regular_at(dir, name, O_RDWR | O_CREAT | O_TRUNC, 0644));
}

bool present(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" {

int disk_create_fs_marker(const char* directory)
{
    if (!directory || fs_marker_path(directory).size() > fs_marker_path_max)
        return 0;
    const UniqueFd dir(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && create_marker(dir.get(), fs_marker) ? 1 : 0;
}

int disk_remove_fs_marker(const char* directory)
{
    if (!directory || fs_marker_path(directory).size() > fs_marker_path_max)
        return 0;
    return ::unlink(fs_marker_path(directory).c_str()) == 0 ? 1 : 0;
}

int disk_has_fs_marker(const char* directory)
{
    if (!directory || fs_marker_path(directory).size() > fs_marker_path_max)
        return 0;
    return present(fs_marker_path(directory)) ? 1 : 0;
}

int disk_create_aging_marker(const char* directory)
{
    if (!directory || aging_marker_path(directory).size() > aging_marker_path_max)
        return 0;
    const UniqueFd dir(::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return 0;
    // An existing directory is fine; a link in its place is not entered.
    ::mkdirat(dir.get(), aging_dir, 0755);
    const UniqueFd aging(::openat(dir.get(), aging_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return aging && create_marker(aging.get(), aging_marker) ? 1 : 0;
}

int disk_has_aging_marker(const char* directory)
{
    if (!directory || aging_marker_path(directory).size() > aging_marker_path_max)
        return 0;
    return present(aging_marker_path(directory)) ? 1 : 0;
}

}  // extern "C"
