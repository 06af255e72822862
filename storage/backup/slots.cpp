// What the backup-disk slots of the configuration say; the mount pass that changes them
// comes with the backup-disk manager.
#include "storage/backup/slots.h"

#include "platform/mount_point.h"
#include "system/shared_segment.h"
#include "system/system_global.hpp"

#include <array>
#include <cstring>
#include <optional>

namespace {

using namespace dvr;

constexpr std::array<const char*, BACKUP_SLOT_COUNT> slot_dirs {"/usba", "/usbb", "/usbc", "/usbd"};
constexpr std::array<const char*, 6> status_names {"UNUSED", "NORMAL", "ACTIVE", "ERROR", "FULL", "NOT_FORMATTED"};

struct Slot {
    std::uint8_t enable;
    std::uint8_t status;
};

// Slot i of the attached configuration; nothing for another i or with none attached.
std::optional<Slot> slot(int i)
{
    if (!system_global_pointer || i < 0 || i >= BACKUP_SLOT_COUNT)
        return std::nullopt;
    const auto entry = rec::at(sg::view(*system_global_pointer), sg::backup_hdd_slot[static_cast<std::size_t>(i)]);
    return Slot {rec::get(entry, sg::backup_slot_enable), rec::get(entry, sg::backup_slot_status)};
}

bool holds_a_disk(std::uint8_t status)
{
    return status == BACKUP_STATUS_NORMAL || status == BACKUP_STATUS_ACTIVE || status == BACKUP_STATUS_FULL;
}

}  // namespace

extern "C" {

const char* backup_usb_mount_dir(int i)
{
    return i >= 0 && i < BACKUP_SLOT_COUNT ? slot_dirs[static_cast<std::size_t>(i)] : nullptr;
}

int backup_usb_is_usable(const char* dir)
{
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i) {
        if (!dir || std::strcmp(dir, slot_dirs[static_cast<std::size_t>(i)]) != 0)
            continue;
        const std::optional<Slot> s = slot(i);
        return s && holds_a_disk(s->status) ? 1 : 0;
    }
    return 0;
}

int backup_slot_is_usable(int i)
{
    const std::optional<Slot> s = slot(i);
    return s && s->enable != 0 && holds_a_disk(s->status) ? 1 : 0;
}

int backup_active_slot(void)
{
    for (int i = 0; i < BACKUP_SLOT_COUNT; ++i) {
        const std::optional<Slot> s = slot(i);
        if (s && disk_is_mount_point(slot_dirs[static_cast<std::size_t>(i)]) && s->enable == 1 &&
            s->status != BACKUP_STATUS_ERROR)
            return i;
    }
    return -1;
}

const char* backup_status_name(int status)
{
    return status >= 0 && status < static_cast<int>(status_names.size()) ? status_names[static_cast<std::size_t>(status)]
                                                                          : "????";
}

}  // extern "C"
