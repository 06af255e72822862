// The flat layout's whole-database readers: the merge, the consistency, order and first/last
// checks and the split, over one input cut into three files (support.hpp):
//   1. /hdda/search.ldb, a local database (missing: none)
//   2. /hddb/search.ldb, another one (missing: none)
//   3. /hdda/search.ndb, the master (missing: none)
// Beyond not crashing: the consistency answer is -1 exactly when a file is missing; a merge
// that succeeds writes no more records than the two local databases hold whole, each named
// behind its disk, and fails only for a missing source; a local database the split rewrote
// holds bare names only; the order check of the master agrees with its records.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/index/flat_rebuild.h"
#include "system/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

using dvr::fuzz::require;

namespace {

constexpr std::size_t R = SEARCH_DB_RECORD_SIZE;

std::string read_all(const char* path)
{
    std::string out;
    const int fd = ::open(path, O_RDONLY);
    if (fd < 0)
        return out;
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

std::string name_at(const std::string& bytes, std::size_t k)
{
    return std::string(bytes.c_str() + k * R + SEARCH_DB_RECORD_OFF_name,
                       ::strnlen(bytes.c_str() + k * R + SEARCH_DB_RECORD_OFF_name, 43));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool ready = [] {
        dvr::fuzz::recorder_with_hdda(true);
        dvr::world::mount_tmpfs("/hddb");
        return true;
    }();
    (void)ready;
    const auto files = dvr::fuzz::cut(data, size, 3);
    dvr::fuzz::lay_out("/hdda/search.ldb", files[0]);
    dvr::fuzz::lay_out("/hddb/search.ldb", files[1]);
    dvr::fuzz::lay_out("/hdda/search.ndb", files[2]);
    ::unlink("/hdda/merged.ndb");
    const char* locals[] = {"/hdda/search.ldb", "/hddb/search.ldb"};

    const bool all_there = files[0] && files[1] && files[2];
    const int consistent = file_db_check_consistency(locals, "/hdda/search.ndb", 2);
    require((consistent == -1) == !all_there, "consistency -1 without a missing file, or not with one");
    if (files[2]) {
        const int fd = ::open("/hdda/search.ndb", O_RDONLY);
        const std::string master = *files[2];
        bool ordered = true;
        for (std::size_t k = 1; k < master.size() / R && ordered; ++k)
            ordered = static_cast<std::int32_t>(rec_get_u32(reinterpret_cast<const unsigned char*>(master.data()) + k * R + 74)) >=
                      static_cast<std::int32_t>(rec_get_u32(reinterpret_cast<const unsigned char*>(master.data()) + (k - 1) * R + 74));
        require(file_db_check_order(fd) == (ordered ? 1 : 0), "the order check disagrees with the records");
        ::close(fd);
    }
    first_last_file_check();

    if (file_db_merge_db("/hdda/merged.ndb", locals, 2) == 1) {
        const std::string merged = read_all("/hdda/merged.ndb");
        const std::size_t whole = files[0].value_or("").size() / R + files[1].value_or("").size() / R;
        require(merged.size() % R == 0 && merged.size() / R <= whole, "a merge of more records than its sources");
        for (std::size_t k = 0; k < merged.size() / R; ++k) {
            const std::string n = name_at(merged, k);
            require(n.rfind("/hdda/", 0) == 0 || n.rfind("/hddb/", 0) == 0, "a merged name without its disk");
        }
    } else {
        require(!files[0] || !files[1], "a merge of two readable databases fails");
    }

    if (files[2]) {
        const char* dirs[] = {"/hdda", "/hddb"};
        file_db_master_to_partial_db("/hdda/search.ndb", dirs, 2);
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string split = read_all(locals[i]);
            if (files[i] && split == *files[i])
                continue;
            for (std::size_t k = 0; k < split.size() / R; ++k)
                require(name_at(split, k).find('/') == std::string::npos, "a split record keeps a directory");
        }
    }
    return 0;
}
