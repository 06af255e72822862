// What the purge of the oldest backups costs as the backup indexes grow, beside a plain copy of
// the same files, in the same run, inside a world of its own: backup_purge_oldest over an
// auto-backup index and a local index of 10^4 and then 10^5 records on a tmpfs /usba, deleting
// its limit of 1,000 recordings (a need no deletion reaches), beside a copy of both index files
// in 1 MiB blocks with the atomic writer's syncs. Its time grows with the records (10^5 over
// 10^4: about 10 for O(n), 13 for O(n log n), far more when each record is matched against
// each deleted name). Then the cost per deleted recording when the recordings lie in date
// directories of 10, 100, 1,000 and 4,000 (4,000 recordings with their .idx in all, the
// first 1,000 deleted): a deletion must not cost more in a large directory (goal: the 4,000
// row at most 1.5 times the 10 row). Reports only.
//
//     backup_purge_bench [ROUNDS]    rounds by turns (default 3)
#include "storage/backup.h"
#include "system/shared_segment.h"

#include "bench/bench_world.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

constexpr long deleted = 1000;

std::string record(const std::string& name)
{
    std::string r(SEARCH_DB_RECORD_SIZE, '\0');
    r.replace(0, 3, "V01");
    r.replace(SEARCH_DB_RECORD_OFF_name, name.size(), name);
    return r;
}

// Both indexes of `records` recordings, the first 1,000 of them on the disk (empty files).
void lay_out(long records)
{
    std::string master, local;
    master.reserve(static_cast<std::size_t>(records) * SEARCH_DB_RECORD_SIZE);
    local.reserve(master.capacity());
    dvr::world::make_dirs("/usba/20170607");
    for (long i = 0; i < records; ++i) {
        const std::string name = "20170607/20170607_" + std::to_string(100000 + i) + "_pFw.ps";
        master += record("/usba/" + name);
        local += record(name);
        if (i < deleted)
            dvr::world::write_file("/usba/" + name, "");
    }
    dvr::world::write_file("/usba/A_search.ndb", master);
    dvr::world::write_file("/usba/search.ldb", local);
}

void copy(const char* from)
{
    if (!dvr::bench::copy_in_blocks({from}, "/usba/copy")) {
        std::fprintf(stderr, "backup_purge_bench: the copy failed\n");
        std::exit(1);
    }
}

using dvr::bench::seconds_of;

// The purge's lines go nowhere while it is timed; whether it deleted its 1,000.
bool quiet_purge(double& best)
{
    bool right = true;
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
    best = std::min(best, seconds_of([&] { right = backup_purge_oldest(UINT64_MAX) == 0; }));
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    return right;
}

constexpr long in_directories = 4000;

// 4,000 recordings with their .idx in date directories of `per_directory`, both indexes
// naming them all (the recordings of the first round's purge made again).
void lay_out_directories(long per_directory)
{
    std::string master, local;
    for (long i = 0; i < in_directories; ++i) {
        const std::time_t day = 1483228800 + (i / per_directory) * 86400;   // from 2017-01-01
        std::tm tm {};
        ::gmtime_r(&day, &tm);
        char date[16];
        std::strftime(date, sizeof date, "%Y%m%d", &tm);
        const std::string name = std::string(date) + "/" + date + "_" + std::to_string(100000 + i) + "_pFw";
        if (i % per_directory == 0)
            dvr::world::make_dirs(std::string("/usba/") + date);
        dvr::world::write_file("/usba/" + name + ".ps", "");
        dvr::world::write_file("/usba/" + name + ".idx", "");
        master += record("/usba/" + name + ".ps");
        local += record(name + ".ps");
    }
    dvr::world::write_file("/usba/A_search.ndb", master);
    dvr::world::write_file("/usba/search.ldb", local);
}

bool directories_bench(long rounds)
{
    bool right = true;
    double first = 0, last = 0;
    for (const long per_directory : {10L, 100L, 1000L, 4000L}) {
        // A disk of its own for each size: no directory of another size stays beside.
        dvr::world::mount_tmpfs("/usba");
        double purge = 1e9;
        for (long r = 0; r < rounds; ++r) {
            lay_out_directories(per_directory);
            right = quiet_purge(purge) && right;
        }
        const double per_deleted = purge / deleted * 1e6;
        std::printf("%4ld recordings a date directory: backup_purge_oldest %7.1f us per deleted recording\n",
                    per_directory, per_deleted);
        (per_directory == 10L ? first : last) = per_deleted;
    }
    std::printf("4000 a directory over 10 a directory: %.2f  (goal: at most 1.5)\n", last / first);
    return right;
}

int bench(long rounds)
{
    dvr::world::mount_tmpfs("/usba");
    static system_global config {};
    constexpr std::size_t slot0 = SYSTEM_GLOBAL_OFF_backup_hdd_slot;
    config.bytes[slot0 + SYSTEM_GLOBAL_OFF_backup_slot_enable] = 1;
    config.bytes[slot0 + SYSTEM_GLOBAL_OFF_backup_slot_status] = BACKUP_STATUS_ACTIVE;
    system_global_pointer = &config;
    bool right = true;
    double small = 0, large = 0;
    for (const long records : {10000L, 100000L}) {
        double purge = 1e9, plain = 1e9;
        for (long r = 0; r < rounds; ++r) {
            lay_out(records);
            right = quiet_purge(purge) && right;
            plain = std::min(plain, seconds_of([] {
                copy("/usba/A_search.ndb");
                copy("/usba/search.ldb");
            }));
        }
        std::printf("%6ld records: backup_purge_oldest %8.4f s  copy of both indexes, synced %8.4f s  "
                    "time library/copy %.2f  (no goal of its own: the growth below)\n",
                    records, purge, plain, purge / plain);
        (records == 10000L ? small : large) = purge;
    }
    std::printf("growth from 10^4 to 10^5 records: purge %.1f  (goal: O(n log n) at most, about 13)\n", large / small);
    right = directories_bench(rounds) && right;
    if (!right) {
        std::fprintf(stderr, "backup_purge_bench: a purge did not delete its 1,000 recordings\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return dvr::bench::main_in_world("backup_purge_bench", argc, argv, 3, {}, bench);
}
