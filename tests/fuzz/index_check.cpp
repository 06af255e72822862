// The boot check of a disk's index, and the move of the recordings of its root into their
// date directories, over one input cut into three files (support.hpp):
//   1. /hdda/search.ldb, the disk's local index (missing: none)
//   2. the names of the files of the date directory /hdda/20170607, one a line: each is made
//      as an empty file (a name with "/" or of more than 200 bytes is left out)
//   3. the names of files in the root /hdda, made the same way
// h_new_local_db_rebuild of /hdda (older build: disk 0) with max_add 5000, then
// search_db_move_root_files of disk 0. Beyond not crashing: the result is 0 or 1; no work
// file (search.tdb, search.sdb) stays; every entry of ps_list.tmp is a recording of the
// directory; with 0, search.ldb holds a whole record for each entry and backup.ldb is the
// same file; with 1 and no entry, search.ldb is as it was; a search.ldb that changed holds
// whole records; the move leaves every file where it was or beneath the real date directory
// its name begins with. Links into the decoy tree (support.hpp) lie beside the names, in the
// date directory and the root, as a recording, an .idx and a date directory; the tree stays
// as it was.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/index/index_check.h"
#include "storage/index/index_maintenance.h"
#include "storage/index/search_db.h"
#include "tests/world/world.hpp"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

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

// Makes each name of a list, one a line, as an empty file in dir (a name with "/" or of more
// than 200 bytes left out).
void make_named_files(const std::string& dir, const std::string& names)
{
    std::size_t at = 0;
    while (at < names.size()) {
        std::size_t end = names.find('\n', at);
        if (end == std::string::npos)
            end = names.size();
        const std::string name = dvr::fuzz::as_c_text(names.substr(at, end - at));
        at = end + 1;
        if (name.empty() || name.size() > 200 || name.find('/') != std::string::npos || name == "." || name == "..")
            continue;
        ::close(::open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
    }
}

std::vector<std::string> regular_files;

int collect_regular(const char* path, const struct stat* st, int type, FTW*)
{
    if (type == FTW_F && S_ISREG(st->st_mode))
        regular_files.emplace_back(path);
    return 0;
}

// The regular files below /hdda, no link followed.
std::set<std::string> regular_files_of_disk()
{
    regular_files.clear();
    ::nftw("/hdda", collect_regular, 16, FTW_PHYS);
    return {regular_files.begin(), regular_files.end()};
}

bool is_directory(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The move of the root's recordings into their date directories: each file is where it was
// or at /hdda/DATE/NAME, DATE being its first 8 characters and a directory of the disk.
void check_move()
{
    const std::set<std::string> before = regular_files_of_disk();
    require(search_db_move_root_files(0) == 0, "the move answered other than 0");
    const std::set<std::string> after = regular_files_of_disk();
    for (const std::string& path : before) {
        if (after.count(path))
            continue;
        const std::string name = path.substr(std::string("/hdda/").size());
        require(name.find('/') == std::string::npos && name.size() > 8, "a file moved that was not in the root");
        const std::string date = "/hdda/" + name.substr(0, 8);
        require(is_directory(date) && after.count(date + "/" + name), "a root file lost, or moved off its date directory");
    }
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
    const auto files = dvr::fuzz::cut(data, size, 3);
    dvr::fuzz::lay_out("/hdda/search.ldb", files[0]);
    dvr::world::make_dirs("/hdda/20170607");
    make_named_files("/hdda/20170607", files[1].value_or(""));
    dvr::fuzz::plant_decoys_on("/hdda");
    make_named_files("/hdda", files[2].value_or(""));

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
    check_move();
    dvr::fuzz::require_decoy_intact();
    return 0;
}
