// The board description and the configuration of a recorder's program, zeroed (or filled)
// and attached as the program has them, for the disk tests that read the disk table or
// change the mounted-disk mask.
#pragma once

#include "system/machine_info.h"
#include "system/record.h"
#include "system/shared_segment.h"
#include "system/system_global.h"

#include <cstdint>
#include <cstring>

namespace dvr::test {

struct RecorderRecords {
    static inline machine_info info;
    static inline system_global config;

    explicit RecorderRecords(unsigned char fill = 0)
    {
        std::memset(&info, 0, sizeof info);
        std::memset(&config, fill, sizeof config);
        machine_info_pointer = &info;
        system_global_pointer = &config;
    }
    ~RecorderRecords()
    {
        machine_info_pointer = nullptr;
        system_global_pointer = nullptr;
    }
    RecorderRecords(const RecorderRecords&) = delete;
    RecorderRecords& operator=(const RecorderRecords&) = delete;

    std::uint32_t mask() const { return rec_get_u32(config.bytes + SYSTEM_GLOBAL_OFF_disk_mask); }
    void set_mask(std::uint32_t m) { rec_set_u32(config.bytes + SYSTEM_GLOBAL_OFF_disk_mask, m); }
    // The disk table's device text of a port.
    void disk_device(int port, const char* device)
    {
        std::strcpy(reinterpret_cast<char*>(config.bytes + SYSTEM_GLOBAL_OFF_hdd_table + port * SYSTEM_GLOBAL_LEN_hdd_table +
                                            SYSTEM_GLOBAL_OFF_hdd_device),
                    device);
    }
    // The board's disk-port count.
    void ports(std::uint8_t n) { info.bytes[MACHINE_INFO_OFF_hdd_ports] = n; }
};

}  // namespace dvr::test
