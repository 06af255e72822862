// The boot check of a disk's index over one input cut into two files (support.hpp):
//   1. /hdda/search.ldb, the disk's local index (missing: none)
//   2. the names of the files of the date directory /hdda/20170607, one a line: each is made
//      as an empty file (a name with "/" or of more than 200 bytes is left out)
// h_new_local_db_rebuild of /hdda (older build: disk 0) with max_add 5000 runs on it. Beyond
// not crashing: the result is 0 or 1; no work file (search.tdb, search.sdb) stays; every
// entry of ps_list.tmp is a recording of the directory; with 0, search.ldb holds a whole
// record for each entry and backup.ldb is the same file; with 1 and no entry, search.ldb is
// as it was; a search.ldb that changed holds whole records. Links into the decoy tree
// (support.hpp) lie beside the names, as a recording, an .idx and a date directory; the tree
// stays as it was.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/index/index_check.h"
#include "storage/index/search_db.h"
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

using dvr::fuzz::require;

namespace {

int remove_entry(const char* path, const struct stat*, int, FTW*)
{
    if (std::string(path) != "/hdda")
        ::remove(path);
    return 0;
}

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dvr::fuzz::recorder_with_hdda(true);
    static const bool zone = [] {
        ::setenv("TZ", "UTC0", 1);
        return true;
    }();
    (void)zone;
    ::nftw("/hdda", remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    const auto files = dvr::fuzz::cut(data, size, 2);
    dvr::fuzz::lay_out("/hdda/search.ldb", files[0]);
    dvr::world::make_dirs("/hdda/20170607");
    if (files[1]) {
        std::size_t at = 0;
        const std::string& names = *files[1];
        while (at < names.size()) {
            std::size_t end = names.find('\n', at);
            if (end == std::string::npos)
                end = names.size();
            const std::string name = dvr::fuzz::as_c_text(names.substr(at, end - at));
            at = end + 1;
            if (name.empty() || name.size() > 200 || name.find('/') != std::string::npos || name == "." || name == "..")
                continue;
            ::close(::open(("/hdda/20170607/" + name).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
        }
    }
    dvr::fuzz::plant_decoys_on("/hdda");

#if DVR_BOARD_NEWER
    const int result = h_new_local_db_rebuild("/hdda", 5000);
#else
    const int result = h_new_local_db_rebuild(0, 5000);
#endif
    require(result == 0 || result == 1, "a result other than 0 or 1");
    require(!exists("/hdda/search.tdb") && !exists("/hdda/search.sdb"), "a work file left behind");
    const std::string list = exists("/hdda/ps_list.tmp") ? dvr::world::read_file("/hdda/ps_list.tmp") : "";
    require(list.size() % 42 == 0, "a list of recordings of torn entries");
    for (std::size_t at = 0; at < list.size(); at += 42) {
        const std::string entry = dvr::fuzz::as_c_text(list.substr(at, 42));
        require(entry.rfind("20170607/", 0) == 0 && exists("/hdda/" + entry), "a listed recording that is not there");
    }
    if (result == 0) {
        const std::string index = exists("/hdda/search.ldb") ? dvr::world::read_file("/hdda/search.ldb") : "";
        require(index.size() / SEARCH_DB_RECORD_SIZE == list.size() / 42, "a check that passes with another count");
        if (!list.empty())
            require(dvr::world::read_file("/hdda/backup.ldb") == index, "a passing check without its backup");
    } else if (list.empty() && files[0]) {
        require(dvr::world::read_file("/hdda/search.ldb") == *files[0], "a failing check that changed the index");
    }
    const std::optional<std::string> now = dvr::fuzz::file_at("/hdda/search.ldb");
    require(now == files[0] || dvr::fuzz::whole_records(now, SEARCH_DB_RECORD_SIZE), "a rewritten index with a part-record");
    dvr::fuzz::require_decoy_intact();
    return 0;
}
