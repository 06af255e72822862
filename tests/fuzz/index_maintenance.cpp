// The maintenance tasks that read a disk's local index, over one input cut into two files
// (support.hpp):
//   1. /hdda/search.ldb (missing: none)
//   2. a list of recording names, 42 bytes an entry (a short last one dropped)
// search_db_version_patch, then search_db_delete_records and search_db_rebuild_records with
// the list on the file as laid out. Beyond not crashing: the patch converts every whole record
// of an untagged file (a record count kept, each tagged) and leaves a tagged or short one as it
// was, a second patch changes nothing; the drop keeps exactly the records not listed, in order;
// the rebuild keeps the records in order and adds one per listed name.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/index/index_maintenance.h"
#include "storage/index/search_db_record.h"
#include "tests/world/world.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

using dvr::fuzz::require;

namespace {

constexpr std::size_t entry_size = sizeof(search_db_name_entry);

std::string whole(const std::string& bytes)
{
    return bytes.substr(0, bytes.size() - bytes.size() % SEARCH_DB_RECORD_SIZE);
}

std::string_view name_of(const std::string& records, std::size_t i)
{
    const char* name = records.data() + i * SEARCH_DB_RECORD_SIZE + SEARCH_DB_RECORD_OFF_name;
    return {name, ::strnlen(name, SEARCH_DB_NAME_MAX)};
}

void check_patch(const std::optional<std::string>& local)
{
    search_db_version_patch("/hdda");
    if (!local) {
        struct stat st {};
        require(::lstat("/hdda/search.ldb", &st) != 0, "the patch made a search.ldb");
        return;
    }
    const std::string after = dvr::world::read_file("/hdda/search.ldb");
    if (local->size() < SEARCH_DB_RECORD_SIZE || (*local)[0] == 'V') {
        require(after == *local, "the patch changed a short or tagged file");
        return;
    }
    require(after.size() == whole(*local).size(), "the patch did not keep the whole records");
    for (std::size_t at = 0; at < after.size(); at += SEARCH_DB_RECORD_SIZE)
        require(std::memcmp(after.data() + at, "V01", 4) == 0, "a patched record without its tag");
    search_db_version_patch("/hdda");
    require(dvr::world::read_file("/hdda/search.ldb") == after, "a second patch changed the file");
}

void check_lists(const std::optional<std::string>& local, const std::string& list)
{
    const int n = static_cast<int>(list.size() / entry_size);
    std::vector<search_db_name_entry> names(static_cast<std::size_t>(n));
    std::vector<std::string_view> listed;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::memcpy(names[i], list.data() + i * entry_size, entry_size);
        listed.emplace_back(names[i], ::strnlen(names[i], entry_size));
    }
    const std::string records = local ? whole(*local) : std::string();
    const std::size_t count = records.size() / SEARCH_DB_RECORD_SIZE;

    dvr::fuzz::lay_out("/hdda/search.ldb", local);
    search_db_delete_records("/hdda", names.data(), n);
    std::string kept;
    for (std::size_t i = 0; i < count; ++i)
        if (std::find(listed.begin(), listed.end(), name_of(records, i)) == listed.end())
            kept += records.substr(i * SEARCH_DB_RECORD_SIZE, SEARCH_DB_RECORD_SIZE);
    if (local)
        require(dvr::world::read_file("/hdda/search.ldb") == kept, "the drop kept other records");

    dvr::fuzz::lay_out("/hdda/search.ldb", local);
    search_db_rebuild_records("/hdda", names.data(), n);
    const std::string rebuilt = dvr::world::read_file("/hdda/search.ldb");
    require(rebuilt.size() == (count + names.size()) * SEARCH_DB_RECORD_SIZE, "the rebuild did not add one per name");
    // The old records in their order, the added ones between them.
    std::size_t next = 0;
    for (std::size_t at = 0; at < rebuilt.size() && next < count; at += SEARCH_DB_RECORD_SIZE)
        if (rebuilt.compare(at, SEARCH_DB_RECORD_SIZE, records, next * SEARCH_DB_RECORD_SIZE, SEARCH_DB_RECORD_SIZE) == 0)
            ++next;
    require(next == count, "the rebuild lost or moved an old record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::recorder_with_hdda(true);
    const auto files = dvr::fuzz::cut(data, size, 2);
    dvr::fuzz::lay_out("/hdda/search.ldb", files[0]);
    check_patch(files[0]);
    check_lists(files[0], files[1].value_or(std::string()).substr(0, 16 * entry_size));
    return 0;
}
