// The configuration record: the check of its flash copy, the save, the factory reset and
// the mounted-disk mask.
#include "system/config_flash.h"
#include "system/config_flash.hpp"
#include "system/machine_info.hpp"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include "platform/mount_point.h"
#include "platform/recording_disks.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace {

using namespace dvr;

unsigned board_channels()
{
    return machine_info_pointer ? rec::get(mi::view(*machine_info_pointer), mi::video_channels) : 0;
}

void say(const char* format, std::uint32_t value)
{
    std::printf(format, value);
    std::fflush(stdout);
}

}  // namespace

extern "C" int system_global_check_magic(system_global* image)
{
    const auto bytes = sg::view(*image);
    // A torn copy is never judged by its header: what could not be read is rejected, and the
    // bytes it left out are cleared rather than shown from whatever the buffer held before.
    const bool taken = flash::read_config(*image);
    if (taken && rec::get(bytes, sg::system_magic) == SYSTEM_MAGIC_NUMBER &&
        rec::get(bytes, sg::config_version_major) == System_Factory_Version &&
        rec::get(bytes, sg::system_minor) == board_channels()) {
        const int standard = video_standard_detect();
        rec::set(bytes, sg::video_standard, static_cast<std::uint8_t>(standard));
        rec::set(bytes, sg::video_standard_copy, static_cast<std::uint8_t>(standard));
        say("DB Config Version = %x\n", rec::get(bytes, sg::config_version_major));
        return 1;
    }
    std::puts("SYSTEM_MAGIC_NUMBER || MAJOR    Diff     default Setting!!");
    std::fflush(stdout);
    say("system_global_pointer->system_magic = %x\n", rec::get(bytes, sg::system_magic));
    std::printf("system_global_pointer->system_minor(CH) = %d\n",
                static_cast<int>(rec::get(bytes, sg::system_minor)));
    std::fflush(stdout);
    say("SYSTEM_MAGIC_NUMBER = %x\n", SYSTEM_MAGIC_NUMBER);
    say("system_global_pointer->config_version.major = %x\n",
        rec::get(bytes, sg::config_version_major));
    say("System_Factory_Version = %x\n", System_Factory_Version);
    return 0;
}

extern "C" int system_global_save(const system_global* image)
{
    const bool stored = flash::write_config(image, SYSTEM_GLOBAL_SIZE).verified;
    if (system_global_pointer == nullptr)
        return 0;
    std::memcpy(system_global_pointer, image, SYSTEM_GLOBAL_SIZE);
    return stored ? 1 : 0;
}

extern "C" int system_global_factory_reset(int channels, int variant)
{
    std::unique_ptr<system_global> defaults;
    try {
        defaults = std::make_unique<system_global>();
    } catch (const std::bad_alloc&) {
        return 0;   // nothing was saved
    }
    system_global_set_default(defaults.get(), channels, variant);
    return system_global_save(defaults.get());
}

extern "C" void system_global_update_disk_mask(void)
{
    if (system_global_pointer == nullptr)
        return;
    std::uint32_t mask = rec::get(sg::view(*system_global_pointer), sg::disk_mask);
    // Disks that are not mounted keep their bits: the unmount clears them.
    for (const platform::RecordingDisk& disk : platform::recording_disks)
        if (disk_is_mount_point(disk.directory))
            mask |= disk.mounted_bit;
    rec::set(sg::view(*system_global_pointer), sg::disk_mask, mask);
}
