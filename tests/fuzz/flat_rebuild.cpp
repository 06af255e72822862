// The flat layout's whole-database readers: the merge, the consistency, order and first/last
// checks, the split and the start-up check that chooses between them, and the readers of one
// record (a position, the last, the earliest start and the latest end of several databases),
// over one input cut into three files (support.hpp):
//   1. /hdda/search.ldb, a local database (missing: none)
//   2. /hddb/search.ldb, another one (missing: none)
//   3. /hdda/search.ndb, the master (missing: none)
// Beyond not crashing: the readers of one record hand out the file's record (or nothing when
// it holds no whole one) and leave the caller's bytes past the name alone; the consistency
// answer is -1 exactly when a file is missing; a merge that succeeds writes no more records
// than the two local databases hold whole, each named behind its disk (a terminated name),
// and fails only for a missing source; a local database the split rewrote holds whole
// records of bare, terminated names only; the order check of the master agrees with its
// records; the start-up check answers 1 only for a consistent master, and every database it
// rewrote holds whole records.
#include "tests/fuzz/recorder.hpp"
#include "tests/fuzz/support.hpp"

#include "storage/index/flat_db.h"
#include "storage/index/search_db.h"
#include "storage/index/flat_rebuild.h"
#include "system/record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

using dvr::fuzz::require;

namespace {

constexpr std::size_t R = SEARCH_DB_RECORD_SIZE;

std::string read_all(const char* path)
{
    return dvr::fuzz::file_at(path).value_or("");
}

const unsigned char* at(const std::string& bytes, std::size_t k)
{
    return reinterpret_cast<const unsigned char*>(bytes.data()) + k * R;
}

std::int32_t start_at(const std::string& bytes, std::size_t k)
{
    return static_cast<std::int32_t>(rec_get_u32(at(bytes, k) + SEARCH_DB_RECORD_OFF_start));
}

std::int32_t end_at(const std::string& bytes, std::size_t k)
{
    return static_cast<std::int32_t>(rec_get_u32(at(bytes, k) + SEARCH_DB_RECORD_OFF_end));
}

// The readers of single records over the files as laid out.
void read_records(const std::vector<std::optional<std::string>>& files, const char* const* locals)
{
    const std::string paths[] = {locals[0], locals[1], "/hdda/search.ndb"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t count = files[i] ? files[i]->size() / R : 0;
        for (const int position : {0, -1, static_cast<int>(count)}) {
            search_db_record out;
            std::memset(out.bytes, 0xA5, sizeof out.bytes);
            const int read = file_db_read_record(paths[i].c_str(), position, &out);
            const std::size_t k = position < 0 ? count - 1 : static_cast<std::size_t>(position);
            require(read == (count > 0 && k < count ? 1 : 0), "a record read that is not there, or not read");
            if (read == 1)
                require(std::memcmp(out.bytes, dvr::fuzz::handed_out(at(*files[i], k)).data(), R) == 0,
                        "a record read is not the file's");
            else
                require(out.bytes[0] == 0xA5 && out.bytes[R - 1] == 0xA5, "a record not read was written");
        }
    }

    const std::size_t master_count = files[2] ? files[2]->size() / R : 0;
    search_db_record last;
    const int last_read = file_db_master_last_record(&last);
    require(last_read == (master_count > 0 ? 1 : -1), "the master's last record read wrongly");
    if (last_read == 1)
        require(std::memcmp(last.bytes, dvr::fuzz::handed_out(at(*files[2], master_count - 1)).data(), R) == 0,
                "the master's last record is not its last");
    // The name's 42 bytes and one more, which no reader may write.
    char name[SEARCH_DB_NAME_MAX + 1];
    std::memset(name, 0x5A, sizeof name);
    const int position = file_db_master_last_name(name);
    require(position == (master_count > 0 ? static_cast<int>(master_count) - 1 : -1), "the last name's position");
    require(static_cast<unsigned char>(name[SEARCH_DB_NAME_MAX]) == 0x5A, "the last name written past its 42 bytes");

    time_t latest = -5;
    time_t earliest = -5;
    const int latest_at = file_db_latest_end(&latest, locals, 2);
    const int earliest_at = file_db_earliest_start(&earliest, locals, 2);
    // The first database on a tie.
    int want_latest = -1;
    int want_earliest = -1;
    std::int32_t best_end = 0;
    std::int32_t best_start = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const std::size_t count = files[i] ? files[i]->size() / R : 0;
        if (count == 0)
            continue;
        if (want_latest < 0 || end_at(*files[i], count - 1) > best_end) {
            want_latest = static_cast<int>(i) + 1;
            best_end = end_at(*files[i], count - 1);
        }
        if (want_earliest < 0 || start_at(*files[i], 0) < best_start) {
            want_earliest = static_cast<int>(i) + 1;
            best_start = start_at(*files[i], 0);
        }
    }
    require(latest_at == want_latest && earliest_at == want_earliest, "the latest end or the earliest start elsewhere");
    if (latest_at > 0) {
        const std::string& file = *files[static_cast<std::size_t>(latest_at) - 1];
        require(latest == end_at(file, file.size() / R - 1), "the latest end is not the last record's");
        require(earliest == start_at(*files[static_cast<std::size_t>(earliest_at) - 1], 0), "the earliest start is not the first record's");
    } else {
        require(latest == 0 && earliest == 0, "an end or a start without a record");
    }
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
    read_records(files, locals);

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
            require(dvr::fuzz::terminated(at(merged, k) + SEARCH_DB_RECORD_OFF_name, SEARCH_DB_RECORD_LEN_name),
                    "a merged name that fills its field");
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
            require(split.size() % R == 0, "a split that leaves a part-record");
            for (std::size_t k = 0; k < split.size() / R; ++k) {
                require(name_at(split, k).find('/') == std::string::npos, "a split record keeps a directory");
                require(dvr::fuzz::terminated(at(split, k) + SEARCH_DB_RECORD_OFF_name, SEARCH_DB_RECORD_LEN_name),
                        "a split name that fills its field");
            }
        }
    }

    // The start-up check over the files as laid out: the master is the first disk's.
    dvr::fuzz::lay_out("/hdda/search.ldb", files[0]);
    dvr::fuzz::lay_out("/hddb/search.ldb", files[1]);
    dvr::fuzz::lay_out("/hdda/search.ndb", files[2]);
    std::vector<const char*> present;
    for (std::size_t i = 0; i < 2; ++i)
        if (files[i])
            present.push_back(locals[i]);
    const int was_consistent =
        present.empty() ? 0 : file_db_check_consistency(present.data(), "/hdda/search.ndb", static_cast<int>(present.size()));
    const int started = file_db_startup_check();
    require(started == 0 || started == 1, "a start-up check answered neither 0 nor 1");
    require(started == 0 || was_consistent == 1, "a start-up check that keeps an inconsistent master");
    const std::string after[] = {"/hdda/search.ldb", "/hddb/search.ldb", "/hdda/search.ndb"};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::optional<std::string> now = dvr::fuzz::file_at(after[i]);
        require(now == files[i] || dvr::fuzz::whole_records(now, R), "a start-up check that leaves a part-record");
    }
    return 0;
}
