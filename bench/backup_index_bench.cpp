// What the backup index rewrites cost beside the kernel's copy tool on the same file, in the
// same run, inside a world of its own: backup_ldb_remove_path (a name no record has, so every
// record is copied) and backup_ldb_mark_all over a search.ldb of 10^4 and 10^5 records on a
// tmpfs /usba, beside `dd if=search.ldb of=copy bs=1M conv=fsync` there. The time of each
// grows with the records (10^5 over 10^4: about 10 for O(n), 100 for O(n^2)); the goal is at
// most twice dd's time. Reports only.
//
//     backup_index_bench [ROUNDS]    rounds by turns (default 3)
#include "storage/backup.h"

#include "bench/bench_world.hpp"
#include "platform/process.hpp"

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

void dd()
{
    const char* argv[] = {"dd", "if=/usba/search.ldb", "of=/usba/copy", "bs=1M", "conv=fsync", nullptr};
    const auto exit = dvr::platform::run({.argv = argv, .output = dvr::platform::Stream::capture,
                                          .errors = dvr::platform::Stream::capture});
    if (!exit || !exit->exited(0)) {
        std::fprintf(stderr, "backup_index_bench: dd failed\n");
        std::exit(1);
    }
}

using dvr::bench::seconds_of;

struct Times {
    double remove = 1e9, mark = 1e9, dd = 1e9;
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
        best.dd = std::min(best.dd, seconds_of(dd));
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
        std::printf("%6ld records: backup_ldb_remove_path %8.4f s  backup_ldb_mark_all %8.4f s  dd conv=fsync %8.4f s  "
                    "time library/dd %.2f %.2f\n",
                    records, t.remove, t.mark, t.dd, t.remove / t.dd, t.mark / t.dd);
        (records == 10000L ? small : large) = t;
    }
    std::printf("growth from 10^4 to 10^5 records: remove %.1f, mark %.1f, dd %.1f (O(n): about 10)\n",
                large.remove / small.remove, large.mark / small.mark, large.dd / small.dd);
    std::printf("goal: each rewrite within 2x of dd\n");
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
