// The summary of a recording from its name and its .idx file.
#include "storage/index/search_db.h"

extern "C" {

void ps_name_decode_flags(const char* name, idx_file_info* summary)
{
    (void)name;
    (void)summary;
}

time_t ps_name_to_time(const char* name)
{
    (void)name;
    return -1;
}

int idx_file_parsing(const char* name, idx_file_info* summary, const char* dir)
{
    (void)name;
    (void)summary;
    (void)dir;
    return 0;
}

}  // extern "C"
