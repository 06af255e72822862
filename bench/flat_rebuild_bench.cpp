// What the flat layout's whole-database operations cost beside a baseline in the same run,
// inside a world of its own (a tmpfs /hdda, the cache warm):
//   - file_db_rebuild_local over generated recordings of MIB MiB in all (files of a sixteenth
//     of it, at least 1 MiB, with their .idx) beside a read of the same files in 1 MiB blocks
//     (goal: at least 0.8 of the read's rate);
//   - file_db_merge_db of five local databases of 10^4, 10^5 and RECORDS records in all beside
//     a copy of them into one file in 1 MiB blocks with the atomic writer's syncs (goal: at
//     most 2x), how its time grows from 10^4 to 10^5 records (about 10 for O(n)), and
//     file_db_check_consistency (which reads the master whole and two records of each local
//     database) and file_db_check_order of the result beside a read of the master in 1 MiB
//     blocks (goals: at most 1.5x and 2x).
// RECORDS is 10^6 for MIB 1024 or more, else 1000 a MiB, and left out below 10^5. Reports
// only.
//
//     flat_rebuild_bench [ROUNDS] [MIB]    rounds by turns (default 3), recordings (default 1024)
#include "storage/index/flat_rebuild.h"

#include "bench/bench_world.hpp"
#include "tests/storage/index_records.hpp"
#include "tools/recgen/recgen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace {

using dvr::bench::Quiet;

using dvr::bench::seconds_of;

bool rebuild_bench(long rounds, long mib)
{
    dvr::recgen::Plan plan;
    plan.disk = "/hdda";
    plan.layout = dvr::recgen::Layout::flat;
    plan.video_mask = 0xFFFF;
    plan.audio_mask = 0xFFFF;
    plan.audio_rate = 25;
    plan.i_size = 15000;
    plan.p_size = 1500;
    plan.audio_size = 640;
    plan.sparse = false;
    const long file_mib = std::max(1L, mib / 16);
    plan.file_bytes = static_cast<std::uint64_t>(file_mib) << 20;
    plan.file_count = static_cast<int>(std::max(1L, mib / file_mib));
    const std::vector<dvr::recgen::Manifest> files = dvr::recgen::generate(plan);
    double bytes = 0;
    for (const auto& m : files)
        bytes += static_cast<double>(m.size);
    bytes /= 1 << 20;

    double ours = 1e9, base = 1e9;
    bool right = true;
    for (long r = 0; r < rounds; ++r) {
        ours = std::min(ours, seconds_of([&] {
            Quiet quiet;
            right = right && file_db_rebuild_local("/hdda", "search.ldb") == 1;
        }));
        base = std::min(base, seconds_of([&] {
            for (const auto& m : files)
                right = dvr::bench::copy_in_blocks({m.path}) && right;
        }));
    }
    struct stat st {};
    right = right && ::stat("/hdda/search.ldb", &st) == 0 &&
            static_cast<std::size_t>(st.st_size) == files.size() * SEARCH_DB_RECORD_SIZE;
    std::printf("file_db_rebuild_local (%zu files, %.0f MiB) %8.0f MiB/s   read in 1 MiB blocks %8.0f MiB/s"
                "   ratio %.2f"
                "   (goal: at least 0.80)\n",
                files.size(), bytes, bytes / ours, bytes / base, base / ours);
    for (const auto& m : files) {
        ::unlink(m.path.c_str());
        ::unlink(m.idx_path.c_str());
    }
    ::unlink("/hdda/search.ldb");
    return right;
}

// Five local databases of a record every minute, taken by turns, named by their start.
void lay_out_locals(long records, std::vector<std::string>& paths)
{
    std::vector<std::string> bytes(5);
    for (auto& b : bytes)
        b.reserve(static_cast<std::size_t>(records / 5 + 1) * SEARCH_DB_RECORD_SIZE);
    const std::int32_t from = 1420070400;
    for (long i = 0; i < records; ++i) {
        const std::time_t t = from + static_cast<std::int32_t>(i) * 60;
        std::tm tm {};
        ::gmtime_r(&t, &tm);
        char name[32];
        std::strftime(name, sizeof name, "%Y%m%d_%H%M%S.ps", &tm);
        bytes[static_cast<std::size_t>(i % 5)] +=
            dvr::test::bytes_of({dvr::test::index_record(name, static_cast<std::int32_t>(t),
                                                         static_cast<std::int32_t>(t) + 59)});
    }
    for (int d = 0; d < 5; ++d) {
        paths.push_back("/hdda/local" + std::to_string(d + 1) + ".ldb");
        dvr::world::write_file(paths.back(), bytes[static_cast<std::size_t>(d)]);
    }
}

