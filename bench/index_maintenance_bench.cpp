// How the index maintenance tasks grow with the index, inside a world of its own (tmpfs disk
// /hdda), beside a plain copy of the same search.ldb in the same run:
//   - search_db_delete_records dropping every other record by a list of half the names;
//   - search_db_delete_file_after_time dropping the later half of the recordings (files and
//     records) and rebuilding the master;
// over 10^4 and 10^5 records and files, with how each time grows from one to the other
// (about 10 for O(n), 13 for O(n log n), 100 for O(n^2)). Reports only.
//
//     index_maintenance_bench [ROUNDS]    best of ROUNDS runs (default 3)
#include "storage/index/index_maintenance.h"

#include "bench/bench_world.hpp"
#include "tests/storage/index_records.hpp"
#include "tests/support/recorder_records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using dvr::bench::Quiet;
using dvr::bench::seconds_of;

// 2017-01-01 00:00:00 UTC; a recording every 10 minutes from then.
constexpr std::int32_t first_day = 1483228800;

std::string name_of(long i)
{
    const std::int32_t start = first_day + static_cast<std::int32_t>(i) * 600;
    const time_t t = start;
    std::tm tm {};
    ::gmtime_r(&t, &tm);
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02d/%04d%02d%02d_%02d%02d%02d_nDn.ps", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return name;
}

std::int32_t start_of(long i)
{
    return first_day + static_cast<std::int32_t>(i) * 600;
}

// search.ldb of n records; with `files`, the recordings too and the master.
void lay_out(long n, bool files)
{
    std::string local, master;
    local.reserve(static_cast<std::size_t>(n) * SEARCH_DB_RECORD_SIZE);
    for (long i = 0; i < n; ++i) {
        const std::string name = name_of(i);
        local += dvr::test::bytes_of({dvr::test::index_record(name, start_of(i), start_of(i) + 590)});
        if (files) {
            master += dvr::test::bytes_of({dvr::test::index_record("/hdda/" + name, start_of(i), start_of(i) + 590)});
            const std::string path = "/hdda/" + name;
            ::mkdir(path.substr(0, 14).c_str(), 0755);
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                ::close(fd);
        }
    }
    dvr::world::write_file("/hdda/search.ldb", local);
    if (files)
        dvr::world::write_file("/hdda/search.ndb", master);
}

void plain_copy()
{
    dvr::world::write_file("/hdda/copy.ldb", dvr::world::read_file("/hdda/search.ldb"));
    ::unlink("/hdda/copy.ldb");
}

int bench(long rounds)
{
    dvr::test::Recorder recorder;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    dvr::world::mount_tmpfs("/hdda");
    const long sizes[2] = {10000, 100000};
    double drop[2] = {1e9, 1e9}, after[2] = {1e9, 1e9}, copy[2] = {1e9, 1e9};
    bool right = true;
    for (int s = 0; s < 2; ++s) {
        const long n = sizes[s];
        // Every other name, listed from the last one down: the list is not in file order.
        std::vector<search_db_name_entry> names(static_cast<std::size_t>(n / 2));
        for (long k = 0; k < n / 2; ++k)
            std::snprintf(names[static_cast<std::size_t>(k)], sizeof(search_db_name_entry), "%s",
                          name_of(n - 1 - 2 * k).c_str());
        for (long r = 0; r < rounds; ++r) {
            lay_out(n, false);
            copy[s] = std::min(copy[s], seconds_of(plain_copy));
            drop[s] = std::min(drop[s], seconds_of([&] {
                Quiet quiet;
                search_db_delete_records("/hdda", names.data(), static_cast<int>(names.size()));
            }));
            right = right && dvr::world::read_file("/hdda/search.ldb").size() ==
                                 static_cast<std::size_t>(n / 2) * SEARCH_DB_RECORD_SIZE;
            lay_out(n, true);
            after[s] = std::min(after[s], seconds_of([&] {
                Quiet quiet;
                search_db_delete_file_after_time(start_of(n / 2), nullptr);
            }));
            right = right && dvr::world::read_file("/hdda/search.ldb").size() ==
                                 static_cast<std::size_t>(n / 2) * SEARCH_DB_RECORD_SIZE;
        }
        std::printf("%6ld records: delete_records %8.1f ms   delete_file_after_time %8.1f ms   plain copy %8.1f ms"
                    "   time/copy %.1f, %.1f  (no goal of their own: the growth below)\n",
                    n, drop[s] * 1e3, after[s] * 1e3, copy[s] * 1e3, drop[s] / copy[s], after[s] / copy[s]);
    }
    std::printf("growth from 10^4 to 10^5 records: delete_records %.1f, delete_file_after_time %.1f, copy %.1f"
                "   (goal: O(n log n) at most, about 13)\n",
                drop[1] / drop[0], after[1] / after[0], copy[1] / copy[0]);
    if (!right) {
        std::fprintf(stderr, "index_maintenance_bench: an operation gave a wrong result\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return dvr::bench::main_in_world("index_maintenance_bench", argc, argv, 3, {}, bench);
}
