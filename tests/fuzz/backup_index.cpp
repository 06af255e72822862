// The backup disks' index operations over /usba/search.ldb: the whole input is the file.
// backup_ldb_first_record, backup_ldb_update_last, backup_ldb_append (with the first record's
// name), backup_ldb_remove_path (the same name) and backup_ldb_mark_all run on it in turn.
// Beyond not crashing: first_record answers 1 exactly when a whole record is there;
// update_last refuses a torn file and leaves it as it was; an append leaves whole records,
// one more than there were; the rewrites leave whole records, none of the removed name, every
// one marked, and no search.tdb.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/backup.h"
#include "tests/world/world.hpp"

#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

using dvr::fuzz::require;

namespace {

constexpr std::size_t record_size = SEARCH_DB_RECORD_SIZE;

std::string index_file()
{
    return dvr::world::read_file("/usba/search.ldb");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::recorder_with_usba();
    const std::string input(reinterpret_cast<const char*>(data), size);
    dvr::world::write_file("/usba/search.ldb", input);

    auto first = std::make_unique<search_db_record>();
    const int got = backup_ldb_first_record("/usba", first.get());
    require(got == (size >= record_size ? 1 : 0), "a first record answered otherwise than the file holds");
    if (!got)
        std::memset(first->bytes, 0, sizeof first->bytes);
    const std::string name = dvr::fuzz::as_c_text(
        std::string(reinterpret_cast<const char*>(first->bytes + SEARCH_DB_RECORD_OFF_name), SEARCH_DB_RECORD_LEN_name - 1));

    const int updated = backup_ldb_update_last("/usba", first.get());
    if (size % record_size != 0) {
        require(updated == 0 && index_file() == input, "a torn file updated");
    } else {
        require(updated == 1 && index_file().size() == (size ? size : record_size), "an update that changed the size");
    }
    const std::size_t before = index_file().size() / record_size;
    const int appended = backup_ldb_append("/usba", name.c_str(), first.get());
    require(appended == 1, "an append of a name of 42 characters at most fails");
    require(index_file().size() == (before + static_cast<std::size_t>(appended)) * record_size,
            "an append that leaves no whole records");

    require(backup_ldb_remove_path("/usba", name.c_str()) == 1, "a remove that fails");
    require(backup_ldb_mark_all("/usba") == 1, "a mark that fails");
    const std::string after = index_file();
    require(after.size() % record_size == 0, "a rewrite that leaves no whole records");
    for (std::size_t at = 0; at < after.size(); at += record_size) {
        require(after[at + SEARCH_DB_RECORD_OFF_mark_flag] == 1, "a record left unmarked");
        require(dvr::fuzz::as_c_text(after.substr(at + SEARCH_DB_RECORD_OFF_name, SEARCH_DB_RECORD_LEN_name - 1)) != name,
                "a removed name still there");
    }
    require(::access("/usba/search.tdb", F_OK) != 0, "search.tdb left behind");
    return 0;
}
