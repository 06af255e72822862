// How the boot check of a disk's index grows with the disk, inside a world of its own (a tmpfs
// /hdda): N recordings with their .idx in date directories of 100, checked against an index
//   - that holds every one of them and N/10 records of recordings that are gone (the records
//     of vanished files dropped),
//   - that holds every other one (N/2 records of new files added),
// beside a baseline of the same run: listing every date directory and reading search.ldb
// once. N is MAX/10 and MAX (10^4 and 10^5 by default); each time's growth from the first
// to the second is printed (about 10 for O(n), 13 for O(n log n), 100 for O(n^2)), and the
// time of the check that adds records per record added beside search_db_make_record of the
// same recordings (reported) and beside the least work a record takes: a stat of its .ps,
// an open, read and close of its .idx and the time of its name, in a plain loop (goal: at
// most 2x). Reports only.
//
//     index_check_bench [ROUNDS] [MAX]    rounds (default 3), the larger count (default 100000)
#include "storage/index/index_check.h"
#include "storage/index/search_db.h"

#include "bench/bench_world.hpp"
#include "tests/storage/index_records.hpp"
#include "system/machine_info.h"
#include "system/shared_segment.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace dvr::bench {
namespace {

constexpr long per_directory = 100;
constexpr std::time_t first_day = 1483228800;   // 2017-01-01 00:00:00 UTC

// The i-th recording: "YYYYMMDD/YYYYMMDD_hhmmss_nDn.ps" and its start.
std::string name_of(long i, std::time_t& start)
{
    start = first_day + (i / per_directory) * 86400 + (i % per_directory) * 60;
    std::tm t {};
    ::gmtime_r(&start, &t);
    char name[64];
    std::snprintf(name, sizeof name, "%04d%02d%02d/%04d%02d%02d_%02d%02d%02d_nDn.ps", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return name;
}

void lay_out_recordings(long n)
{
    for (long i = 0; i < n; ++i) {
        std::time_t start = 0;
        const std::string name = "/hdda/" + name_of(i, start);
        if (i % per_directory == 0)
            world::make_dirs(name.substr(0, 14));
        // The check reads names only: empty files cost the world no memory.
        ::close(::open(name.c_str(), O_WRONLY | O_CREAT, 0644));
        ::close(::open((name.substr(0, name.size() - 3) + ".idx").c_str(), O_WRONLY | O_CREAT, 0644));
    }
}

// Records of the recordings i (every `step`-th of n) and, with `vanished`, of one gone file
// after every tenth.
std::string index_of(long n, long step, bool vanished)
{
    std::string file;
    for (long i = 0; i < n; i += step) {
        std::time_t start = 0;
        const std::string name = name_of(i, start);
        file.append(reinterpret_cast<const char*>(
                        test::index_record(name, static_cast<std::int32_t>(start), static_cast<std::int32_t>(start + 30)).bytes),
                    SEARCH_DB_RECORD_SIZE);
        if (vanished && i % 10 == 0) {
            const std::string gone = name.substr(0, name.size() - 3) + "_gone.ps";
            file.append(reinterpret_cast<const char*>(
                            test::index_record(gone, static_cast<std::int32_t>(start), static_cast<std::int32_t>(start + 30)).bytes),
                        SEARCH_DB_RECORD_SIZE);
        }
    }
    return file;
}

// Every date directory listed and search.ldb read once.
void baseline()
{
    DIR* root = ::opendir("/hdda");
    long entries = 0;
    while (const dirent* e = ::readdir(root)) {
        if (e->d_name[0] == '.' || std::string(e->d_name).size() != 8)
            continue;
        DIR* d = ::opendir((std::string("/hdda/") + e->d_name).c_str());
        while (::readdir(d))
            ++entries;
        ::closedir(d);
    }
    ::closedir(root);
    const std::string index = world::read_file("/hdda/search.ldb");
    if (entries == 0 || index.empty())
        std::fprintf(stderr, "index_check_bench: nothing listed or read\n");
}

volatile long long sink;

// The least work adding a record takes, per recording the index lacks (every other one):
// its size (stat of the .ps), its .idx read through (open, read, close) and its start read
// from its name and converted as local time.
void essential_work(const std::vector<std::string>& added)
{
    static char buffer[64 << 10];
    for (const std::string& name : added) {
        const std::string path = "/hdda/" + name;
        struct stat st {};
        sink = sink + ::stat(path.c_str(), &st) + st.st_size;
        const int fd = ::open((path.substr(0, path.size() - 3) + ".idx").c_str(), O_RDONLY);
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
        std::tm tm {};
        char separator = 0;
        std::sscanf(name.c_str() + name.rfind('/') + 1, "%4d%2d%2d%c%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &separator, &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        tm.tm_isdst = -1;
        sink = sink + std::mktime(&tm);
    }
}

int bench(long rounds, long max)
{
    static machine_info info {};
    machine_info_pointer = &info;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const long sizes[2] = {std::max(max / 10, per_directory), std::max(max, per_directory * 10)};
    double vanished[2] = {1e9, 1e9}, added[2] = {1e9, 1e9}, base[2] = {1e9, 1e9}, built[2] = {1e9, 1e9},
           essential[2] = {1e9, 1e9};
    bool right = true;
    for (int s = 0; s < 2; ++s) {
        world::mount_tmpfs("/hdda");
        const long n = sizes[s];
        lay_out_recordings(n);
        const std::string with_vanished = index_of(n, 1, true), every_other = index_of(n, 2, false);
        std::vector<std::string> missing;
        for (long i = 1; i < n; i += 2) {
            std::time_t start = 0;
            missing.push_back(name_of(i, start));
        }
        for (long r = 0; r < rounds; ++r) {
            world::write_file("/hdda/search.ldb", with_vanished);
            base[s] = std::min(base[s], seconds_of(baseline));
            int result = 1;
            vanished[s] = std::min(vanished[s], seconds_of([&] {
                Quiet quiet;
                result = h_new_local_db_rebuild("/hdda", 0);
            }));
            right = right && result == 0 && search_db_local_count("/hdda") == n;
            world::write_file("/hdda/search.ldb", every_other);
            added[s] = std::min(added[s], seconds_of([&] {
                Quiet quiet;
                result = h_new_local_db_rebuild("/hdda", 0);
            }));
            right = right && result == 0 && search_db_local_count("/hdda") == n;
            essential[s] = std::min(essential[s], seconds_of([&] { essential_work(missing); }));
            // What the check adds: the records of the recordings the index lacked.
            built[s] = std::min(built[s], seconds_of([&] {
                Quiet quiet;
                search_db_record record;
                for (long i = 1; i < n; i += 2) {
                    std::time_t start = 0;
                    search_db_make_record(&record, "/hdda", name_of(i, start).c_str());
                }
            }));
            ::unlink("/hdda/debug.log");
        }
        std::printf("%7ld recordings: %ld vanished records dropped %9.1f ms   %ld new records added %9.1f ms   "
                    "listing and one read %8.1f ms\n",
                    n, n / 10, vanished[s] * 1e3, n - (n + 1) / 2, added[s] * 1e3, base[s] * 1e3);
        const double added_records = static_cast<double>(n - (n + 1) / 2);
        std::printf("%7ld recordings: per record added %6.1f us   search_db_make_record %6.1f us   ratio %.2f   "
                    "(reported)\n",
                    n, added[s] / added_records * 1e6, built[s] / added_records * 1e6, added[s] / built[s]);
        std::printf("%7ld recordings: per record added %6.1f us   stat, .idx read, name's time %6.1f us   ratio %.2f   "
                    "(goal: at most 2)\n",
                    n, added[s] / added_records * 1e6, essential[s] / added_records * 1e6, added[s] / essential[s]);
    }
    std::printf("growth from %ld to %ld recordings: vanished %.1f, new %.1f, baseline %.1f   "
                "(goal: O(n log n) at most, about 13)\n",
                sizes[0], sizes[1], vanished[1] / vanished[0], added[1] / added[0], base[1] / base[0]);
    if (!right) {
        std::fprintf(stderr, "index_check_bench: a check gave a wrong result\n");
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace dvr::bench

int main(int argc, char** argv)
{
    const long max = argc > 2 ? std::atol(argv[2]) : 100000;
    if (max <= 0) {
        std::fprintf(stderr, "usage: index_check_bench [ROUNDS] [MAX]\n");
        return 2;
    }
    return dvr::bench::main_in_world("index_check_bench", argc > 2 ? 2 : argc, argv, 3, {},
                                     [&](long rounds) { return dvr::bench::bench(rounds, max); });
}
