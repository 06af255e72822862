// Both readers of the board description, the library's and the upgrade program's, over one
// input cut into four files (support.hpp):
//   1. /root/application/dvrinfo
//   2. /proc/cmdline (the boot-loader version)
//   3. /root/application/k_version (the upgrade program's kernel version)
//   4. the target of the firmware link "qv7358.bin" in the working directory
// An empty or missing file is no file (/proc/cmdline: an empty one), an empty target no link.
// Beyond not crashing: the bytes no reader writes keep what they held, and the version
// fields that are cut to fit stay terminated once written.
#include "tests/fuzz/support.hpp"

#include "system/machine_info.h"
#include "system/shared_segment.h"
#include "tests/world/world.hpp"
#include "upgrade/upgrade.h"

#include <unistd.h>

#include <cstring>
#include <string>

namespace {

using dvr::fuzz::require;

struct Range {
    std::size_t offset;
    std::size_t width;
};

// Bytes of the record that neither reader writes; the upgrade program's reader also leaves
// the firmware versions and the library's stamp alone.
constexpr Range unwritten[] = {
    {4, 4}, {24, 12}, {228, 16}, {292, 128}, {475, 20},
    {MACHINE_INFO_OFF_disk_exclusion, MACHINE_INFO_NUM_disk_exclusion * MACHINE_INFO_LEN_disk_exclusion}, {515, 40},
};
constexpr Range unwritten_by_upgrade[] = {
    {MACHINE_INFO_OFF_library_stamp, MACHINE_INFO_LEN_library_stamp},
    {MACHINE_INFO_OFF_firmware_version, MACHINE_INFO_LEN_firmware_version},
    {MACHINE_INFO_OFF_firmware_version_copy, MACHINE_INFO_LEN_firmware_version_copy},
};

constexpr unsigned char pattern = 0xA5;

bool untouched(const machine_info& record, Range range)
{
    for (std::size_t i = 0; i < range.width; ++i)
        if (record.bytes[range.offset + i] != pattern)
            return false;
    return true;
}

void read_with(int (*reader)(), machine_info& record)
{
    std::memset(record.bytes, pattern, sizeof record.bytes);
    machine_info_pointer = &record;
    reader();
    for (const Range& range : unwritten)
        require(untouched(record, range), "a reader wrote bytes of the board description it does not fill");
    // Without a "version" on the command line the field is left as it was.
    require(untouched(record, {MACHINE_INFO_OFF_bootloader_version, MACHINE_INFO_LEN_bootloader_version}) ||
                dvr::fuzz::terminated(record.bytes + MACHINE_INFO_OFF_bootloader_version,
                                      MACHINE_INFO_LEN_bootloader_version),
            "the boot-loader version is terminated");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::work_in("/root/application");

    const auto files = dvr::fuzz::cut(data, size, 4);
    dvr::fuzz::lay_out("/root/application/dvrinfo", dvr::fuzz::missing_when_empty(files[0]));
    dvr::world::bind_proc_fixture("/proc/cmdline", files[1].value_or(""));
    dvr::fuzz::lay_out("/root/application/k_version", dvr::fuzz::missing_when_empty(files[2]));
    ::unlink("qv7358.bin");
    if (files[3]) {
        // A link's target is at most PATH_MAX - 1 bytes and holds no NUL.
        std::string target = dvr::fuzz::as_c_text(*files[3]).substr(0, 4095);
        if (!target.empty())
            require(::symlink(target.c_str(), "qv7358.bin") == 0, "the firmware link can be made");
    }

    static machine_info library_record;
    read_with(system_global_fill_machine_info, library_record);
    require(dvr::fuzz::terminated(library_record.bytes + MACHINE_INFO_OFF_firmware_version,
                                  MACHINE_INFO_LEN_firmware_version) &&
                dvr::fuzz::terminated(library_record.bytes + MACHINE_INFO_OFF_firmware_version_copy,
                                      MACHINE_INFO_LEN_firmware_version_copy),
            "the firmware versions are terminated");

    static machine_info upgrade_record;
    read_with(up_system_global_fill_machine_info, upgrade_record);
    for (const Range& range : unwritten_by_upgrade)
        require(untouched(upgrade_record, range), "the upgrade program's reader wrote bytes it does not fill");
    return 0;
}
