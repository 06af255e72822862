// The configuration record inside the library: typed fields from its field lists, e.g.
//   rec::set(sg::view(record), sg::web_port, 80);
//   rec::get(rec::at(sg::view(record), sg::camera[i]), sg::camera_title);
#pragma once

#include "system/board_traits.hpp"
#include "system/record.hpp"
#include "system/system_global.h"

// Entries first: a list names the entries it holds.
DVR_RECORD(dvr::sg, camera_entry, SYSTEM_GLOBAL_CAMERA_FIELDS, SYSTEM_GLOBAL_LEN_camera)
DVR_RECORD(dvr::sg, ptz_preset_entry, SYSTEM_GLOBAL_PTZ_PRESET_FIELDS, SYSTEM_GLOBAL_LEN_ptz_preset)
DVR_RECORD(dvr::sg, ptz_entry, SYSTEM_GLOBAL_PTZ_FIELDS, SYSTEM_GLOBAL_LEN_ptz)
DVR_RECORD(dvr::sg, app_44637_entry, SYSTEM_GLOBAL_APP_44637_FIELDS, SYSTEM_GLOBAL_LEN_app_44637)
DVR_RECORD(dvr::sg, backup_hdd_slot_entry, SYSTEM_GLOBAL_BACKUP_SLOT_FIELDS, SYSTEM_GLOBAL_LEN_backup_hdd_slot)
DVR_RECORD(dvr::sg, hdd_table_entry, SYSTEM_GLOBAL_HDD_FIELDS, SYSTEM_GLOBAL_LEN_hdd_table)
DVR_RECORD(dvr::sg, record, SYSTEM_GLOBAL_FIELDS, SYSTEM_GLOBAL_SIZE)

// Both generations share every offset: the older record is the newer one cut short. The C
// interface states this build's size and version for C programs.
static_assert(SYSTEM_GLOBAL_SIZE == dvr::board::traits.system_global_size &&
              System_Factory_Version == dvr::board::traits.factory_version);

namespace dvr::sg {

inline rec::View<record> view(system_global& g) { return rec::View<record>(g.bytes); }
inline rec::ConstView<record> view(const system_global& g) { return rec::ConstView<record>(g.bytes); }

// Channels, cameras: the record keeps sixteen of each whatever the board has.
inline constexpr std::size_t max_channels = SYSTEM_GLOBAL_NUM_quality;
static_assert(SYSTEM_GLOBAL_NUM_camera == max_channels &&
              SYSTEM_GLOBAL_NUM_record_schedule == max_channels);

}  // namespace dvr::sg
