/* The recording index: the record, the .idx summaries, the builders, the database files'
 * paths and lock. */
#ifndef DVR_STORAGE_INDEX_H
#define DVR_STORAGE_INDEX_H

#include "storage/index/search_db.h"
#include "storage/index/search_db_record.h"

#endif
