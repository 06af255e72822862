// The locks of an index file for a scope: the index lock (0x507) and, for a file in a backup
// slot's root ("/usba".."/usbd"), the backup-index lock (0x604) after it, in that order.
#pragma once

#include "storage/backup/index_files.h"
#include "storage/index/search_db.h"

#include <string_view>

namespace dvr::index {

inline bool is_backup_slot(std::string_view dir)
{
    return dir.size() == 5 && dir.substr(0, 4) == "/usb" && dir[4] >= 'a' && dir[4] <= 'd';
}

class IndexFilesLock {
public:
    explicit IndexFilesLock(std::string_view dir) : IndexFilesLock(is_backup_slot(dir)) {}
    explicit IndexFilesLock(bool backup) : index_(file_db_lock() == 0), backup_(backup && backup_db_lock() == 0) {}
    ~IndexFilesLock() { release(); }
    IndexFilesLock(const IndexFilesLock&) = delete;
    IndexFilesLock& operator=(const IndexFilesLock&) = delete;

    void release()
    {
        if (backup_)
            backup_db_unlock();
        if (index_)
            file_db_unlock();
        backup_ = index_ = false;
    }

private:
    bool index_;
    bool backup_;
};

}  // namespace dvr::index
