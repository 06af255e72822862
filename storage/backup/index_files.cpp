// The backup disks' index files: appends, updates in place and the locked rewrites.
#include "storage/backup/index_files.h"

#include "platform/disk_tree.hpp"
#include "platform/disk_names.hpp"
#include "platform/fd.hpp"
#include "platform/file_io.hpp"
#include "platform/replace_file.hpp"
#include "storage/backup/slots.h"
#include "storage/index/search_db.h"
#include "storage/index/index_rewrite.hpp"
#include "storage/index/search_db_record.hpp"
#include "system/ipc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

namespace {

using namespace dvr;

constexpr const char* local_index = "search.ldb";
constexpr const char* work_file = "search.tdb";
#if DVR_BOARD_NEWER
constexpr const char* master_index = "A_search.ndb";
#endif
constexpr off_t record_size = SEARCH_DB_RECORD_SIZE;
constinit ipc::ResourceLock backup_db_sem {IPC_KEY_BACKUP_DB};

// The index lock and then the backup-index lock, in the library's one order, for a whole
// operation.
class SlotFilesLock {
public:
    SlotFilesLock() : index_(file_db_lock() == 0), backup_(backup_db_sem) {}
    ~SlotFilesLock()
    {
        backup_.release();
        if (index_)
            file_db_unlock();
    }
    SlotFilesLock(const SlotFilesLock&) = delete;
    SlotFilesLock& operator=(const SlotFilesLock&) = delete;

private:
    bool index_;
    ipc::ResourceGuard backup_;
};

std::optional<off_t> file_size(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return st.st_size;
}

// A file of the slot directory, opened as every file on a disk is.
UniqueFd open_slot_file(const char* dir, const char* name, int flags, mode_t mode = 0)
{
    const platform::DiskTree tree(dir);
    return tree ? tree.open_file(name, flags, mode) : UniqueFd();
}

// Appends one record to `name` below the slot directory.
int append_record(const char* dir, const char* name, const search_db_record& record, bool create)
{
    const UniqueFd file = open_slot_file(dir, name, O_WRONLY | (create ? O_CREAT : 0), 0644);
    return file && index::append_record(file.get(), record) ? 1 : 0;
}

// Writes the record over the last one of the existing file `name` (at its start when it is
// empty). A torn last record is refused: the write would straddle two records.
int write_last_record(const char* dir, const char* name, const search_db_record& record)
{
    const UniqueFd file = open_slot_file(dir, name, O_RDWR);
    if (!file)
        return 0;
    const std::optional<off_t> size = file_size(file.get());
    if (!size || *size % record_size != 0)
        return 0;
    const off_t at = *size >= record_size ? *size - record_size : 0;
    return platform::write_all_at(file.get(), record.bytes, sizeof record.bytes, at).whole ? 1 : 0;
}

// Replaces the slot's search.ldb with its whole records, each passed through `change`
// (false: left out), through search.tdb. The locks are held from the first read to the
// rename, so that nothing appended meanwhile is lost.
template <class Change>
int rewrite_local_index(const char* dir, Change change)
{
    const SlotFilesLock locked;
    const platform::Result<void> rewritten = index::rewrite_index(
        index::IndexFile(dir, local_index, work_file), [&](const search_db_record& r, platform::FileReplacement& out) {
            search_db_record copy = r;
            return !change(copy) || out.write(copy.bytes, sizeof copy.bytes);
        });
    return rewritten ? 1 : 0;
}

}  // namespace

extern "C" {

int backup_db_lock(void)
{
    return backup_db_sem.lock();
}

int backup_db_unlock(void)
{
    return backup_db_sem.unlock();
}

int backup_ldb_append(const char* dir, const char* name, const search_db_record* record)
{
    if (!dir || !name || !record)
        return 0;
    // The name field holds 42 characters and the terminator.
    const std::size_t length = std::strlen(name);
    if (length > platform::max_recording_path)
        return 0;
    search_db_record copy = *record;
    std::memcpy(copy.bytes + SEARCH_DB_RECORD_OFF_name, name, length + 1);
    rec::set(sdb::view(copy), sdb::mark_flag, 0);
    const SlotFilesLock locked;
    return append_record(dir, local_index, copy, true);
}

int backup_ldb_update_last(const char* dir, const search_db_record* record)
{
    if (!dir || !record)
        return 0;
    const SlotFilesLock locked;
    return write_last_record(dir, local_index, *record);
}

#if DVR_BOARD_NEWER
int backup_ndb_write(const search_db_record* record, int mode)
{
    if (!record)
        return 0;
    const SlotFilesLock locked;
    const char* dir = backup_usb_mount_dir(backup_active_slot());
    if (!dir)
        return 0;
    return mode == 1 ? write_last_record(dir, master_index, *record) : append_record(dir, master_index, *record, false);
}
#endif

int backup_ldb_remove_path(const char* dir, const char* name)
{
    if (!dir || !name)
        return 0;
    const std::string_view wanted(name);
    // A name is read as 42 characters at most: other programs may keep data in the field's last byte.
    return rewrite_local_index(dir, [&](const search_db_record& r) {
        return rec::get(sdb::view(r), sdb::name).substr(0, platform::max_recording_path) != wanted;
    });
}

int backup_ldb_mark_all(const char* dir)
{
    if (!dir)
        return 0;
    return rewrite_local_index(dir, [](search_db_record& r) {
        rec::set(sdb::view(r), sdb::mark_flag, 1);
        return true;
    });
}

int backup_ldb_first_record(const char* dir, search_db_record* out)
{
    if (!dir || !out)
        return 0;
    const SlotFilesLock locked;
    const UniqueFd file = open_slot_file(dir, local_index, O_RDONLY);
    if (!file)
        return 0;
    search_db_record first {};
    if (!platform::read_all(file.get(), first.bytes, sizeof first.bytes).whole)
        return 0;
    index::terminate_name(first);
    *out = first;
    return 1;
}

}  // extern "C"
