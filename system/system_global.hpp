// The configuration record inside the library: typed fields from its field lists, e.g.
//   rec::set(sg::bytes(record), sg::web_port, 80);
//   rec::get(rec::at(sg::bytes(record), sg::camera[i]), sg::camera_title);
#pragma once

#include "system/record.hpp"
#include "system/system_global.h"

DVR_RECORD_TABLE(dvr::sg, SYSTEM_GLOBAL_FIELDS, SYSTEM_GLOBAL_SIZE)
DVR_RECORD_TABLE(dvr::sg, SYSTEM_GLOBAL_CAMERA_FIELDS, SYSTEM_GLOBAL_LEN_camera)
DVR_RECORD_TABLE(dvr::sg, SYSTEM_GLOBAL_PTZ_FIELDS, SYSTEM_GLOBAL_LEN_ptz)
DVR_RECORD_TABLE(dvr::sg, SYSTEM_GLOBAL_PTZ_PRESET_FIELDS, SYSTEM_GLOBAL_LEN_ptz_preset)
DVR_RECORD_TABLE(dvr::sg, SYSTEM_GLOBAL_APP_44637_FIELDS, SYSTEM_GLOBAL_LEN_app_44637)
DVR_RECORD_TABLE(dvr::sg, SYSTEM_GLOBAL_BACKUP_SLOT_FIELDS, SYSTEM_GLOBAL_LEN_backup_hdd_slot)
DVR_RECORD_TABLE(dvr::sg, SYSTEM_GLOBAL_HDD_FIELDS, SYSTEM_GLOBAL_LEN_hdd_table)

// Both generations share every offset: the older record is the newer one cut short.
static_assert(SYSTEM_GLOBAL_SIZE == (DVR_BOARD_NEWER ? 63993 : 58097));

namespace dvr::sg {

inline rec::Bytes bytes(system_global& g) { return g.bytes; }
inline rec::ConstBytes bytes(const system_global& g) { return g.bytes; }

// Channels, cameras: the record keeps sixteen of each whatever the board has.
inline constexpr std::size_t max_channels = SYSTEM_GLOBAL_NUM_quality;
static_assert(SYSTEM_GLOBAL_NUM_camera == max_channels &&
              SYSTEM_GLOBAL_NUM_record_schedule == max_channels);

}  // namespace dvr::sg
