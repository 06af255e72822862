// The index record of a recording, and the rules the merges order records by.
#include "storage/index/search_db.h"

extern "C" {

int search_db_make_record(search_db_record* record, const char* dir, const char* name)
{
    (void)record;
    (void)dir;
    (void)name;
    return -1;
}

int search_db_add_ps_file(FILE* out, const char* dir, const char* name)
{
    (void)out;
    (void)dir;
    (void)name;
    return 0;
}

#if DVR_BOARD_NEWER
int search_db_record_is_valid(const search_db_record* record)
{
    (void)record;
    return 1;
}

int search_db_pick_first_name(const search_db_merge_slot slots[SEARCH_DB_MERGE_SLOTS])
{
    (void)slots;
    return -1;
}

int search_db_cmp_start(const void* a, const void* b)
{
    const auto* x = static_cast<const search_db_work_entry*>(a);
    const auto* y = static_cast<const search_db_work_entry*>(b);
    return x->start < y->start ? -1 : x->start > y->start ? 1 : 0;
}
#endif

}  // extern "C"