// The time file_db_merge_db takes, 0 when an operation gave a wrong result.
double merge_bench(long rounds, long records)
{
    std::vector<std::string> paths;
    lay_out_locals(records, paths);
    std::vector<const char*> locals;
    for (const std::string& p : paths)
        locals.push_back(p.c_str());

    double merge = 1e9, merge_base = 1e9, check = 1e9, order = 1e9, master_read = 1e9;
    bool right = true;
    for (long r = 0; r < rounds; ++r) {
        merge = std::min(merge, seconds_of([&] {
            Quiet quiet;
            right = file_db_merge_db("/hdda/search.ndb", locals.data(), 5) == 1 && right;
        }));
        merge_base = std::min(merge_base, seconds_of([&] {
            right = dvr::bench::copy_in_blocks(paths, "/hdda/copy.ndb") && right;
        }));
        // The master the merge just wrote is read twice before anything is timed on it: the
        // kernel moves the pages of a file to its active list at their second reading, which
        // costs that reading more. Then each check and each timed read of the master comes
        // right after another read of it, so that all find it alike in the processor's cache
        // (a master of 10^5 records fits in some).
        right = dvr::bench::copy_in_blocks({"/hdda/search.ndb"}) && dvr::bench::copy_in_blocks({"/hdda/search.ndb"}) && right;
        const auto read_master = [&] {
            master_read = std::min(master_read, seconds_of([&] { right = dvr::bench::copy_in_blocks({"/hdda/search.ndb"}) && right; }));
        };
        read_master();
        check = std::min(check, seconds_of([&] {
            Quiet quiet;
            right = file_db_check_consistency(locals.data(), "/hdda/search.ndb", 5) == 1 && right;
        }));
        read_master();
        order = std::min(order, seconds_of([&] {
            Quiet quiet;
            const int fd = ::open("/hdda/search.ndb", O_RDONLY);
            right = file_db_check_order(fd) == 1 && right;
            ::close(fd);
        }));
    }
    std::printf("file_db_merge_db (%ld records)          %8.1f ms   block copy %8.1f ms   ratio %.2f"
                "   (goal: at most 2)\n",
                records, merge * 1e3, merge_base * 1e3, merge / merge_base);
    std::printf("file_db_check_consistency               %8.1f ms   read of the master %8.1f ms   ratio %.2f"
                "   (goal: at most 1.5)\n",
                check * 1e3, master_read * 1e3, check / master_read);
    std::printf("file_db_check_order                     %8.1f ms   read of the master %8.1f ms   ratio %.2f"
                "   (goal: at most 2)\n",
                order * 1e3, master_read * 1e3, order / master_read);
    return right ? merge : 0;
}

int bench(long rounds, long mib)
{
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    dvr::world::mount_tmpfs("/hdda");
    bool right = rebuild_bench(rounds, mib);
    // Small sizes show how the merge's time grows; the ratios at the largest are the ones
    // that count.
    const double small = merge_bench(rounds, 10000), large = merge_bench(rounds, 100000);
    right = small > 0 && large > 0 && right;
    std::printf("growth of file_db_merge_db from 10^4 to 10^5 records: %.1f   (goal: O(n), about 10)\n", large / small);
    const long records = mib >= 1024 ? 1000000 : mib * 1000;
    if (records > 100000)
        right = merge_bench(rounds, records) > 0 && right;
    if (!right) {
        std::fprintf(stderr, "flat_rebuild_bench: an operation gave a wrong result\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return dvr::bench::main_in_world_with_size("flat_rebuild_bench", argc, argv, bench);
}
