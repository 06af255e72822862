// What the backup index rewrites cost beside a plain copy of the same file, in the same run,
// inside a world of its own: backup_ldb_remove_path (a name no record has, so every record is
// copied) and backup_ldb_mark_all over a search.ldb of 10^4 and 10^5 records on a tmpfs /usba,
// beside a copy of the file in 1 MiB blocks there with the atomic writer's syncs (a process
// such as dd would be measured by its start-up). The time of each grows with the records
// (10^5 over 10^4: about 10 for O(n), 100 for O(n^2)); the goal is at most twice the copy's
// time. Reports only.
//
//     backup_index_bench [ROUNDS]    rounds by turns (default 3)
#include "storage/backup.h"

#include "bench/bench_world.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

constexpr const char* index_file = "/usba/search.ldb";

void lay_out(long records)
{
    std::string file;
    file.reserve(static_cast<std::size_t>(records) * SEARCH_DB_RECORD_SIZE);
    for (long i = 0; i < records; ++i) {
        std::string r(SEARCH_DB_RECORD_SIZE, '\0');
        r.replace(0, 3, "V01");
        const std::string name = "20170607/20170607_" + std::to_string(100000 + i) + "_pFw.ps";
        r.replace(SEARCH_DB_RECORD_OFF_name, name.size(), name);
        file += r;
    }
    dvr::world::write_file(index_file, file);
}

void copy()
{
    if (!dvr::bench::copy_in_blocks({index_file}, "/usba/copy")) {
        std::fprintf(stderr, "backup_index_bench: the copy failed\n");
        std::exit(1);
    }
}

using dvr::bench::seconds_of;

struct Times {
    double remove = 1e9, mark = 1e9, copy = 1e9;
};

// The best time of each, measured by turns.
Times measure(long rounds, bool& right)
{
    Times best;
    for (long r = 0; r < rounds; ++r) {
        best.remove = std::min(best.remove, seconds_of([&] {
            right = right && backup_ldb_remove_path("/usba", "20170607/none.ps") == 1;
        }));
        best.mark = std::min(best.mark, seconds_of([&] { right = right && backup_ldb_mark_all("/usba") == 1; }));
        best.copy = std::min(best.copy, seconds_of(copy));
    }
    return best;
}

int bench(long rounds)
{
    dvr::world::mount_tmpfs("/usba");
    bool right = true;
    Times small, large;
    for (const long records : {10000L, 100000L}) {
        lay_out(records);
        const Times t = measure(rounds, right);
        std::printf("%6ld records: backup_ldb_remove_path %8.4f s  backup_ldb_mark_all %8.4f s  copy, synced %8.4f s  "
                    "time library/copy %.2f %.2f  (goal: at most 2 each)\n",
                    records, t.remove, t.mark, t.copy, t.remove / t.copy, t.mark / t.copy);
        (records == 10000L ? small : large) = t;
    }
    std::printf("growth from 10^4 to 10^5 records: remove %.1f, mark %.1f, copy %.1f  (goal: O(n), about 10)\n",
                large.remove / small.remove, large.mark / small.mark, large.copy / small.copy);
    if (!right) {
        std::fprintf(stderr, "backup_index_bench: a rewrite failed\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return dvr::bench::main_in_world("backup_index_bench", argc, argv, 3, {}, bench);
}
