// Stand-in declarations of the index paths and lock until their own header is merged.
#pragma once

extern "C" {
int file_db_lock(void);
int file_db_unlock(void);
const char *search_db_local_path(int index);
const char *search_db_master_path(void);
}
