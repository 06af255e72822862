// The index record inside the library: typed fields from its field list, e.g.
//   rec::get(sdb::view(record), sdb::start);
#pragma once

#include "storage/index/search_db_record.h"
#include "system/record.hpp"

DVR_RECORD(dvr::sdb, record, SEARCH_DB_RECORD_FIELDS, SEARCH_DB_RECORD_SIZE)

namespace dvr::sdb {

inline rec::View<record> view(search_db_record& r) { return rec::View<record>(r.bytes); }
inline rec::ConstView<record> view(const search_db_record& r) { return rec::ConstView<record>(r.bytes); }

}  // namespace dvr::sdb
