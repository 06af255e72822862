// Lookups in /proc/mounts: "DEVICE DIRECTORY TYPE OPTIONS ..." a line.
#include "storage/disk/mounts.h"

#include "storage/disk/kernel_text.hpp"
#include "storage/disk/names.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

using namespace dvr;

// Lines of the table as the lookups read them: at most 1023 bytes each, so no word of one
// is longer.
constexpr std::size_t line_width = 1024;
constexpr std::size_t word_max = line_width - 1;

void cannot_open()
{
    std::puts("Error open /proc/mounts");
}

}  // namespace

extern "C" {

int disk_mount_dir_of_device(const char* device, char* dir)
{
    storage::KernelLines lines(storage::proc_mounts, line_width);
    if (!lines.opened()) {
        cannot_open();
        return 0;
    }
    std::string line, source, target;
    while (lines.next(line)) {
        storage::Scanner scan(line);
        if (!scan.word(source, word_max) || !scan.word(target, word_max) || source != device)
            continue;
        if (target.size() >= DISK_MOUNT_DIR_SIZE)
            return 0;
        std::memcpy(dir, target.c_str(), target.size() + 1);
        return 1;
    }
    return 0;
}

#if DVR_BOARD_NEWER
int disk_fs_type_of_path(const char* path)
{
    constexpr std::size_t path_copy_max = 127;
    const std::string copy = std::string(path).substr(0, path_copy_max);
    const std::size_t slash = copy.find('/', 1);
    if (slash == std::string::npos)
        return 0;
    const std::string prefix = copy.substr(0, slash);
    std::printf("find dir=%s\n", prefix.c_str());

    storage::KernelLines lines(storage::proc_mounts, line_width);
    if (!lines.opened()) {
        cannot_open();
        return 0;
    }
    std::string line, source, target, type;
    while (lines.next(line)) {
        storage::Scanner scan(line);
        if (!scan.word(source, word_max) || !scan.word(target, word_max) || !scan.word(type, word_max))
            continue;
        if (target.find(prefix) == std::string::npos)
            continue;
        std::printf("check file system = <%s>\n", type.c_str());
        if (type == "vfat")
            return 1;
        if (type == "ext3")
            return 2;
        if (type == "xfs")
            return 3;
        return 0;
    }
    return 0;
}
#endif

int disk_mounts_contain(const char* text)
{
    const std::optional<std::string> table = storage::read_kernel_head(storage::proc_mounts, storage::kernel_head_size);
    if (!table) {
        cannot_open();
        return 0;
    }
    return table->find(text) != std::string::npos ? 1 : 0;
}

}  // extern "C"
