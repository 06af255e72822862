// What the index rebuilds cost beside a baseline in the same run, inside a world of its own
// (tmpfs disks /hdda../hdde):
//   - master_db_rebuild merging five local indexes of 10^4, 10^5 and MIB x 1000 records in all
//     (10^6 by default; left out below 10^5) beside a copy of the local indexes into one file
//     in 1 MiB blocks with the atomic writer's syncs, by turns (goal: at most 2 times the
//     time), and how its time grows from 10^4 to 10^5 records (about 10 for O(n));
//   - rebuild_local_db over a generated recording of MIB MiB without .idx entries (every
//     frame walked) beside a read of the same file in 1 MiB blocks, warm cache (goal: at
//     least 0.8 of the read's rate).
// Reports only.
//
//     index_rebuild_bench [ROUNDS] [MIB]    rounds by turns (default 3), size (default 1024)
#include "storage/index/index_rebuild.h"

#include "bench/bench_world.hpp"
#include "tests/storage/index_records.hpp"
#include "system/machine_info.h"
#include "system/shared_segment.h"
#include "tools/recgen/recgen.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using dvr::bench::Quiet;
using dvr::bench::seconds_by_turns;
using dvr::bench::seconds_of;

constexpr std::array<const char*, 5> disks {"/hdda", "/hddb", "/hddc", "/hddd", "/hdde"};

// Each disk's share of the records, sorted by name as a local index is.
void lay_out_locals(long records)
{
    const long each = records / static_cast<long>(disks.size());
    for (std::size_t d = 0; d < disks.size(); ++d) {
        std::vector<search_db_record> local;
        local.reserve(static_cast<std::size_t>(each));
        for (long i = 0; i < each; ++i) {
            // Interleaved across the disks: every merge step changes the source.
            const long n = i * static_cast<long>(disks.size()) + static_cast<long>(d);
            const std::string day = std::to_string(20170101 + n / 86400 % 28);
            char name[64];
            const long s = n % 86400;
            std::snprintf(name, sizeof name, "%s/%s_%02ld%02ld%02ld_nDn.ps", day.c_str(), day.c_str(), s / 3600,
                          s / 60 % 60, s % 60);
            // A record ends on its own day, or the newer build leaves it out.
            const std::int32_t start = static_cast<std::int32_t>(1483228800 + n);
            local.push_back(dvr::test::index_record(name, start, s == 86399 ? start : start + 1));
        }
        dvr::world::write_file(std::string(disks[d]) + "/search.ldb", dvr::test::bytes_of(local));
    }
}

// The local indexes read and written out again in large blocks, synced.
void bulk_copy()
{
    std::vector<std::string> locals;
    for (const char* d : disks)
        locals.push_back(std::string(d) + "/search.ldb");
    if (!dvr::bench::copy_in_blocks(locals, "/hdda/copy.ndb"))
        std::exit(1);
}

// The time master_db_rebuild takes, 0 when the master came out wrong.
double master_bench(long rounds, long records)
{
    lay_out_locals(records);
    const auto [ours, base] = seconds_by_turns(
        rounds,
        [] {
            Quiet quiet;
            master_db_rebuild();
        },
        bulk_copy);
    ::unlink("/hdda/copy.ndb");
    struct stat st {};
    const bool right = ::stat("/hdda/search.ndb", &st) == 0 &&
                       st.st_size == static_cast<off_t>(records / 5 * 5 * SEARCH_DB_RECORD_SIZE);
    if (!right)
        std::fprintf(stderr, "index_rebuild_bench: the master holds %lld bytes\n", static_cast<long long>(st.st_size));
    std::printf("master_db_rebuild of %ld records %8.1f ms   block copy %8.1f ms   ratio %.2f   (goal: at most 2)\n",
                records / 5 * 5, ours * 1e3, base * 1e3, ours / base);
    return right ? ours : 0;
}

bool walk_bench(long rounds, long mib)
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
    plan.file_bytes = static_cast<std::uint64_t>(mib) << 20;
    const dvr::recgen::Manifest m = dvr::recgen::generate(plan).at(0);
    const std::string idx = m.path.substr(0, m.path.size() - 3) + ".idx";
    bool right = true;
    const auto [ours, base] = seconds_by_turns(
        rounds,
        [&] {
            dvr::world::write_file(idx, "");   // no entries: the times come from the frames
            Quiet quiet;
            right = right && rebuild_local_db("/hdda") == 1;
        },
        [&] { right = dvr::bench::copy_in_blocks({m.path}) && right; });
    right = right && dvr::test::names_in("/hdda/search.ldb").size() == 1;
    if (!right)
        std::fprintf(stderr, "index_rebuild_bench: the local index is not one record of the recording\n");
    const double size = static_cast<double>(m.size) / (1 << 20);
    std::printf("rebuild_local_db (%.0f MiB) %8.0f MiB/s   read in 1 MiB blocks %8.0f MiB/s   ratio %.2f"
                "   (goal: at least 0.8)\n",
                size,
                size / ours, size / base, base / ours);
    return right;
}

int bench(long rounds, long mib)
{
    static machine_info info {};
    rec_set_u16(info.bytes + MACHINE_INFO_OFF_video_channels, 16);
    machine_info_pointer = &info;
    for (const char* d : disks)
        dvr::world::mount_tmpfs(d);
    // Small sizes show how the time grows; the ratio at the largest is the one that counts.
    const double small = master_bench(rounds, 10000), large = master_bench(rounds, 100000);
    bool right = small > 0 && large > 0;
    std::printf("growth of master_db_rebuild from 10^4 to 10^5 records: %.1f   (goal: O(n), about 10)\n",
                large / small);
    if (mib * 1000 > 100000)
        right = master_bench(rounds, mib * 1000) > 0 && right;
    for (const char* d : disks)
        dvr::world::mount_tmpfs(d);
    right = walk_bench(rounds, mib) && right;
    if (!right) {
        std::fprintf(stderr, "index_rebuild_bench: an operation gave a wrong result\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return dvr::bench::main_in_world_with_size("index_rebuild_bench", argc, argv, bench);
}
