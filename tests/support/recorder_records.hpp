// The three records a recorder's program attaches (board description, configuration, shared
// status), zeroed, for the storage tests that read them. The status accessors keep the
// address they first see for the life of the process: the records stay put.
#pragma once

#include "status/status_accessors.h"
#include "system/machine_info.h"
#include "system/record.h"
#include "system/shared_segment.h"
#include "system/system_global.h"

#include <cstdint>
#include <cstring>

namespace dvr::test {

struct Recorder {
    static inline machine_info info;
    static inline system_global config;
    static inline shared_status status;

    Recorder()
    {
        std::memset(&info, 0, sizeof info);
        std::memset(&config, 0, sizeof config);
        std::memset(&status, 0, sizeof status);
        machine_info_pointer = &info;
        system_global_pointer = &config;
        shared_status_pointer = &status;
    }
    ~Recorder()
    {
        machine_info_pointer = nullptr;
        system_global_pointer = nullptr;
    }

    void exclude(int port) { rec_set_u32(info.bytes + MACHINE_INFO_OFF_disk_exclusion + 4 * port, 1); }
    void channels(std::uint16_t n) { rec_set_u16(info.bytes + MACHINE_INFO_OFF_video_channels, n); }
    void oem(const char* tag)
    {
        std::strncpy(reinterpret_cast<char*>(info.bytes + MACHINE_INFO_OFF_hw_oem), tag, MACHINE_INFO_LEN_hw_oem - 1);
    }
    unsigned char* disk_entry(int port) { return config.bytes + SYSTEM_GLOBAL_OFF_hdd_table + port * SYSTEM_GLOBAL_LEN_hdd_table; }
    void disk_device(int port, const char* device, std::uint8_t kind = 0)
    {
        std::strcpy(reinterpret_cast<char*>(disk_entry(port) + SYSTEM_GLOBAL_OFF_hdd_device), device);
        disk_entry(port)[SYSTEM_GLOBAL_OFF_hdd_kind] = kind;
    }
    void slot(int i, std::uint8_t enable, std::uint8_t state)
    {
        unsigned char* s = config.bytes + SYSTEM_GLOBAL_OFF_backup_hdd_slot + i * SYSTEM_GLOBAL_LEN_backup_hdd_slot;
        s[SYSTEM_GLOBAL_OFF_backup_slot_enable] = enable;
        s[SYSTEM_GLOBAL_OFF_backup_slot_status] = state;
    }
};

}  // namespace dvr::test
