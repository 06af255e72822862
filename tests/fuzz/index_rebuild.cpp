// The rebuilds of the index files over one input cut into three files (support.hpp):
//   1. /hdda/search.ldb, the first disk's local index (missing: none)
//   2. /hddb/search.ldb, the second disk's (missing: none)
//   3. /tmp/flat/20170607_010000_nDn.ps, a recording with an empty .idx (missing: none)
// master_db_rebuild merges the two local indexes into the master; rebuild_local_db builds
// the local index of a directory (not a disk) from the recording, and then
// file_db_rebuild_local the flat layout's index of the same directory. Beyond not crashing:
// the master holds, for each disk and in that disk's order, exactly the whole records that
// may enter (newer build: the valid ones) whose name fits behind the disk's directory; each
// index of the directory holds one record of the recording when it is still there (the flat
// one none when it leaves it out), none when it was deleted; links beside it into the decoy
// tree (support.hpp), a recording and its .idx, leave the tree as it was.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/index/flat_rebuild.h"
#include "storage/index/index_rebuild.h"
#include "storage/index/search_db.h"
#include "system/record.h"
#include "tests/world/world.hpp"

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

using dvr::fuzz::require;

namespace {

std::string name_of(const unsigned char* record)
{
    const auto* field = reinterpret_cast<const char*>(record + SEARCH_DB_RECORD_OFF_name);
    return std::string(field, ::strnlen(field, SEARCH_DB_RECORD_LEN_name));
}

// The master's names that a disk's local index gives, in its order.
std::vector<std::string> entering(const std::optional<std::string>& local, const std::string& dir)
{
    std::vector<std::string> names;
    if (!local)
        return names;
    for (std::size_t at = 0; at + SEARCH_DB_RECORD_SIZE <= local->size(); at += SEARCH_DB_RECORD_SIZE) {
        search_db_record r;
        std::memcpy(r.bytes, local->data() + at, sizeof r.bytes);
#if DVR_BOARD_NEWER
        if (search_db_record_is_valid(&r) != 0)
            continue;
#endif
        const std::string name = dir + "/" + name_of(r.bytes);
        if (name.size() <= SEARCH_DB_NAME_MAX)
            names.push_back(name);
    }
    return names;
}

void check_master(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    master_db_rebuild();
    const std::string master = dvr::world::read_file("/hdda/search.ndb");
    require(master.size() % SEARCH_DB_RECORD_SIZE == 0, "a part-record in the master");
    std::vector<std::string> from_a, from_b;
    for (std::size_t at = 0; at < master.size(); at += SEARCH_DB_RECORD_SIZE) {
        const std::string name = name_of(reinterpret_cast<const unsigned char*>(master.data() + at));
        if (name.rfind("/hdda/", 0) == 0)
            from_a.push_back(name);
        else if (name.rfind("/hddb/", 0) == 0)
            from_b.push_back(name);
        else
            require(false, "a master name outside the disks");
    }
    require(from_a == entering(a, "/hdda"), "the first disk's records are not those that may enter, in order");
    require(from_b == entering(b, "/hddb"), "the second disk's records are not those that may enter, in order");
}

// The flat layout's rebuild of the same directory, as the first rebuild left it.
void check_flat()
{
    const std::string ps = "/tmp/flat/20170607_010000_nDn.ps";
    dvr::fuzz::plant_decoy("/tmp/flat/20170607_020000_nDn.ps", dvr::fuzz::decoy_recording);
    dvr::fuzz::plant_decoy("/tmp/flat/20170607_020000_nDn.idx", dvr::fuzz::decoy_index);
    require(file_db_rebuild_local("/tmp/flat", "flat.ldb") == 1, "the flat rebuild failed");
    dvr::fuzz::require_decoy_intact();
    const std::string index = dvr::world::read_file("/tmp/flat/flat.ldb");
    struct stat st {};
    const bool there = ::lstat(ps.c_str(), &st) == 0;
    require(index.size() == (there ? SEARCH_DB_RECORD_SIZE : 0) || (there && index.empty()),
            "a flat index of another recording than the one there");
    if (!index.empty()) {
        const auto* r = reinterpret_cast<const unsigned char*>(index.data());
        require(name_of(r) == "20170607_010000_nDn.ps", "the flat record names another file");
        require(rec_get_u32(r + SEARCH_DB_RECORD_OFF_file_size) == static_cast<std::uint32_t>(st.st_size),
                "the flat record's size is not the file's");
    }
    ::unlink("/tmp/flat/flat.ldb");
}

void check_local(const std::optional<std::string>& recording)
{
    const std::string ps = "/tmp/flat/20170607_010000_nDn.ps";
    dvr::fuzz::lay_out(ps, recording);
    dvr::fuzz::lay_out("/tmp/flat/20170607_010000_nDn.idx", std::string());
    dvr::fuzz::plant_decoy("/tmp/flat/20170607_020000_nDn.ps", dvr::fuzz::decoy_recording);
    dvr::fuzz::plant_decoy("/tmp/flat/20170607_020000_nDn.idx", dvr::fuzz::decoy_index);
    require(rebuild_local_db("/tmp/flat") == 1, "the local rebuild failed");
    dvr::fuzz::require_decoy_intact();
    const std::string index = dvr::world::read_file("/tmp/flat/search.ldb");
    struct stat st {};
    if (::lstat(ps.c_str(), &st) != 0) {
        require(index.empty(), "a record of a deleted recording");
        return;
    }
    require(index.size() == SEARCH_DB_RECORD_SIZE, "not one record of the recording");
    const auto* r = reinterpret_cast<const unsigned char*>(index.data());
    require(name_of(r) == "20170607_010000_nDn.ps", "the record names another file");
    require(static_cast<std::int32_t>(rec_get_u32(r + SEARCH_DB_RECORD_OFF_end)) >
                static_cast<std::int32_t>(rec_get_u32(r + SEARCH_DB_RECORD_OFF_start)),
            "a record that ends before it starts");
    require(rec_get_u32(r + SEARCH_DB_RECORD_OFF_file_size) == static_cast<std::uint32_t>(st.st_size),
            "the record's size is not the file's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::recorder_with_hdda(true);
    static const bool disks = [] {
        dvr::world::mount_tmpfs("/hddb");
        // Not a recording disk: its index must not enter the master.
        dvr::world::make_dirs("/tmp/flat");
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        return true;
    }();
    (void)disks;
    const auto files = dvr::fuzz::cut(data, size, 3);
    dvr::fuzz::lay_out("/hdda/search.ldb", files[0]);
    dvr::fuzz::lay_out("/hddb/search.ldb", files[1]);
    check_master(files[0], files[1]);
    check_local(files[2]);
    check_flat();
    return 0;
}
