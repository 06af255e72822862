// The .idx entry and the recording summary inside the library, as typed fields:
//   rec::get(idx::entry_view(e), idx::idx_time);
#pragma once

#include "storage/index/search_db.h"
#include "storage/index/search_db_record.hpp"

DVR_RECORD(dvr::idx, entry, IDX_ENTRY_FIELDS, IDX_ENTRY_SIZE)
DVR_RECORD(dvr::idx, summary, IDX_FILE_INFO_FIELDS, IDX_FILE_INFO_SIZE)

namespace dvr::idx {

inline rec::View<summary> view(idx_file_info& s) { return rec::View<summary>(s.bytes); }
inline rec::ConstView<summary> view(const idx_file_info& s) { return rec::ConstView<summary>(s.bytes); }

}  // namespace dvr::idx
