// The USB backup-disk slots as the configuration record holds them: 28 bytes each from
// offset 862, enable at 0, mounted at 1, status at 2, the device from 12. The offsets are
// written out here, as another program of the recorder knows them.
#include "storage/backup.h"

#include "system/shared_segment.h"
#include "tests/world/world.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace dvr {
namespace {

// Points system_global_pointer at a zeroed configuration record for the life of one test and
// clears it again on destruction, so the backup functions read only the slots written here and no
// later test reads a freed record.
struct Slots {
    std::unique_ptr<system_global> config = std::make_unique<system_global>();
    Slots()
    {
        std::memset(config->bytes, 0, sizeof config->bytes);
        system_global_pointer = config.get();
    }
    ~Slots() { system_global_pointer = nullptr; }
    void set(int i, std::uint8_t enable, std::uint8_t status)
    {
        // Slot i starts at 862 + 28 * i, so slot 1 begins at 890. The mounted byte at 1 is never
        // written and stays zero from the constructor.
        unsigned char* slot = config->bytes + 862 + 28 * i;
        slot[0] = enable;
        slot[2] = status;
        std::strcpy(reinterpret_cast<char*>(slot + 12), "/dev/sdb1");
    }
};

TEST(BackupSlots, EachSlotHasItsDirectory)
{
    // Slots 0 to 3 map to /usba to /usbd; any other index, 4 or -1, gives nullptr.
    EXPECT_STREQ(backup_usb_mount_dir(0), "/usba");
    EXPECT_STREQ(backup_usb_mount_dir(1), "/usbb");
    EXPECT_STREQ(backup_usb_mount_dir(2), "/usbc");
    EXPECT_STREQ(backup_usb_mount_dir(3), "/usbd");
    EXPECT_EQ(backup_usb_mount_dir(4), nullptr);
    EXPECT_EQ(backup_usb_mount_dir(-1), nullptr);
}

TEST(BackupSlots, StatusNames)
{
    const char* names[] = {"UNUSED", "NORMAL", "ACTIVE", "ERROR", "FULL", "NOT_FORMATTED"};
    for (int s = 0; s < 6; ++s)
        EXPECT_STREQ(backup_status_name(s), names[s]);
    for (int s : {6, 255, -1})
        EXPECT_STREQ(backup_status_name(s), "????") << s;
}

TEST(BackupSlots, ASlotHoldingADiskIsUsable)
{
    Slots slots;
    struct Case {
        std::uint8_t enable;
        std::uint8_t status;
        int slot_usable;   // enable and status
        int dir_usable;    // status alone
    };
    // A slot counts as usable when its enable byte is nonzero and its status is NORMAL, ACTIVE or
    // FULL. The check by directory name ignores the enable byte and looks at the status alone.
    const Case cases[] = {
        {1, BACKUP_STATUS_NORMAL, 1, 1}, {1, BACKUP_STATUS_ACTIVE, 1, 1}, {1, BACKUP_STATUS_FULL, 1, 1},
        {1, BACKUP_STATUS_UNUSED, 0, 0}, {1, BACKUP_STATUS_ERROR, 0, 0}, {1, BACKUP_STATUS_NOT_FORMATTED, 0, 0},
        {1, 9, 0, 0},
        {0, BACKUP_STATUS_NORMAL, 0, 1}, {0, BACKUP_STATUS_FULL, 0, 1},
        {2, BACKUP_STATUS_ACTIVE, 1, 1},   // any enable byte but 0
    };
    for (const Case& c : cases) {
        for (int i = 0; i < BACKUP_SLOT_COUNT; ++i) {
            SCOPED_TRACE(testing::Message() << "slot " << i << " enable " << int(c.enable) << " status " << int(c.status));
            slots.set(i, c.enable, c.status);
            EXPECT_EQ(backup_slot_is_usable(i), c.slot_usable);
            EXPECT_EQ(backup_usb_is_usable(backup_usb_mount_dir(i)), c.dir_usable);
            // Clearing the slot after each check leaves only one slot set at a time.
            slots.set(i, 0, 0);
        }
    }
    slots.set(0, 1, BACKUP_STATUS_NORMAL);
    // Only the exact directory name matches: a trailing slash, a prefix, a fifth letter, a
    // relative path and the empty string all give 0 while slot 0 is usable.
    for (const char* dir : {"/usba/", "/usb", "/usbe", "usba", ""})
        EXPECT_EQ(backup_usb_is_usable(dir), 0) << dir;
    EXPECT_EQ(backup_slot_is_usable(4), 0);
    EXPECT_EQ(backup_slot_is_usable(-1), 0);
    system_global_pointer = nullptr;
    // With no configuration record, both checks report 0.
    EXPECT_EQ(backup_slot_is_usable(0), 0);
    EXPECT_EQ(backup_usb_is_usable("/usba"), 0);
}

TEST(BackupSlots, TheActiveSlotIsTheFirstMountedEnabledAndSound)
{
    Slots slots;
    EXPECT_EQ(backup_active_slot(), -1);
    slots.set(0, 1, BACKUP_STATUS_ACTIVE);   // not mounted
    world::mount_tmpfs("/usbb");
    world::mount_tmpfs("/usbc");
    world::mount_tmpfs("/usbd");
    slots.set(1, 1, BACKUP_STATUS_ERROR);
    slots.set(2, 2, BACKUP_STATUS_NORMAL);   // enabled means 1 here
    slots.set(3, 1, BACKUP_STATUS_FULL);
    // Slot 0 has no mount, slot 1 is in ERROR, and slot 2's enable byte of 2 is not taken as
    // enabled, so slot 3 wins even though it is FULL.
    EXPECT_EQ(backup_active_slot(), 3);
    slots.set(2, 1, BACKUP_STATUS_UNUSED);
    // Once slot 2 has enable 1, it is chosen although its status is UNUSED, so only ERROR
    // disqualified slot 1 here.
    EXPECT_EQ(backup_active_slot(), 2);
    system_global_pointer = nullptr;
    EXPECT_EQ(backup_active_slot(), -1);
}

}  // namespace
}  // namespace dvr
