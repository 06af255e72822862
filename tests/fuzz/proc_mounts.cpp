// The lookups in /proc/mounts, over one input cut into three files (support.hpp):
//   1. /proc/mounts (the emulated board's kernel file; missing: the machine's own table)
//   2. a device ("/dev/sdb1") for disk_mount_dir_of_device
//   3. a path ("/usba/x.ps") for disk_fs_type_of_path (newer build) and a text for
//      disk_mounts_contain
// Lines come as fgets hands them out of 1024 bytes. Beyond not crashing: the directory
// copied out fits its 64 bytes with its terminator, the answers are the listed ones.
#include "tests/fuzz/support.hpp"

#include "storage/disk.h"

#include <cstring>
#include <memory>
#include <string>

using dvr::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto files = dvr::fuzz::cut(data, size, 3);
    dvr::fuzz::lay_out_kernel_file("/proc/mounts", files[0]);
    const std::string device = dvr::fuzz::as_c_text(files[1].value_or("/dev/sdb1"));
    const std::string path = dvr::fuzz::as_c_text(files[2].value_or("/usba/x.ps"));

    auto dir = std::make_unique<char[]>(DISK_MOUNT_DIR_SIZE);
    std::memset(dir.get(), 0, DISK_MOUNT_DIR_SIZE);
    const int found = disk_mount_dir_of_device(device.c_str(), dir.get());
    require(found == 0 || found == 1, "a mount lookup answered neither 0 nor 1");
    require(dvr::fuzz::terminated(dir.get(), DISK_MOUNT_DIR_SIZE), "a mount directory without its terminator");
#if DVR_BOARD_NEWER
    const int type = disk_fs_type_of_path(path.c_str());
    require(type >= 0 && type <= 3, "a file-system type outside 0 to 3");
#endif
    const int contained = disk_mounts_contain(path.c_str());
    require(contained == 0 || contained == 1, "a search answered neither 0 nor 1");
    return 0;
}
