// The backup-disk manager's readers of a backup disk's index files: backup_purge_oldest over
// /usba/A_search.ndb and /usba/search.ldb (the input cut into the two at "-8<-"; an empty piece
// removes the file), then backup_active_init and backup_oldest_slot over what is left. Beyond
// not crashing: nothing off the slot's date directories is deleted (a recording on /hdda, also
// behind a linked date directory on /usba, stays); both indexes keep whole records, no more
// than they had; no search.tdb stays; the answers are slots or -1; only slot statuses change
// in the configuration; the oldest slot's name is a terminated text of 42 characters at most;
// the decoy tree (support.hpp), linked from /usba as recordings, .idx files and a date
// directory, stays as it was.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/backup.h"
#include "storage/index/search_db.h"
#include "system/shared_segment.h"
#include "tests/world/world.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

using dvr::fuzz::require;

namespace {

constexpr std::size_t record_size = SEARCH_DB_RECORD_SIZE;

bool exists(const char* path)
{
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

std::size_t whole_records(const char* path)
{
    return exists(path) ? dvr::world::read_file(path).size() / record_size : 0;
}

unsigned char* slot(int i)
{
    constexpr std::size_t first = SYSTEM_GLOBAL_OFF_backup_hdd_slot;
    constexpr std::size_t each = SYSTEM_GLOBAL_LEN_backup_hdd_slot;
    return system_global_pointer->bytes + first + static_cast<std::size_t>(i) * each;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::recorder_with_usba();
    static const bool ready = [] {
        dvr::world::make_dirs("/hdda/20240101");
        ::symlink("/hdda/20240101", "/usba/20240102");
        return true;
    }();
    (void)ready;
    std::memset(system_global_pointer->bytes, 0, sizeof system_global_pointer->bytes);
    slot(0)[SYSTEM_GLOBAL_OFF_backup_slot_enable] = 1;
    slot(0)[SYSTEM_GLOBAL_OFF_backup_slot_status] = BACKUP_STATUS_ACTIVE;
    dvr::world::write_file("/hdda/20240101/h.ps", "h");
    dvr::world::make_dirs("/usba/20240101");
    dvr::world::write_file("/usba/20240101/a.ps", "a");
    dvr::fuzz::plant_decoys_on("/usba");

    const auto files = dvr::fuzz::cut(data, size, 2);
    dvr::fuzz::lay_out("/usba/A_search.ndb", dvr::fuzz::missing_when_empty(files[0]));
    dvr::fuzz::lay_out("/usba/search.ldb", dvr::fuzz::missing_when_empty(files[1]));
    const std::string master_input = exists("/usba/A_search.ndb") ? dvr::world::read_file("/usba/A_search.ndb") : "";
    const std::string local_input = exists("/usba/search.ldb") ? dvr::world::read_file("/usba/search.ldb") : "";
    const std::size_t master_before = whole_records("/usba/A_search.ndb");
    const std::size_t local_before = whole_records("/usba/search.ldb");
    const std::string config_before(reinterpret_cast<const char*>(system_global_pointer->bytes), SYSTEM_GLOBAL_SIZE);

    const int purged = backup_purge_oldest(UINT64_MAX);
    require(purged >= -1 && purged < BACKUP_SLOT_COUNT, "a purge answered no slot");
    require(exists("/hdda/20240101/h.ps"), "a purge deleted a recording off the backup disk");
    require(!exists("/usba/search.tdb"), "a purge left its work file");
    for (const auto& [index, input] : {std::pair {"/usba/A_search.ndb", &master_input}, std::pair {"/usba/search.ldb", &local_input}}) {
        const std::string now = exists(index) ? dvr::world::read_file(index) : "";
        require(now == *input || now.size() % record_size == 0, "an index rewritten with a torn record");
    }
    require(whole_records("/usba/A_search.ndb") <= master_before, "the auto-backup index grew");
    require(whole_records("/usba/search.ldb") <= local_before, "the local index grew");
    dvr::fuzz::require_decoy_intact();

    backup_active_init();
    char dir[8] = {};
    char name[64];
    std::memset(name, 'x', sizeof name);
    const int oldest = backup_oldest_slot(dir, name);
    require(oldest >= -1 && oldest < BACKUP_SLOT_COUNT, "an oldest slot that is none");
    if (oldest >= 0)
        require(std::memchr(name, '\0', SEARCH_DB_NAME_MAX + 1) != nullptr, "an oldest name without its terminator");
    const unsigned char* after = system_global_pointer->bytes;
    for (std::size_t k = 0; k < SYSTEM_GLOBAL_SIZE; ++k) {
        constexpr std::size_t first = SYSTEM_GLOBAL_OFF_backup_hdd_slot;
        constexpr std::size_t each = SYSTEM_GLOBAL_LEN_backup_hdd_slot;
        constexpr std::size_t status_at = SYSTEM_GLOBAL_OFF_backup_slot_status;
        const bool status = k >= first && k < first + 4 * each && (k - first) % each == status_at;
        if (!status)
            require(after[k] == static_cast<unsigned char>(config_before[k]), "the configuration changed beyond a status");
    }
    return 0;
}
